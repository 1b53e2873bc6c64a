import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import { COMMAND_PRESETS } from "../../lib/commandPresets";
import { onPageEvent } from "../../lib/events";
import type { CommandCategory, SavedCommand } from "../../lib/types";
import { useDataStore } from "../../stores/dataStore";
import { useTabStore } from "../../stores/tabStore";
import { callsOf, commands, resetShell } from "../../test/fakeShell";
import { session } from "../../test/fixtures";
import { groupCommands, presetsToAdd, shownCommands } from "./savedCommands";
import { SavedCommandsPanel } from "./SavedCommandsPanel";

const cmd = (id: string, extra: Partial<SavedCommand> = {}): SavedCommand => ({
  id,
  command: `echo ${id}`,
  description: `says ${id}`,
  session_id: null,
  category: null,
  sort_order: 0,
  ...extra,
});
const cat = (name: string, sort_order: number): CommandCategory => ({ id: `c-${name}`, name, sort_order });

describe("the preset catalogue", () => {
  it("holds 19 categories and 201 commands in the listed sizes", () => {
    expect(COMMAND_PRESETS.map((c) => [c.name, c.commands.length])).toEqual([
      ["File & Directory", 11],
      ["Disk & Storage", 5],
      ["System Information", 9],
      ["Process Management", 7],
      ["Network", 13],
      ["Logs & Monitoring", 10],
      ["Service Management (systemd)", 8],
      ["Package Management", 7],
      ["Docker", 11],
      ["Grep & Search", 15],
      ["Text Processing", 11],
      ["File Transfer", 5],
      ["Compression", 9],
      ["Permissions & Ownership", 5],
      ["Security & Users", 10],
      ["Kubernetes", 36],
      ["NFS & Mounts", 16],
      ["Cron & Scheduling", 3],
      ["Miscellaneous", 10],
    ]);
    const all = COMMAND_PRESETS.flatMap((c) => c.commands);
    expect(all).toHaveLength(201);
    expect(all.every((p) => p.command !== "" && p.description !== "" && !p.description.includes("\n"))).toBe(true);
    const texts = all.map((p) => p.command);
    expect(texts.filter((t, i) => texts.indexOf(t) !== i)).toEqual(["last -20"]);
  });
});

describe("shown commands and groups", () => {
  const list = [
    cmd("a", { sort_order: 2 }),
    cmd("b", { session_id: "s1", sort_order: 1 }),
    cmd("c", { session_id: "s2" }),
    cmd("d", { sort_order: 1, description: "Docker cleanup", category: "Docker" }),
  ];
  it.each([
    ["all", "s1", "", ["b", "d", "a"]],
    ["global", "s1", "", ["d", "a"]],
    ["session", "s1", "", ["b"]],
    ["session", null, "", []],
    ["all", "s1", "DOCKER", ["d"]],
    ["all", "s1", "echo a", ["a"]],
  ] as const)("scope %s of session %s, search %j", (scope, sessionId, search, ids) => {
    expect(shownCommands(list, scope, sessionId, search).map((c) => c.id)).toEqual(ids);
  });

  it("orders category groups by record, then loose names, then Uncategorized, all shown even when empty", () => {
    const groups = groupCommands(
      [cmd("x", { category: "Zeta" }), cmd("y", { category: "Docker" }), cmd("z"), cmd("w", { category: "ops" })],
      [cat("ops", 1), cat("db", 0)],
    );
    expect(groups.map((g) => [g.name, g.commands.map((c) => c.id)])).toEqual([
      ["db", []],
      ["ops", ["w"]],
      ["Docker", ["y"]],
      ["Zeta", ["x"]],
      ["Uncategorized", ["z"]],
    ]);
  });

  it("adds each preset text once and skips texts already saved or keys that name nothing", () => {
    const misc = COMMAND_PRESETS.findIndex((c) => c.name === "Security & Users");
    const lastIndex = COMMAND_PRESETS[misc].commands.findIndex((p) => p.command === "last -20");
    const adds = presetsToAdd(
      ["Logs & Monitoring:8", `Security & Users:${lastIndex}`, "Docker:0", "Docker:99", "Nope:0", "File & Directory:0"],
      [cmd("saved", { command: "ls -la" })],
    );
    expect(adds).toEqual([
      { command: "last -20", description: "Last 20 logins", category: "Logs & Monitoring" },
      { command: "docker ps", description: "List running containers", category: "Docker" },
    ]);
  });
});

describe("SavedCommandsPanel", () => {
  let stored: { saved_commands: SavedCommand[]; command_categories: CommandCategory[] };
  let tabId: string;

  beforeEach(() => {
    resetShell();
    vi.spyOn(console, "error").mockImplementation(() => {});
    stored = { saved_commands: [], command_categories: [] };
    const upsert = <T extends { id: string }>(list: T[], item: T) => {
      const i = list.findIndex((x) => x.id === item.id);
      if (i < 0) list.push(item);
      else list[i] = item;
    };
    commands.set("get_all_data", () => ({
      sessions: [session("s1", { name: "web" })],
      folders: [],
      ...structuredClone(stored),
    }));
    commands.set("save_command_cmd", (a) => upsert(stored.saved_commands, a.command as SavedCommand));
    commands.set("save_category_cmd", (a) => upsert(stored.command_categories, a.category as CommandCategory));
    commands.set("delete_category_cmd", (a) => {
      const gone = stored.command_categories.find((c) => c.id === a.id);
      stored.command_categories = stored.command_categories.filter((c) => c.id !== a.id);
      for (const c of stored.saved_commands) if (c.category === gone?.name) c.category = null;
    });
    useTabStore.setState({ tabs: [], activeTabId: null });
    tabId = useTabStore.getState().openTab(session("s1", { name: "web" }));
  });

  async function mount(initial: Partial<typeof stored> = {}) {
    Object.assign(stored, structuredClone(initial));
    await act(() => useDataStore.getState().loadData());
    render(<SavedCommandsPanel tabId={tabId} />);
  }
  const savesOf = () => callsOf("save_command_cmd").map((c) => c.command as SavedCommand);
  const expandAll = () => {
    for (const header of document.querySelectorAll(".cmd-group-header")) {
      if (!header.querySelector(".cmd-chevron--open")) fireEvent.click(header);
    }
  };

  it("opens and closes a group and a preset category from the keyboard", async () => {
    await mount({ saved_commands: [cmd("a")] });
    const header = document.querySelector<HTMLElement>(".cmd-group-header")!;
    const open = header.getAttribute("aria-expanded") === "true";
    fireEvent.keyDown(header, { key: "Enter" });
    expect(header.getAttribute("aria-expanded")).toBe(String(!open));
    fireEvent.keyDown(header, { key: " " });
    expect(header.getAttribute("aria-expanded")).toBe(String(open));

    fireEvent.click(screen.getByRole("button", { name: "Presets" }));
    const category = document.querySelector<HTMLElement>(".cmd-preset-category-header")!;
    expect(document.querySelector(".cmd-preset")).toBeNull();
    fireEvent.keyDown(category, { key: "Enter" });
    expect(document.querySelector(".cmd-preset")).not.toBeNull();
    // Enter on "Select all" inside the header selects; it does not fold the category.
    fireEvent.keyDown(within(category).getByRole("button", { name: "Select all" }), { key: "Enter" });
    expect(document.querySelector(".cmd-preset")).not.toBeNull();
  });

  it("a search opens the groups with matches, shows the others closed with 0, and restores the groups when cleared", async () => {
    await mount({
      saved_commands: [
        cmd("a", { command: "docker ps", category: "ops" }),
        cmd("b", { command: "uptime", category: "ops" }),
        cmd("c", { command: "docker images", category: "Docker" }),
        cmd("d", { command: "df -h" }),
      ],
      command_categories: [cat("ops", 0), cat("Docker", 1), cat("empty", 2)],
    });
    const groupsShown = () =>
      [...document.querySelectorAll(".cmd-group-header")].map(
        (h) => `${h.querySelector(".cmd-group-name")!.textContent}:${h.getAttribute("aria-expanded")}`,
      );
    expect(groupsShown()).toEqual(["ops:false", "Docker:false", "empty:false", "Uncategorized:true"]);

    const search = screen.getByPlaceholderText("Search commands...");
    fireEvent.change(search, { target: { value: "DOCKER" } });
    expect(groupsShown()).toEqual(["ops:true", "Docker:true", "empty:false", "Uncategorized:false"]);
    const counts = [...document.querySelectorAll(".cmd-group-header .cmd-count")].map((c) => c.textContent);
    expect(counts).toEqual(["1", "1", "0", "0"]);
    expect(screen.getByText("docker ps")).toBeTruthy();
    expect(screen.getByText("docker images")).toBeTruthy();
    // A group closed during the search stays closed until the search changes.
    fireEvent.click(screen.getByText("ops"));
    expect(groupsShown()).toEqual(["ops:false", "Docker:true", "empty:false", "Uncategorized:false"]);
    fireEvent.change(search, { target: { value: "docker i" } });
    expect(groupsShown()).toEqual(["ops:false", "Docker:true", "empty:false", "Uncategorized:false"]);

    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(groupsShown()).toEqual(["ops:false", "Docker:false", "empty:false", "Uncategorized:true"]);
  });

  it("saves a new command for the tab's session under the session scope, global otherwise", async () => {
    await mount({ saved_commands: [cmd("a")] });
    fireEvent.click(screen.getByRole("button", { name: "web" }));
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect((screen.getByRole("button", { name: "Add" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText("Description (e.g., Restart nginx)"), {
      target: { value: " Restart " },
    });
    // The form stays while the search changes.
    fireEvent.change(screen.getByPlaceholderText("Search commands..."), { target: { value: "zzz" } });
    const command = screen.getByPlaceholderText("Command (e.g., sudo systemctl restart nginx)");
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    fireEvent.change(command, { target: { value: "   " } });
    expect(save.disabled).toBe(true);
    fireEvent.change(command, { target: { value: " sudo systemctl restart nginx " } });
    fireEvent.click(save);
    await act(async () => {});
    expect(savesOf()).toEqual([
      expect.objectContaining({
        command: "sudo systemctl restart nginx",
        description: "Restart",
        session_id: "s1",
        category: null,
        sort_order: 1,
      }),
    ]);
    expect(screen.queryByPlaceholderText("Command (e.g., sudo systemctl restart nginx)")).toBeNull();
    // Saved, but the search leaves it out: said, not silent.
    expect(screen.getByRole("status").textContent).toBe("Saved — not shown with this scope or search");

    fireEvent.click(screen.getByRole("button", { name: "All" }));
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect((screen.getByRole("radio", { name: "Global" }) as HTMLInputElement).checked).toBe(true);
  });

  it("opens the closed category a new command is saved in", async () => {
    const scrolledTo: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolledTo.push(this);
    };
    await mount({ command_categories: [cat("ops", 0)] });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    fireEvent.change(screen.getByPlaceholderText("Command (e.g., sudo systemctl restart nginx)"), {
      target: { value: "uptime" },
    });
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "ops" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await act(async () => {});
    expect(savesOf()).toEqual([expect.objectContaining({ command: "uptime", category: "ops" })]);
    expect(screen.getByText("uptime")).toBeTruthy();
    // And brought into view.
    expect(scrolledTo).toContain(screen.getByText("uptime").closest(".cmd-card"));
  });

  it("keeps a preset's category when a command is edited", async () => {
    await mount({ saved_commands: [cmd("a", { category: "Docker" })], command_categories: [cat("ops", 0)] });
    expandAll();
    fireEvent.click(screen.getByTitle("Edit"));
    fireEvent.change(screen.getByPlaceholderText("Description"), { target: { value: "new text" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await act(async () => {});
    expect(savesOf()).toEqual([{ ...cmd("a", { category: "Docker" }), description: "new text" }]);
  });

  it("pastes as the terminal's own paste, naming what it pastes, and reports failures", async () => {
    await mount({ saved_commands: [cmd("one", { command: "ls -la" }), cmd("two", { command: "cd /\nls" })] });
    expandAll();
    const paste = () => screen.getAllByRole("button", { name: /Paste/ }) as HTMLButtonElement[];
    expect(paste()[0].disabled).toBe(true);
    expect(paste()[0].title).toBe("Connect to a session first");
    act(() => useTabStore.getState().updateTabStatus(tabId, "connected"));

    // The terminal asks its question and answers what came of the paste.
    // Made when asked for: a rejection made early is unhandled until its turn.
    const outcomes = [
      () => Promise.resolve("cancelled" as const),
      () => Promise.resolve("sent" as const),
      () => Promise.reject("Not connected"),
    ];
    const seen: Array<{ tabId: string; text: string; subject?: string }> = [];
    const stop = onPageEvent("keldarion:paste", (d) => {
      seen.push({ tabId: d.tabId, text: d.text, subject: d.subject });
      d.result = outcomes.shift()?.();
    });
    fireEvent.click(paste()[1]);
    await act(async () => {});
    expect(screen.queryByRole("status")).toBeNull();
    fireEvent.click(paste()[1]);
    await act(async () => {});
    expect(screen.getByRole("status").textContent).toBe("Pasted!");
    fireEvent.click(paste()[0]);
    await act(async () => {});
    expect(screen.getByRole("status").textContent).toBe("Paste failed");
    expect(seen).toEqual([
      { tabId, text: "cd /\nls", subject: "This command" },
      { tabId, text: "cd /\nls", subject: "This command" },
      { tabId, text: "ls -la", subject: "This command" },
    ]);
    stop();
  });

  it("renames a category with Enter, moving its commands, and deleting it uncategorises them", async () => {
    await mount({
      saved_commands: [cmd("a", { category: "ops" }), cmd("b", { category: "ops" }), cmd("c")],
      command_categories: [cat("ops", 0)],
    });
    fireEvent.click(screen.getByRole("button", { name: "Categories" }));
    fireEvent.click(screen.getByTitle("Rename"));
    const field = screen.getByDisplayValue("ops");
    fireEvent.change(field, { target: { value: "  infra " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await act(async () => {});
    expect(savesOf().map((c) => [c.id, c.category])).toEqual([
      ["a", "infra"],
      ["b", "infra"],
    ]);
    expect(callsOf("save_category_cmd")).toEqual([{ category: { id: "c-ops", name: "infra", sort_order: 0 } }]);
    expect(screen.getByRole("status").textContent).toBe("Category renamed");

    fireEvent.click(screen.getByTitle("Delete category"));
    await act(async () => {});
    const groups = [...document.querySelectorAll(".cmd-group-header")].map((h) => h.textContent);
    expect(groups).toEqual(["Uncategorized3"]);
  });

  it("refuses a category name that exists, letter case ignored, in add and in rename, keeping the text", async () => {
    await mount({
      saved_commands: [cmd("a", { category: "Docker" }), cmd("b", { category: "ops" })],
      command_categories: [cat("Docker", 0), cat("ops", 1)],
    });
    fireEvent.click(screen.getByRole("button", { name: "Categories" }));
    const fresh = screen.getByPlaceholderText("New category name...");
    fireEvent.change(fresh, { target: { value: " docker " } });
    fireEvent.keyDown(fresh, { key: "Enter" });
    await act(async () => {});
    expect(screen.getByRole("alert").textContent).toBe('A category named "docker" already exists.');
    expect((fresh as HTMLInputElement).value).toBe(" docker ");

    fireEvent.click(screen.getAllByTitle("Rename")[1]);
    const field = screen.getByDisplayValue("ops");
    fireEvent.change(field, { target: { value: "DOCKER" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await act(async () => {});
    expect(screen.getByRole("alert").textContent).toBe('A category named "DOCKER" already exists.');
    expect(callsOf("save_category_cmd")).toEqual([]);
    expect(callsOf("save_command_cmd")).toEqual([]);

    // Its own name in another case is a rename, not a clash.
    fireEvent.change(field, { target: { value: "OPS" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await act(async () => {});
    expect(callsOf("save_category_cmd")).toEqual([{ category: { id: "c-ops", name: "OPS", sort_order: 1 } }]);
    expect(savesOf().map((c) => [c.id, c.category])).toEqual([["b", "OPS"]]);
  });

  it("a category the store refuses moves no command to the new name", async () => {
    await mount({ saved_commands: [cmd("b", { category: "ops" })], command_categories: [cat("ops", 0)] });
    commands.set("save_category_cmd", () => {
      throw 'A category named "infra" already exists.';
    });
    fireEvent.click(screen.getByRole("button", { name: "Categories" }));
    fireEvent.click(screen.getByTitle("Rename"));
    const field = screen.getByDisplayValue("ops");
    fireEvent.change(field, { target: { value: "infra" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await act(async () => {});
    expect(callsOf("save_command_cmd")).toEqual([]);
    expect(screen.getByRole("status").textContent).toBe("Rename failed");

    const fresh = screen.getByPlaceholderText("New category name...");
    fireEvent.change(fresh, { target: { value: "infra" } });
    fireEvent.keyDown(fresh, { key: "Enter" });
    await act(async () => {});
    expect(screen.getByRole("alert").textContent).toBe('A category named "infra" already exists.');
  });

  it("adds selected presets once each into groups after the managed categories", async () => {
    await mount({
      saved_commands: [cmd("mine", { command: "docker ps", category: "ops" })],
      command_categories: [cat("ops", 0)],
    });
    fireEvent.click(screen.getByRole("button", { name: "Presets" }));
    fireEvent.change(screen.getByPlaceholderText("Search presets..."), { target: { value: "last -20" } });
    for (const button of screen.getAllByRole("button", { name: "Select all" })) fireEvent.click(button);
    fireEvent.change(screen.getByPlaceholderText("Search presets..."), { target: { value: "docker p" } });
    fireEvent.click(screen.getByText("Docker"));
    expect(within(document.querySelector(".cmd-presets-body")!).getByText("Saved")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: /docker ps -a/ }));
    expect(screen.getByText("3 selected")).toBeTruthy();
    // The header's toggle keeps the selection and the search; Back would clear them.
    fireEvent.click(screen.getByRole("button", { name: "Presets" }));
    expect(screen.queryByText("Command Presets")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Presets" }));
    expect(screen.getByText("3 selected")).toBeTruthy();
    expect(screen.getByDisplayValue("docker p")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add 3 Commands" }));
    await act(async () => {});
    expect(savesOf().map((c) => [c.command, c.category, c.session_id, c.sort_order])).toEqual([
      ["last -20", "Logs & Monitoring", null, 1],
      ["docker ps -a", "Docker", null, 2],
    ]);
    expect(screen.queryByText("Command Presets")).toBeNull();
    expect([...document.querySelectorAll(".cmd-group-name")].map((g) => g.textContent)).toEqual([
      "ops",
      "Docker",
      "Logs & Monitoring",
      "Uncategorized",
    ]);

    fireEvent.click(screen.getByRole("button", { name: "Presets" }));
    fireEvent.change(screen.getByPlaceholderText("Search presets..."), { target: { value: "last -20" } });
    for (const header of document.querySelectorAll(".cmd-preset-category-header")) fireEvent.click(header);
    expect(screen.getAllByText("Saved")).toHaveLength(2);
  });
});
