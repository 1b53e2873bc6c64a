import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import type { Folder, Session } from "../../lib/types";
import { callsOf, commands, platformMock, resetShell } from "../../test/fakeShell";
import { session } from "../../test/fixtures";
import { useDataStore } from "../../stores/dataStore";
import { DEFAULT_SETTINGS, useSettingsStore } from "../../stores/settingsStore";
import { Sidebar } from "./Sidebar";

const folders: Folder[] = [{ id: "f", name: "Prod", parent_id: null, color: "#3fb950", sort_order: 0 }];
const sessions: Session[] = [
  session("a", { name: "alpha", folder_id: "f" }),
  session("b", { name: "beta" }),
  session("c", { name: "gamma" }),
];

function backend() {
  commands.set("get_all_data", () => ({ sessions, folders, saved_commands: [], command_categories: [] }));
  commands.set("get_credential_statuses", () => ({ b: true }));
}

async function renderSidebar() {
  useDataStore.setState({ sessions, folders, loaded: true, loadError: null, searchQuery: "" });
  render(<Sidebar />);
  await waitFor(() => expect(screen.getAllByRole("img", { name: "Password saved" })).toHaveLength(1));
}

const row = (name: string) => screen.getByText(name).closest(".tree-row") as HTMLElement;
const menuItem = (name: string) => within(screen.getByRole("menu")).getByRole("menuitem", { name });

// Exports with passwords from the tree's menu, as a user does, and gives the alert that answers.
async function exportWithPassword(password: string) {
  await renderSidebar();
  fireEvent.contextMenu(screen.getByRole("tree"));
  fireEvent.click(menuItem("Export with Passwords (.keldarion)"));
  fireEvent.change(screen.getByPlaceholderText("Enter password"), { target: { value: password } });
  fireEvent.change(screen.getByPlaceholderText("Confirm password"), { target: { value: password } });
  fireEvent.click(screen.getByRole("button", { name: "Export" }));
  return screen.findByRole("alertdialog", { name: "Export" });
}

beforeEach(() => {
  resetShell();
  backend();
  useSettingsStore.setState({ settings: { ...DEFAULT_SETTINGS } });
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("Sidebar", () => {
  it.each([
    { key: "F10", shiftKey: true },
    { key: "ContextMenu", shiftKey: false },
  ])("$key on the tree's background opens its menu, so a top-level folder is made by keyboard", async (press) => {
    await renderSidebar();
    const tree = screen.getByRole("tree");
    tree.focus();
    fireEvent.keyDown(tree, press);
    // Opened from the keyboard: its first item has the keyboard.
    await waitFor(() => expect(document.activeElement).toBe(menuItem("New Folder")));
    fireEvent.click(menuItem("New Folder"));
    expect(await screen.findByRole("dialog")).toBeTruthy();
  });

  it("selects across a search, exports the selection as CSV in store order and clears it", async () => {
    await renderSidebar();
    fireEvent.contextMenu(row("gamma"));
    fireEvent.click(menuItem("Select"));
    expect(screen.getByText("1 selected")).toBeTruthy();

    act(() => useDataStore.getState().setSearchQuery("gam"));
    expect(screen.queryByText("beta")).toBeNull();
    expect(screen.queryByText("Prod")).toBeNull(); // it holds no match
    fireEvent.contextMenu(row("gamma"));
    fireEvent.click(menuItem("Select All"));
    expect(screen.getByText("3 selected")).toBeTruthy();

    platformMock.saveDialog.mockImplementation(async () => "/tmp/out.csv");
    fireEvent.contextMenu(row("gamma"));
    fireEvent.click(menuItem("Export (3)"));
    await waitFor(() => expect(platformMock.writeTextFile).toHaveBeenCalled());
    expect(platformMock.saveDialog).toHaveBeenCalledWith({
      defaultPath: "keldarion-sessions.csv",
      filters: [{ name: "CSV Files", extensions: ["csv"] }],
    });
    const [path, text] = platformMock.writeTextFile.mock.calls[0] as unknown as [string, string];
    expect(path).toBe("/tmp/out.csv");
    expect(text.split("\n").map((l) => l.split(",")[0])).toEqual(["name", "alpha", "beta", "gamma"]);
    await waitFor(() => expect(screen.queryByText(/selected$/)).toBeNull());
    const done = screen.getByRole("alertdialog", { name: "Export" });
    expect(done.textContent).toContain("Exported 3 sessions to /tmp/out.csv");
  });

  it("says when a search finds no session instead of showing the folders empty", async () => {
    await renderSidebar();
    for (const [query, shown] of [
      ["zzz", "none"],
      ["   ", "tree"],
      ["ALP", "tree"],
    ] as const) {
      act(() => useDataStore.getState().setSearchQuery(query));
      expect(screen.queryByText("No sessions match") !== null).toBe(shown === "none");
      expect(screen.queryByText("Prod") !== null).toBe(shown === "tree");
    }
  });

  it("says why the saved sessions could not be loaded, and Retry shows them once the file reads", async () => {
    useDataStore.setState({ sessions: [], folders: [], loaded: false, loadError: null, searchQuery: "" });
    commands.set("get_all_data", () => Promise.reject("Failed to read data.json: Too many open files"));
    const { container } = render(
      <div data-region="sidebar">
        <Sidebar />
      </div>,
    );
    // jsdom lays nothing out; the region must look shown to take the keyboard.
    const region = container.firstChild as HTMLElement;
    region.getBoundingClientRect = () => ({ width: 200, height: 400 }) as DOMRect;
    await act(() => useDataStore.getState().loadData());
    expect(screen.getByRole("alert").textContent).toContain(
      "Could not load the saved sessions: Failed to read data.json: Too many open files",
    );
    expect(screen.queryByText("alpha")).toBeNull();

    backend();
    const retry = screen.getByRole("button", { name: "Retry" });
    retry.focus();
    fireEvent.click(retry);
    expect(await screen.findByText("Prod")).toBeTruthy();
    expect(screen.getByText("beta")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    // The button went with the keyboard on it: the keyboard lands in the tree, not on the page.
    await waitFor(() => expect(screen.getByRole("tree").contains(document.activeElement)).toBe(true));
  });

  it("refreshes the password marks when the sessions reload, as after a password stored at connect", async () => {
    await renderSidebar();
    commands.set("save_session_cmd", () => null);
    commands.set("get_all_data", () => ({
      sessions: [...sessions],
      folders,
      saved_commands: [],
      command_categories: [],
    }));
    commands.set("get_credential_statuses", () => ({ b: true, c: true }));
    await act(() => useDataStore.getState().saveSession(sessions[2], "typed"));
    await waitFor(() => expect(screen.getAllByRole("img", { name: "Password saved" })).toHaveLength(2));
  });

  it("opens a closed folder that a new session was added to", async () => {
    await renderSidebar();
    commands.set("save_session_cmd", ({ session }) => {
      commands.set("get_all_data", () => ({
        sessions: [...sessions, session],
        folders,
        saved_commands: [],
        command_categories: [],
      }));
      return null;
    });
    expect(screen.queryByText("alpha")).toBeNull();
    fireEvent.contextMenu(row("Prod"));
    fireEvent.click(menuItem("Add Session"));
    fireEvent.change(screen.getByPlaceholderText("My Server"), { target: { value: "delta" } });
    fireEvent.change(screen.getByPlaceholderText("192.168.1.10 or server.example.com"), {
      target: { value: "d.test" },
    });
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    await waitFor(() => expect(screen.getByText("delta")).toBeTruthy());
    expect(screen.getByText("alpha")).toBeTruthy();
  });

  it("Escape shuts the menu and leaves selection mode; a click elsewhere shuts the menu", async () => {
    await renderSidebar();
    fireEvent.contextMenu(row("gamma"));
    fireEvent.click(menuItem("Select"));
    fireEvent.contextMenu(row("gamma"));
    // Both listen while a menu is open over a selection: one Escape ends both.
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.queryByText("1 selected")).toBeNull();

    fireEvent.contextMenu(row("beta"));
    fireEvent.click(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.contextMenu(row("beta"));
    fireEvent.keyDown(document, { key: "Enter" });
    expect(screen.getByRole("menu")).toBeTruthy();

    // The terminal keeps the focus and keeps its keys from the page; this Escape is the menu's.
    const terminal = document.body.appendChild(document.createElement("textarea"));
    const shell = vi.fn();
    terminal.addEventListener("keydown", (e) => {
      shell(e.key);
      e.stopPropagation();
    });
    terminal.focus();
    fireEvent.keyDown(terminal, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(shell).not.toHaveBeenCalled();
    fireEvent.keyDown(terminal, { key: "Escape" });
    expect(shell).toHaveBeenCalledWith("Escape");
    terminal.remove();
  });

  it("deletes a selection in selection order and stops at the first failure without reloading", async () => {
    commands.set("delete_session_cmd", ({ id }) => (id === "a" ? Promise.reject("Session a not found") : null));
    await renderSidebar();
    for (const name of ["gamma", "beta"]) {
      fireEvent.contextMenu(row(name));
      fireEvent.click(menuItem("Select"));
    }
    fireEvent.click(screen.getByText("Prod"));
    fireEvent.click(row("alpha"));
    fireEvent.click(screen.getByTitle("Delete selected"));
    const confirm = screen.getByRole("alertdialog", { name: "Delete Sessions" });
    expect(confirm.textContent).toContain("Delete 3 selected sessions?");
    const loadsBefore = callsOf("get_all_data").length;
    fireEvent.click(within(confirm).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(callsOf("delete_session_cmd")).toHaveLength(3));
    expect(callsOf("delete_session_cmd").map((a) => a.id)).toEqual(["c", "b", "a"]);
    await act(async () => {});
    expect(callsOf("get_all_data").length).toBe(loadsBefore);
    expect(screen.getByText("3 selected")).toBeTruthy();
  });

  it.each([
    ["Store is locked. Enter master password first.", "Store is locked. Enter master password first."],
    [new Error("not text"), "Export failed. Make sure you've unlocked the app."],
  ])("shows a failed password export in the export alert (%s)", async (failure, shown) => {
    commands.set("export_native_cmd", () => Promise.reject(failure));
    const alert = await exportWithPassword("longenough");
    expect(alert.textContent).toContain(shown);
    expect(callsOf("export_native_cmd")).toEqual([{ exportPassword: "longenough" }]);
  });

  it("says where a password export went and how many sessions it holds", async () => {
    const text = JSON.stringify({ salt: "c2FsdA==", data: { version: 1, sessions: [{}, {}], folders: [] } });
    commands.set("export_native_cmd", () => text);
    platformMock.saveDialog.mockImplementation(async () => "/tmp/team.keldarion");
    const alert = await exportWithPassword("longenough");
    expect(alert.textContent).toContain("Exported 2 sessions to /tmp/team.keldarion");
    expect(platformMock.writeTextFile).toHaveBeenCalledWith("/tmp/team.keldarion", text);
  });

  it("marks the root as current for a root session and moves it into a folder", async () => {
    await renderSidebar();
    fireEvent.contextMenu(row("beta"));
    fireEvent.click(menuItem("Move to Folder"));
    const picker = screen.getByRole("dialog", { name: /Move beta to/ });
    const root = within(picker).getByRole("option", { name: /Root \(no folder\)/ }) as HTMLButtonElement;
    expect(root.textContent).toContain("Current");
    expect(root.disabled).toBe(true);
    fireEvent.click(within(picker).getByRole("option", { name: "Prod" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(callsOf("save_session_cmd")).toEqual([{ session: { ...sessions[1], folder_id: "f" }, password: null }]);
  });

  it("says what a folder delete does to the subfolders and their sessions", async () => {
    const withSub: Folder[] = [...folders, { id: "g", name: "Web", parent_id: "f", color: "#3fb950", sort_order: 0 }];
    useDataStore.setState({ sessions, folders: withSub, loaded: true, searchQuery: "" });
    render(<Sidebar />);
    fireEvent.contextMenu(row("Prod"));
    fireEvent.click(menuItem("Delete"));
    const dialog = screen.getByRole("dialog", { name: "Delete Folder" });
    expect(dialog.textContent).toContain("Its subfolder and the sessions in it are kept: they move to the top level.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete sessions too" }));
    expect(screen.getByRole("alertdialog", { name: "Delete Folder & Sessions" }).textContent).toContain(
      'This will permanently delete the sessions directly in "Prod". Its subfolder and the sessions in it are ' +
        "kept: they move to the top level. Continue?",
    );
  });

  it("moves and opens with the arrow keys as a tree does; Shift+F10's menu takes the keyboard and Escape gives it back", async () => {
    await renderSidebar();
    const key = (key: string, extra: object = {}) =>
      fireEvent.keyDown(document.activeElement as HTMLElement, { key, ...extra });
    const focused = () => (document.activeElement as HTMLElement).textContent;
    row("Prod").focus();
    key("ArrowRight");
    expect(row("Prod").getAttribute("aria-expanded")).toBe("true");
    expect(document.activeElement).toBe(row("Prod"));
    key("ArrowRight");
    expect(focused()).toContain("alpha");
    key("ArrowLeft");
    expect(document.activeElement).toBe(row("Prod"));
    key("ArrowLeft");
    expect(row("Prod").getAttribute("aria-expanded")).toBe("false");
    key("ArrowDown");
    expect(focused()).toContain("beta");
    key("End");
    expect(focused()).toContain("gamma");
    key("ArrowUp");
    expect(focused()).toContain("beta");
    key("Home");
    expect(document.activeElement).toBe(row("Prod"));

    key("ArrowDown");
    key("F10", { shiftKey: true });
    expect(document.activeElement).toBe(menuItem("Connect"));
    fireEvent.keyDown(document.activeElement as HTMLElement, { key: "ArrowDown" });
    expect(document.activeElement).toBe(menuItem("Edit"));
    fireEvent.keyDown(document.activeElement as HTMLElement, { key: "ArrowUp" });
    fireEvent.keyDown(document.activeElement as HTMLElement, { key: "ArrowUp" });
    expect(document.activeElement).toBe(menuItem("Delete"));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    // Once the keys pressed have ended (they are never released here, as when the window loses them).
    fireEvent.blur(window);
    expect(document.activeElement).toBe(row("beta"));

    // Given to the tree itself (as after New Folder from its background), the keyboard goes on
    // to its row, where Down and Home work.
    act(() => screen.getByRole("tree", { name: "Sessions" }).focus());
    expect(document.activeElement).toBe(row("beta"));
    key("ArrowDown");
    expect(focused()).toContain("gamma");
    key("Home");
    expect(document.activeElement).toBe(row("Prod"));
  });

  it("draws only the rows near the view, and the keys still reach a row out of it", async () => {
    const many = Array.from({ length: 300 }, (_, i) => session(`m${i}`, { name: `host-${i}`, sort_order: i }));
    useDataStore.setState({ sessions: many, folders: [], loaded: true, searchQuery: "" });
    render(<Sidebar />);
    const drawn = () => document.querySelectorAll(".tree-row--session").length;
    expect(drawn()).toBeLessThan(100);
    // jsdom does not scroll: keep what the page sets.
    let top = 0;
    Object.defineProperty(screen.getByRole("tree"), "scrollTop", { get: () => top, set: (v: number) => (top = v) });
    row("host-0").focus();
    fireEvent.keyDown(document.activeElement as HTMLElement, { key: "End" });
    // The tree scrolled to the end; the page then draws that part and hands it the keyboard.
    fireEvent.scroll(screen.getByRole("tree"));
    await waitFor(() => expect((document.activeElement as HTMLElement).textContent).toContain("host-299"));
    expect(drawn()).toBeLessThan(100);
  });
});
