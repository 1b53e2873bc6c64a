import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import type { ImportCandidate, ImportPreview } from "../../lib/types";
import { callsOf, commands, emit, FILE_DRAG, FILE_DROP, platformMock, resetShell } from "../../test/fakeShell";
import { ImportDialog } from "./ImportDialog";
import { allNewSelected, columnWidth, groupByFolder, isNativeFile, toggleAllNew } from "./importRules";

const cand = (id: string, extra: Partial<ImportCandidate> = {}): ImportCandidate => ({
  temp_id: id,
  name: `srv-${id}`,
  host: `${id}.example.test`,
  port: 22,
  username: "root",
  auth_type: "password",
  key_path: null,
  folder_path: [],
  source_format: "Csv",
  is_duplicate: false,
  selected: true,
  ...extra,
});
const dup = (id: string, extra: Partial<ImportCandidate> = {}) =>
  cand(id, { is_duplicate: true, selected: false, ...extra });
const previewOf = (candidates: ImportCandidate[], warnings: string[] = []): ImportPreview => ({
  candidates,
  format: "Csv",
  warnings,
  source_file: "/tmp/s.csv",
  left_out: 0,
});

describe("selection rules", () => {
  it.each([
    ["all new selected", [cand("a"), dup("b")], true],
    ["one new unselected", [cand("a"), cand("b", { selected: false })], false],
    ["only duplicates, even ticked", [dup("a", { selected: true })], false],
    ["nothing", [], false],
  ])("Select All with %s is %s", (_name, list, on) => {
    expect(allNewSelected(list)).toBe(on);
  });

  it("Select All flips new candidates only; with only duplicates it changes nothing", () => {
    const list = [cand("a"), cand("b", { selected: false }), dup("c", { selected: true })];
    expect(toggleAllNew(list).map((c) => c.selected)).toEqual([true, true, true]);
    expect(toggleAllNew(toggleAllNew(list)).map((c) => c.selected)).toEqual([false, false, true]);
    const dups = [dup("x"), dup("y", { selected: true })];
    expect(toggleAllNew(dups)).toEqual(dups);
  });

  it("groups by folder path: root first, then locale order, preview order inside", () => {
    const list = [
      cand("1", { folder_path: ["b"] }),
      cand("2"),
      cand("3", { folder_path: ["a", "z"] }),
      cand("4", { folder_path: ["b"] }),
      cand("5"),
    ];
    expect(groupByFolder(list).map((g) => [g.key, g.candidates.map((c) => c.temp_id)])).toEqual([
      ["", ["2", "5"]],
      ["a / z", ["3"]],
      ["b", ["1", "4"]],
    ]);
  });

  it.each([
    ["/x/team.keldarion", true],
    ["/x/TEAM.KELDARION", true],
    ["/x/keldarion.csv", false],
  ])("%s is an export file: %s", (path, native) => {
    expect(isNativeFile(path)).toBe(native);
  });

  it("never lets a column go below 50 pixels", () => {
    expect([columnWidth(220, -500), columnWidth(60, 15)]).toEqual([50, 75]);
  });
});

describe("the import wizard", () => {
  let onClose: ReturnType<typeof vi.fn<() => void>>;
  let onComplete: ReturnType<typeof vi.fn<() => void>>;
  beforeEach(() => {
    resetShell();
    onClose = vi.fn<() => void>();
    onComplete = vi.fn<() => void>();
  });
  const open = () => render(<ImportDialog onClose={onClose} onImportComplete={onComplete} />);
  const drop = (path: string) => act(async () => emit(FILE_DROP, { paths: [path] }));
  const title = () => screen.getByRole("dialog").querySelector(".dialog-title")?.textContent;
  const error = () => screen.queryByRole("alert")?.textContent ?? null;

  it("previews a picked file with the chosen format, then imports only the ticked candidates", async () => {
    platformMock.openDialog.mockImplementation((async () => "/tmp/s.csv") as never);
    commands.set("import_preview", () =>
      previewOf([cand("1"), cand("2"), dup("3"), cand("4"), cand("5")], ["line 7 skipped"]),
    );
    commands.set("import_execute", () => ({ imported: 2, folders_created: 0, skipped: 0, errors: [] }));
    open();
    fireEvent.click(screen.getByText("CSV File"));
    expect(screen.getByText("Format guide")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Browse File...")));
    expect(callsOf("import_preview")).toEqual([{ path: "/tmp/s.csv", format: "Csv" }]);
    await waitFor(() => expect(title()).toBe("Review Import"));
    expect(screen.getByText("line 7 skipped")).toBeTruthy();
    expect(screen.getByText(/in Keldarion and is deselected/).textContent).toMatch(/^1 session already exists in/);
    expect(screen.getByText("Duplicate").title).toBe(
      "A session with this host, port and user name is already in Keldarion",
    );

    for (const id of ["1", "4", "5"]) fireEvent.click(screen.getByLabelText(`Import srv-${id}`));
    expect(screen.getByLabelText(/Select All \(1 selected\)/)).toHaveProperty("checked", false);
    fireEvent.click(screen.getByLabelText("Import srv-3"));
    await act(async () => fireEvent.click(screen.getByText("Import 2 sessions")));
    expect(callsOf("import_execute")[0].request).toEqual({
      candidates: [cand("2"), dup("3", { selected: true })],
    });
    expect(onComplete).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(title()).toBe("Import Complete"));
    expect(screen.getByText("Imported 2 sessions")).toBeTruthy();
    expect(screen.queryByText(/Skipped/)).toBeNull();
    // The keyboard is on Done, where Enter presses it.
    await waitFor(() => expect(document.activeElement?.textContent).toBe("Done"));
    fireEvent.click(screen.getByText("Done"));
    expect(onClose).toHaveBeenCalled();
  });

  it("says on the last step how many sessions of the file were left out", async () => {
    platformMock.openDialog.mockImplementation((async () => "/tmp/s.xml") as never);
    commands.set("import_preview", () => ({ ...previewOf([cand("1")], ["XML parse error: x"]), left_out: 3 }));
    commands.set("import_execute", () => ({ imported: 1, folders_created: 0, skipped: 0, errors: [] }));
    open();
    fireEvent.click(screen.getByText("CSV File"));
    await act(async () => fireEvent.click(screen.getByText("Browse File...")));
    await waitFor(() => expect(title()).toBe("Review Import"));
    await act(async () => fireEvent.click(screen.getByText("Import 1 session")));
    await waitFor(() => expect(title()).toBe("Import Complete"));
    expect(screen.getByText("3 sessions of the file were left out; the review's warnings say why")).toBeTruthy();
  });

  it("the picker shows every file for an SSH config, whose file has no extension", async () => {
    platformMock.openDialog.mockImplementation((async () => null) as never);
    open();
    const filtersFor = async (card: string | null) => {
      platformMock.openDialog.mockClear();
      if (card) fireEvent.click(screen.getByText(card));
      await act(async () => fireEvent.click(screen.getByText("Browse File...")));
      const options = platformMock.openDialog.mock.calls[0][0] as { filters: Array<{ name: string }> };
      return options.filters.map((f) => f.name);
    };
    expect(await filtersFor(null)).toEqual(["All Files", "Session Files"]);
    expect(await filtersFor("SSH Config")).toEqual(["All Files", "Session Files"]);
    expect(await filtersFor("CSV File")).toEqual(["Session Files", "All Files"]);
    expect(callsOf("import_preview")).toEqual([]);
  });

  it("a key candidate shows the key path that will be stored", async () => {
    commands.set("import_preview", () =>
      previewOf([cand("k", { auth_type: "key", key_path: "~/.ssh/id_rsa" }), cand("p")]),
    );
    open();
    await drop("/tmp/config");
    await waitFor(() => expect(title()).toBe("Review Import"));
    expect(screen.getByText("Key").title).toBe("~/.ssh/id_rsa");
    expect(screen.getByText("Password").title).toBe("");
  });

  it("the review's ticks as read close on Escape at once", async () => {
    commands.set("import_preview", () => previewOf([cand("a"), cand("b")]));
    open();
    await drop("/tmp/s.mxtsessions");
    await waitFor(() => expect(title()).toBe("Review Import"));
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("alertdialog", { name: "Discard changes?" })).toBeNull();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("the review's ticks survive Escape and a press outside unless the user discards them", async () => {
    commands.set("import_preview", () => previewOf([cand("a"), cand("b")]));
    open();
    await drop("/tmp/s.mxtsessions");
    await waitFor(() => expect(title()).toBe("Review Import"));
    fireEvent.click(screen.getByLabelText("Import srv-a"));
    const slips = [
      () => fireEvent.keyDown(document, { key: "Escape" }),
      () => fireEvent.mouseDown(document.querySelector(".import-dialog")!.parentElement!),
    ];
    for (const slip of slips) {
      slip();
      expect(screen.getByRole("alertdialog", { name: "Discard changes?" })).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "Keep editing" }));
      expect(onClose).not.toHaveBeenCalled();
      expect(screen.getByLabelText("Import srv-a")).toHaveProperty("checked", false);
      expect(screen.getByLabelText("Import srv-b")).toHaveProperty("checked", true);
    }
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("with only duplicates the import waits for a hand-ticked one", async () => {
    commands.set("import_preview", () => previewOf([dup("a", { folder_path: ["Team", "Prod"] }), dup("b")]));
    open();
    await drop("/tmp/s.mxtsessions");
    expect(callsOf("import_preview")).toEqual([{ path: "/tmp/s.mxtsessions", format: null }]);
    await waitFor(() => expect(title()).toBe("Review Import"));
    expect(screen.getByText(/are deselected/).textContent).toMatch(/^2 sessions already exist/);
    expect(screen.getByText("Team / Prod", { selector: "td[colspan] *, td[colspan]" })).toBeTruthy();
    const selectAll = screen.getByLabelText(/Select All/);
    fireEvent.click(selectAll);
    expect(selectAll).toHaveProperty("checked", false);
    expect(screen.getByText("Import 0 sessions")).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByLabelText("Import srv-b"));
    expect(screen.getByText("Import 1 session")).toHaveProperty("disabled", false);
  });

  it("lights the drop zone while files are dragged over the window", async () => {
    open();
    const zone = () => screen.getByText("Or drag & drop any file here").parentElement!;
    await act(async () => {});
    act(() => emit(FILE_DRAG, { over: true }));
    expect(zone().className).toContain("import-dropzone--active");
    act(() => emit(FILE_DRAG, { over: false }));
    expect(zone().className).not.toContain("import-dropzone--active");
  });

  it("shows a refusal in the first step and imports nothing", async () => {
    commands.set("import_preview", () =>
      Promise.reject("Could not detect file format. Please specify the format explicitly."),
    );
    open();
    await drop("/tmp/unknown.txt");
    expect(error()).toContain("Could not detect file format. Please specify the format explicitly.");
    expect(title()).toBe("Import Sessions");
    expect(callsOf("import_execute")).toEqual([]);
  });

  it("reads an export file, in any letter case, before asking its password, and keeps it after a wrong one", async () => {
    const EXPORT = JSON.stringify({
      salt: "c2FsdA==",
      data: { version: 1, sessions: [], folders: [], credentials: {} },
    });
    platformMock.readTextFile.mockImplementation((async () => EXPORT) as never);
    commands.set("import_native_cmd", () => Promise.reject("Wrong password for this export file."));
    open();
    fireEvent.click(screen.getByText("SecureCRT"));
    await drop("/home/me/Team.KELDARION");
    expect(platformMock.readTextFile).toHaveBeenCalledWith("/home/me/Team.KELDARION");
    expect(callsOf("import_preview")).toEqual([]);
    const prompt = () => screen.getByRole("dialog", { name: "Import Password" });
    fireEvent.change(within(prompt()).getByLabelText("Password"), { target: { value: "bad" } });
    await act(async () => fireEvent.click(within(prompt()).getByText("Import")));
    expect(callsOf("import_native_cmd")).toEqual([{ content: EXPORT, importPassword: "bad" }]);
    // Asked again for the same file, saying why; nothing to browse for.
    await waitFor(() =>
      expect(within(prompt()).getByRole("alert").textContent).toBe("Wrong password for this export file."),
    );
    expect(screen.getByRole("dialog", { name: "Import Sessions" })).toBeTruthy();
    expect(onComplete).not.toHaveBeenCalled();

    commands.set("import_native_cmd", () => [3, 1, 0, 0, 3]);
    fireEvent.change(within(prompt()).getByLabelText("Password"), { target: { value: "good" } });
    await act(async () => fireEvent.click(within(prompt()).getByText("Import")));
    expect(callsOf("import_native_cmd")[1]).toEqual({ content: EXPORT, importPassword: "good" });
    expect(platformMock.readTextFile).toHaveBeenCalledTimes(1);
    expect(onComplete).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(title()).toBe("Import Complete"));
    expect(screen.getByText("Imported 3 sessions")).toBeTruthy();
    expect(screen.getByText("Created 1 folder")).toBeTruthy();
  });

  const TIP = "Sessions using password auth will prompt for the password on first connect.";
  it.each([
    [
      "an export restored into an empty vault",
      [5, 6, 0, 5, 0],
      ["Imported 5 sessions", "Created 6 folders", "Passwords carried over for 5 sessions"],
    ],
    [
      "an export partly in the vault already",
      [2, 0, 3, 1, 1],
      [
        "Imported 2 sessions",
        "Skipped 3 sessions already in the vault (same host, port and user name)",
        "Passwords carried over for 1 session",
        TIP,
      ],
    ],
    [
      "an export wholly in the vault",
      [0, 0, 1, 0, 0],
      ["Imported 0 sessions", "Skipped 1 session already in the vault (same host, port and user name)"],
    ],
  ])("after %s says what it imported, skipped and carried over", async (_what, answer, lines) => {
    platformMock.readTextFile.mockImplementation((async () => '{"salt":"c2FsdA==","data":{}}') as never);
    commands.set("import_native_cmd", () => answer);
    open();
    await drop("/tmp/all.keldarion");
    const prompt = () => screen.getByRole("dialog", { name: "Import Password" });
    await waitFor(() => prompt());
    fireEvent.change(within(prompt()).getByLabelText("Password"), { target: { value: "pw" } });
    await act(async () => fireEvent.click(within(prompt()).getByText("Import")));
    await waitFor(() => expect(title()).toBe("Import Complete"));
    const step = document.querySelector(".import-result-step") as HTMLElement;
    const shown = Array.from(step.querySelectorAll("div, p"), (e) => e.textContent);
    expect(shown).toEqual(lines);
  });

  it.each([
    [
      "a missing file",
      () => Promise.reject("No such file or directory"),
      "Could not read /tmp/gone.keldarion: No such file or directory",
    ],
    ["a file that is no export", async () => "name,host\n", "This file is not a Keldarion export file."],
  ])("reports %s before any password is asked", async (_what, read, text) => {
    platformMock.readTextFile.mockImplementation(read as never);
    open();
    await drop("/tmp/gone.keldarion");
    await waitFor(() => expect(error()).toContain(text));
    expect(screen.queryByRole("dialog", { name: "Import Password" })).toBeNull();
    expect(callsOf("import_native_cmd")).toEqual([]);
  });

  it("sets a dragged column's width, never below 50 pixels, and gives the cursor back", async () => {
    commands.set("import_preview", () => previewOf([cand("a")]));
    open();
    await drop("/tmp/s.csv");
    await waitFor(() => expect(title()).toBe("Review Import"));
    const handle = document.querySelector('[data-column="name"]') as HTMLElement;
    fireEvent.mouseDown(handle, { clientX: 300 });
    expect(document.body.style.cursor).toBe("col-resize");
    fireEvent.mouseMove(document, { clientX: 0 });
    expect(handle.parentElement?.style.width).toBe("50px");
    fireEvent.mouseMove(document, { clientX: 330 });
    fireEvent.mouseUp(document);
    expect(handle.parentElement?.style.width).toBe("250px");
    expect(document.body.style.cursor).toBe("");
  });
});
