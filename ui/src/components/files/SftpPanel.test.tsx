import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);
vi.mock("./MonacoEditor", () => ({
  default: ({ value, onChange }: { value: string; onChange: (v: string) => void }) => (
    <textarea aria-label="Editor" value={value} onChange={(e) => onChange(e.target.value)} />
  ),
}));

import { currentStakes } from "../../lib/closeQuestion";
import { openModalBox } from "../../lib/regions";
import { dispatchPageEvent } from "../../lib/events";
import { resetSftpGuard } from "./sftpGuard";
import type { SftpEntry, TransferProgress } from "../../lib/types";
import { DEFAULT_SETTINGS, useSettingsStore } from "../../stores/settingsStore";
import { useTabStore, type TabStatus } from "../../stores/tabStore";
import { callsOf, commands, dropFiles, emit, platformMock, resetShell } from "../../test/fakeShell";
import { deferred } from "../../test/fixtures";
import { formatModified } from "./browserModel";
import { PageDrops } from "../PageDrops";
import { SftpPanel } from "./SftpPanel";

const TAB = "t1";
const SESSION = "sess-1";

const file = (path: string, size = 100): SftpEntry => ({
  name: path.slice(path.lastIndexOf("/") + 1),
  path,
  is_dir: false,
  size,
  modified: null,
  permissions: null,
});
const dir = (path: string): SftpEntry => ({ ...file(path, 0), is_dir: true });

// The server's folders; a path missing here answers as the back end does for a missing one.
let tree: Record<string, SftpEntry[]>;

function setTab(status: TabStatus, active = TAB) {
  useTabStore.setState({
    tabs: [{ id: TAB, session_id: "s", session_name: "S", status, host: "h", username: "u" }],
    activeTabId: active,
  });
}

const flush = () => act(async () => {});

async function openPanel() {
  const view = render(<SftpPanel tabId={TAB} />);
  fireEvent.click(screen.getByText("Connect SFTP"));
  await flush();
  return view;
}

const listed = () => callsOf("sftp_list_dir").map((a) => a.path);
const names = () => screen.queryAllByRole("option").map((o) => o.getAttribute("data-path"));
const row = (path: string) => screen.getAllByRole("option").find((o) => o.getAttribute("data-path") === path)!;
const listArea = () => document.querySelector(".sftp-list-area") as HTMLElement;
const toastText = () => document.querySelector(".sftp-toast span")?.textContent ?? null;

beforeEach(() => {
  resetShell();
  resetSftpGuard();
  localStorage.clear();
  useSettingsStore.setState({ settings: { ...DEFAULT_SETTINGS }, showSettings: false });
  setTab("connected");
  tree = {
    "/": [dir("/var"), dir("/srv"), file("/notes")],
    "/var": [dir("/var/log")],
    "/var/log": [file("/var/log/syslog")],
    "/srv": [file("/srv/a.txt"), file("/srv/b.txt"), file("/srv/c.txt")],
  };
  commands.set("sftp_open", () => SESSION);
  commands.set("sftp_list_dir", ({ path }) => {
    const entries = tree[path as string];
    if (!entries) throw "SFTP_NOT_FOUND: No such file";
    return entries;
  });
  commands.set("sftp_copy", () => ({ skipped_paths: [] }));
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  document.body.innerHTML = "";
});

describe("opening and navigating", () => {
  it("lists / after opening, then goes by double-click, typed path, Up and Back, telling the terminal", async () => {
    useSettingsStore.getState().updateSettings({ follow_terminal_from_sftp: true });
    const navigated: string[] = [];
    const onNav = (e: Event) => navigated.push((e as CustomEvent).detail.path);
    window.addEventListener("keldarion:sftp-navigate", onNav);
    try {
      await openPanel();
      expect(document.querySelector(".sftp-panel")!.getAttribute("data-sftp-state")).toBe("ready");
      expect(names()).toEqual(["/srv", "/var", "/notes"]);

      fireEvent.doubleClick(row("/var"));
      await flush();
      fireEvent.click(screen.getByTitle(/Click to edit or paste a path/));
      const field = screen.getByLabelText("Directory path") as HTMLInputElement;
      expect(field.value).toBe("/var");
      fireEvent.change(field, { target: { value: '  "//var///log/" ' } });
      fireEvent.keyDown(field, { key: "Enter" });
      await flush();
      expect(names()).toEqual(["/var/log/syslog"]);
      fireEvent.click(screen.getByTitle("Go to parent folder"));
      await flush();
      fireEvent.click(screen.getByTitle("Refresh"));
      await flush();
      for (let i = 0; i < 3; i++) {
        fireEvent.click(screen.getByTitle("Go back"));
        await flush();
      }
      expect(listed()).toEqual(["/", "/var", "/var/log", "/var", "/var", "/var/log", "/var", "/"]);
      expect((screen.getByTitle("Go back") as HTMLButtonElement).disabled).toBe(true);
      expect(navigated).toEqual(["/var", "/var/log", "/var", "/var/log", "/var", "/"]);
    } finally {
      window.removeEventListener("keldarion:sftp-navigate", onNav);
    }
  });

  it("opens the folder of a typed file path with the file selected; a missing path still says why", async () => {
    await openPanel();
    const typePath = async (text: string) => {
      fireEvent.click(screen.getByTitle(/Click to edit or paste a path/));
      const field = screen.getByLabelText("Directory path");
      fireEvent.change(field, { target: { value: text } });
      fireEvent.keyDown(field, { key: "Enter" });
      await flush();
    };
    await typePath("/srv/b.txt");
    expect(names()).toEqual(["/srv/a.txt", "/srv/b.txt", "/srv/c.txt"]);
    expect(row("/srv/b.txt").getAttribute("aria-selected")).toBe("true");
    expect(screen.getByText("1 item selected")).toBeTruthy();
    expect(toastText()).toBeNull();
    fireEvent.click(screen.getByTitle("Go back"));
    await flush();
    expect(names()).toEqual(["/srv", "/var", "/notes"]);

    await typePath("/srv/missing.txt");
    expect(toastText()).toBe("Failed to load directory: /srv/missing.txt: No such file");
    expect(names()).toEqual(["/srv", "/var", "/notes"]);

    // "~" is not the server's: it says why instead of asking for a folder named "~".
    const before = listed().length;
    await typePath("~/projects");
    expect(toastText()).toBe(
      'A path starting with "~" is not expanded here: type the full path (the "~" button goes to /home).',
    );
    expect(listed().length).toBe(before);
  });

  it("never tells the terminal of a folder whose name holds control characters", async () => {
    useSettingsStore.getState().updateSettings({ follow_terminal_from_sftp: true });
    const evil = "/x\u0015touch \u009b/tmp/pwned #";
    tree["/"] = [dir(evil)];
    tree[evil] = [];
    const navigated = vi.fn();
    window.addEventListener("keldarion:sftp-navigate", navigated);
    try {
      await openPanel();
      fireEvent.doubleClick(row(evil));
      await flush();
      expect(listed()).toEqual(["/", evil]);
      expect(navigated).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener("keldarion:sftp-navigate", navigated);
    }
  });

  it("follows the terminal only once open, without echoing back", async () => {
    useSettingsStore.getState().updateSettings({ follow_terminal_from_sftp: true });
    const navigated = vi.fn();
    window.addEventListener("keldarion:sftp-navigate", navigated);
    try {
      render(<SftpPanel tabId={TAB} />);
      act(() => dispatchPageEvent("keldarion:terminal-cwd", { tabId: TAB, path: "/var" }));
      await flush();
      expect(listed()).toEqual([]);
      fireEvent.click(screen.getByText("Connect SFTP"));
      await flush();
      act(() => dispatchPageEvent("keldarion:terminal-cwd", { tabId: "other", path: "/srv" }));
      act(() => dispatchPageEvent("keldarion:terminal-cwd", { tabId: TAB, path: "/var" }));
      await flush();
      expect(listed()).toEqual(["/", "/var"]);
      expect(navigated).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener("keldarion:sftp-navigate", navigated);
    }
  });

  it("reopens after a reconnect and falls back to / when the last folder is gone", async () => {
    await openPanel();
    fireEvent.doubleClick(row("/var"));
    await flush();
    act(() => setTab("disconnected"));
    expect(screen.getByText("SFTP disconnected. Your files and edits are preserved.")).toBeTruthy();
    expect((screen.getByText("Retry SFTP") as HTMLButtonElement).disabled).toBe(true);
    expect(names()).toEqual(["/var/log"]);

    delete tree["/var"];
    act(() => setTab("connected"));
    await flush();
    expect(callsOf("sftp_open")).toHaveLength(2);
    expect(listed().slice(-2)).toEqual(["/var", "/"]);
    expect(toastText()).toBe("Previous directory no longer exists. Showing /.");
    expect(names()).toEqual(["/srv", "/var", "/notes"]);
  });

  it("shows a failed open in the banner and a failed listing in the toast, keeping the listing", async () => {
    commands.set("sftp_open", () => {
      throw "Permission denied (subsystem refused)";
    });
    await openPanel();
    expect(screen.getByText("SFTP connection failed: Permission denied (subsystem refused)")).toBeTruthy();

    commands.set("sftp_open", () => SESSION);
    fireEvent.click(screen.getByText("Retry SFTP"));
    await flush();
    delete tree["/var/log"];
    fireEvent.click(screen.getByText("/var/log"));
    await flush();
    expect(toastText()).toBe("Failed to load directory: /var/log: No such file");
    expect(names()).toEqual(["/srv", "/var", "/notes"]);
  });

  it("a lost connection reported by a call resets to the disconnected banner", async () => {
    await openPanel();
    commands.set("sftp_list_dir", () => {
      throw "SFTP_CONNECTION_LOST: channel closed";
    });
    fireEvent.doubleClick(row("/srv"));
    await flush();
    expect(document.querySelector(".sftp-panel")!.getAttribute("data-sftp-state")).toBe("disconnected");
    expect(toastText()).toBeNull();
    // Only Close and Retry work on a panel that is not usable.
    const titles = ["List view", "Grid view", "Copy path to clipboard", "Upload file", "Go to root"];
    const enabled = (title: string) => !(screen.getByTitle(title) as HTMLButtonElement).disabled;
    expect(titles.filter(enabled)).toEqual([]);
    expect((screen.getByTitle(/Click to edit or paste a path/) as HTMLButtonElement).disabled).toBe(true);
    expect(enabled("Close")).toBe(true);
  });

  it("says in a message what the open found left on the server by earlier sessions", async () => {
    const opened = deferred<string>();
    commands.set("sftp_open", () => opened.promise);
    render(<SftpPanel tabId={TAB} />);
    fireEvent.click(screen.getByText("Connect SFTP"));
    await flush();
    const text = "A save of /srv/a.txt on u@h:22 was cut off part-way: the file may be partly written";
    act(() => emit(`sftp-notice-${TAB}`, text));
    opened.resolve(SESSION);
    await flush();
    expect(platformMock.message).toHaveBeenCalledWith(text, { title: "Files on the server", kind: "warning" });
  });
});

describe("changing files", () => {
  it("refuses bad names before any call and ends an empty or unchanged rename with none", async () => {
    await openPanel();
    fireEvent.click(screen.getByTitle("New folder"));
    const field = screen.getByPlaceholderText("New folder name");
    for (const bad of ["a/b", "a\\b", "x..y"]) {
      fireEvent.change(field, { target: { value: bad } });
      fireEvent.keyDown(field, { key: "Enter" });
      expect(toastText()).toBe("Invalid folder name: must not contain /, \\, .., or be empty");
    }
    expect(screen.getByPlaceholderText("New folder name")).toBe(field);
    fireEvent.change(field, { target: { value: " logs " } });
    fireEvent.click(screen.getByTitle("Create (Enter)"));
    await flush();
    expect(callsOf("sftp_mkdir")).toEqual([{ tabId: TAB, path: "/logs" }]);
    expect(screen.queryByPlaceholderText("New folder name")).toBeNull();

    fireEvent.click(row("/notes"));
    fireEvent.click(within(row("/notes")).getByTitle("Rename"));
    const name = within(row("/notes")).getByRole("textbox");
    fireEvent.change(name, { target: { value: "../etc" } });
    fireEvent.keyDown(name, { key: "Enter" });
    expect(toastText()).toBe("Invalid name: must not contain /, \\, .., or be empty");
    for (const ending of ["   ", "notes"]) {
      fireEvent.change(name, { target: { value: ending } });
      fireEvent.keyDown(name, { key: "Enter" });
    }
    expect(within(row("/notes")).queryByRole("textbox")).toBeNull();
    expect(callsOf("sftp_rename")).toEqual([]);

    fireEvent.click(within(row("/notes")).getByTitle("Rename"));
    fireEvent.change(within(row("/notes")).getByRole("textbox"), { target: { value: "todo" } });
    fireEvent.click(within(row("/notes")).getByTitle("Rename (Enter)"));
    await flush();
    expect(callsOf("sftp_rename")).toEqual([{ tabId: TAB, oldPath: "/notes", newPath: "/todo" }]);
  });

  it("deletes one after the other and stops at the first failure", async () => {
    commands.set("sftp_delete", ({ path }) => {
      if (path === "/srv/b.txt") throw "Permission denied";
      return null;
    });
    await openPanel();
    fireEvent.doubleClick(row("/srv"));
    await flush();
    fireEvent.click(row("/srv/a.txt"));
    fireEvent.click(row("/srv/c.txt"), { shiftKey: true });
    fireEvent.keyDown(listArea(), { key: "Delete" });
    expect(screen.getByRole("alert").firstChild!.textContent).toBe("Delete 3 items?");
    fireEvent.click(within(screen.getByRole("alert")).getByText("Delete"));
    await flush();
    expect(callsOf("sftp_delete").map((a) => a.path)).toEqual(["/srv/a.txt", "/srv/b.txt"]);
    expect(toastText()).toBe("Delete failed: Permission denied");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("pastes a cut clipboard path by path despite a failure, then empties it", async () => {
    commands.set("sftp_move", ({ sourcePath }) => {
      if (sourcePath === "/srv/a.txt") throw "exists";
      return null;
    });
    await openPanel();
    fireEvent.doubleClick(row("/srv"));
    await flush();
    fireEvent.click(row("/srv/a.txt"));
    fireEvent.click(row("/srv/b.txt"), { ctrlKey: true });
    fireEvent.keyDown(listArea(), { key: "x", ctrlKey: true });
    expect(row("/srv/a.txt").className).toContain("sftp-entry--cut");
    expect(screen.getByText("2 cut")).toBeTruthy();
    fireEvent.click(screen.getByTitle("Go to root"));
    await flush();
    fireEvent.keyDown(listArea(), { key: "v", ctrlKey: true });
    await flush();
    expect(callsOf("sftp_move")).toEqual([
      { tabId: TAB, sourcePath: "/srv/a.txt", destDir: "/" },
      { tabId: TAB, sourcePath: "/srv/b.txt", destDir: "/" },
    ]);
    expect(toastText()).toBe("Paste failed: exists");
    expect(screen.queryByText("2 cut")).toBeNull();
    expect(listed().at(-1)).toBe("/");
  });

  it("says which links and special files a folder copy left out, as a download does", async () => {
    commands.set("sftp_copy", ({ sourcePath }) => ({
      skipped_paths: sourcePath === "/var" ? ["/var/log/link", "/var/fifo"] : [],
    }));
    await openPanel();
    fireEvent.click(row("/var"));
    fireEvent.click(row("/notes"), { ctrlKey: true });
    fireEvent.keyDown(listArea(), { key: "c", ctrlKey: true });
    fireEvent.doubleClick(row("/srv"));
    await flush();
    fireEvent.keyDown(listArea(), { key: "v", ctrlKey: true });
    await flush();
    expect(callsOf("sftp_copy")).toHaveLength(2);
    expect(listed().at(-1)).toBe("/srv");
    expect(toastText()).toBe("Skipped unsupported entries: /var/log/link, /var/fifo");
  });

  it("selects by keys and type-ahead among names with quotes and brackets, and scrolls to them", async () => {
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.getAttribute("data-path")!);
    };
    tree["/"] = [file('/b"1]'), file("/a'x"), file("/b\\2[")];
    await openPanel();
    fireEvent.keyDown(listArea(), { key: "b" });
    fireEvent.keyDown(listArea(), { key: "b" });
    fireEvent.keyDown(listArea(), { key: "ArrowUp" });
    fireEvent.keyDown(listArea(), { key: "ArrowUp" });
    expect(scrolled).toEqual(['/b"1]', "/b\\2[", '/b"1]', "/a'x"]);
    expect(screen.getByText("1 item selected")).toBeTruthy();
    fireEvent.keyDown(listArea(), { key: "a", ctrlKey: true });
    expect(screen.getByText("3 items selected")).toBeTruthy();
  });

  it("opens text files in the editor and downloads the rest, folders as .zip", async () => {
    tree["/"] = [dir("/logs"), file("/app.conf"), file("/image.png"), file("/notes", 500_000)];
    platformMock.saveDialog.mockImplementation(async () => "/home/me/out");
    commands.set("sftp_read_file", () => ({ text: "hello", stamp: "v1" }));
    await openPanel();
    fireEvent.contextMenu(row("/logs"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Download" }));
    await flush();
    fireEvent.doubleClick(row("/image.png"));
    await flush();
    expect(platformMock.saveDialog.mock.calls.map((c) => c[0])).toEqual([
      { defaultPath: "logs.zip" },
      { defaultPath: "image.png" },
    ]);
    expect(callsOf("sftp_download").map((a) => a.remotePath)).toEqual(["/logs", "/image.png"]);

    fireEvent.doubleClick(row("/notes"));
    await flush();
    expect(((await screen.findByLabelText("Editor")) as HTMLTextAreaElement).value).toBe("hello");
  });

  it("shows a file's new size and time in its row once the editor saved it", async () => {
    commands.set("sftp_read_file", () => ({ text: "hello", stamp: "v1" }));
    commands.set("sftp_write_file", ({ path, content }) => {
      tree["/srv"] = tree["/srv"].map((e) =>
        e.path === path ? { ...e, size: (content as string).length * 1000, modified: "1700000000" } : e,
      );
      return { stamp: "v2", entry: tree["/srv"].find((e) => e.path === path) };
    });
    await openPanel();
    fireEvent.doubleClick(row("/srv"));
    await flush();
    fireEvent.doubleClick(row("/srv/b.txt"));
    const box = (await screen.findByLabelText("Editor")) as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: "hello world" } });
    fireEvent.keyDown(document, { key: "s", ctrlKey: true });
    await flush();
    const meta = row("/srv/b.txt").querySelector(".sftp-entry-meta")!.textContent;
    expect(meta).toBe(`10.7 KB · ${formatModified("1700000000")}`);
    // The read and the write answer with what the editor needs: no folder is listed for them.
    expect(listed()).toEqual(["/", "/srv"]);
  });

  it.each([
    ["Linux x86_64", "Ctrl"],
    ["MacIntel", "Cmd"],
  ])("names the modifier of %j in the menu's shortcuts", async (platform, mod) => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue(platform);
    tree["/"] = [file("/a.txt")];
    await openPanel();
    fireEvent.contextMenu(row("/a.txt"));
    fireEvent.click(screen.getByRole("menuitem", { name: /^Copy/ }));
    fireEvent.contextMenu(row("/a.txt"));
    const hints = screen.getAllByRole("menuitem").map((item) => item.querySelector(".sftp-menu-hint")?.textContent);
    expect(hints.filter(Boolean)).toEqual([`${mod}+C`, `${mod}+X`, `${mod}+V`]);
  });
});

describe("transfers", () => {
  const progress = (extra: Partial<TransferProgress>): TransferProgress => ({
    tab_id: TAB,
    session_id: SESSION,
    transfer_id: "x1",
    direction: "download",
    file_name: "big.iso",
    bytes_sent: 25,
    total_bytes: 100,
    status: "progress",
    ...extra,
  });

  afterEach(() => vi.useRealTimers());

  it("draws rows from this session's events, cancels, removes finished rows and freezes running ones", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await openPanel();
    act(() => emit(`sftp-download-progress-${TAB}`, progress({ session_id: "old-session" })));
    expect(document.querySelector(".sftp-transfer-row")).toBeNull();

    act(() => emit(`sftp-download-progress-${TAB}`, progress({})));
    act(() =>
      emit(
        `sftp-upload-progress-${TAB}`,
        progress({ transfer_id: "u1", direction: "upload", file_name: "a.txt", bytes_sent: 50 }),
      ),
    );
    expect(screen.getByText("25%")).toBeTruthy();
    expect((screen.getByTitle("Upload file") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText("Cancel download of big.iso"));
    expect(callsOf("sftp_cancel_transfer")).toEqual([{ transferId: "x1" }]);

    act(() => emit(`sftp-download-progress-${TAB}`, progress({ status: "done", bytes_sent: 100 })));
    expect(screen.getByText("Done")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1250));
    expect(screen.queryByText("Done")).toBeNull();

    act(() => dispatchPageEvent("keldarion:sftp-disconnected", { tabId: TAB }));
    const frozen = document.querySelector(".sftp-transfer-row--upload")!;
    expect(frozen.textContent).toContain("Interrupted");
    expect(within(frozen as HTMLElement).queryByRole("button")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(document.querySelector(".sftp-transfer-row--upload")).not.toBeNull();
  });

  it("shows the back end's reason in a failed download's row until it can be read", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    tree["/"] = [file("/big.iso")];
    platformMock.saveDialog.mockImplementation(async () => "/home/me/big.iso");
    commands.set("sftp_download", () => {
      emit(`sftp-download-progress-${TAB}`, progress({ status: "error", bytes_sent: 0 }));
      throw "File exceeds the 500 MB download limit: /big.iso";
    });
    await openPanel();
    fireEvent.doubleClick(row("/big.iso"));
    await flush();
    const failed = () => document.querySelector(".sftp-transfer-row--error")?.textContent ?? null;
    expect(failed()).toBe("big.isoFailedFile exceeds the 500 MB download limit: /big.iso");
    expect(toastText()).toBe("Download failed");
    await act(() => vi.advanceTimersByTimeAsync(2500));
    expect(failed()).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1500));
    expect(failed()).toBeNull();
  });

  it("brings a dismissed skipped-entries toast back only when the list grows", async () => {
    await openPanel();
    const skipped = (skipped_paths: string[]) =>
      act(() => emit(`sftp-download-progress-${TAB}`, progress({ skipped_paths })));
    skipped(["/d/fifo"]);
    expect(toastText()).toBe("Skipped unsupported entries: /d/fifo");
    fireEvent.click(screen.getByLabelText("Dismiss"));
    skipped(["/d/fifo"]);
    expect(toastText()).toBeNull();
    skipped(["/d/fifo", "/d/sock"]);
    expect(toastText()).toBe("Skipped unsupported entries: /d/fifo, /d/sock");
  });

  it("uploads dropped files in order, stops after a cancel and relists", async () => {
    commands.set("sftp_upload", ({ localPath }) => {
      if (localPath === "C:\\data\\b.txt") throw "Transfer cancelled";
      return "t";
    });
    await openPanel();
    fireEvent.doubleClick(row("/var"));
    await flush();
    act(() => dropFiles(["/home/me/a.txt", "C:\\data\\b.txt", "/home/me/c.txt"]));
    await flush();
    expect(callsOf("sftp_upload")).toEqual([
      { tabId: TAB, localPath: "/home/me/a.txt", remotePath: "/var/a.txt" },
      { tabId: TAB, localPath: "C:\\data\\b.txt", remotePath: "/var/b.txt" },
    ]);
    expect(listed().at(-1)).toBe("/var");
    expect(toastText()).toBeNull();
  });

  it("uploads every dropped file into the folder shown at the drop, wherever the user goes meanwhile", async () => {
    const first = deferred<string>();
    commands.set("sftp_upload", ({ localPath }) => (localPath === "/home/me/x.txt" ? first.promise : "t"));
    await openPanel();
    fireEvent.doubleClick(row("/var"));
    await flush();
    act(() => dropFiles(["/home/me/x.txt", "/home/me/y.txt"]));
    await flush();
    // The file waiting its turn is at stake for the window's close as much as the one going.
    expect(currentStakes()).toEqual(["The upload of y.txt (queued)", "The upload of x.txt"]);
    fireEvent.doubleClick(row("/var/log"));
    await flush();
    first.resolve("t");
    await flush();
    expect(currentStakes()).toEqual([]);
    expect(callsOf("sftp_upload").map((a) => a.remotePath)).toEqual(["/var/x.txt", "/var/y.txt"]);
    // The user is in /var/log now: the end of the upload does not take them back.
    expect(listed()).toEqual(["/", "/var", "/var/log"]);
    expect(names()).toEqual(["/var/log/syslog"]);
  });

  it("asks before an upload or paste replaces a name: Cancel writes nothing, Replace goes on", async () => {
    const question = () => screen.queryByRole("alertdialog");
    await openPanel();
    fireEvent.doubleClick(row("/srv"));
    await flush();
    const drop = ["/home/me/a.txt", "/home/me/new.txt", "C:\\me\\c.txt"];
    act(() => dropFiles(drop));
    await flush();
    expect(question()!.textContent).toContain('"a.txt" already exists in /srv. Replace it?');
    expect(within(question()!).getByLabelText(/Apply to all \(1 more name exists there\)/)).toBeTruthy();
    fireEvent.click(within(question()!).getByText("Cancel"));
    await flush();
    expect(question()).toBeNull();
    expect(callsOf("sftp_upload")).toEqual([]);
    expect(toastText()).toBe("Upload cancelled. Not uploaded: a.txt, new.txt, c.txt");

    // Replace answers for this name; the next one is asked in turn, unless applied to all.
    act(() => dropFiles(drop));
    await flush();
    fireEvent.click(within(question()!).getByText("Replace"));
    await flush();
    expect(question()!.textContent).toContain('"c.txt" already exists');
    expect(within(question()!).queryByLabelText(/Apply to all/)).toBeNull();
    fireEvent.keyDown(document, { key: "Escape" });
    await flush();
    expect(callsOf("sftp_upload")).toEqual([]);
    act(() => dropFiles(drop));
    await flush();
    fireEvent.click(within(question()!).getByLabelText(/Apply to all/));
    fireEvent.click(within(question()!).getByText("Replace"));
    await flush();
    expect(question()).toBeNull();
    expect(callsOf("sftp_upload").map((a) => a.remotePath)).toEqual(["/srv/a.txt", "/srv/new.txt", "/srv/c.txt"]);

    // A paste asks the same; a copy into its own folder is not a replacement.
    tree["/"] = [...tree["/"], file("/b.txt")];
    fireEvent.click(row("/srv/b.txt"));
    fireEvent.click(row("/srv/c.txt"), { ctrlKey: true });
    fireEvent.keyDown(listArea(), { key: "c", ctrlKey: true });
    fireEvent.keyDown(listArea(), { key: "v", ctrlKey: true });
    await flush();
    expect(question()).toBeNull();
    expect(callsOf("sftp_copy")).toHaveLength(2);
    fireEvent.click(screen.getByTitle("Go to root"));
    await flush();
    fireEvent.keyDown(listArea(), { key: "v", ctrlKey: true });
    await flush();
    expect(question()!.textContent).toContain('"b.txt" already exists in /. Replace it?');
    fireEvent.click(within(question()!).getByText("Cancel"));
    await flush();
    expect(callsOf("sftp_copy")).toHaveLength(2);
    fireEvent.keyDown(listArea(), { key: "v", ctrlKey: true });
    await flush();
    fireEvent.click(within(question()!).getByText("Replace"));
    await flush();
    expect(callsOf("sftp_copy").slice(2)).toEqual([
      { tabId: TAB, sourcePath: "/srv/b.txt", destDir: "/" },
      { tabId: TAB, sourcePath: "/srv/c.txt", destDir: "/" },
    ]);
  });

  it("leaves folders out of a drop and says so; Skip leaves one name out and the others go on", async () => {
    const question = () => screen.queryByRole("alertdialog");
    commands.set("sftp_upload", () => "t");
    await openPanel();
    fireEvent.doubleClick(row("/srv"));
    await flush();
    // A folder alone uploads nothing and says why, instead of failing to read it.
    act(() => dropFiles(["/home/me/docs"], ["/home/me/docs"]));
    await flush();
    expect(callsOf("sftp_upload")).toEqual([]);
    expect(toastText()).toBe("Folders cannot be uploaded here: docs");

    const drop = ["/home/me/docs", "/home/me/a.txt", "/home/me/new.txt", "/home/me/b.txt", "/home/me/logs"];
    act(() => dropFiles(drop, ["/home/me/docs", "/home/me/logs"]));
    await flush();
    expect(question()!.textContent).toContain('"a.txt" already exists in /srv');
    fireEvent.click(within(question()!).getByText("Skip"));
    await flush();
    expect(question()!.textContent).toContain('"b.txt" already exists in /srv');
    fireEvent.click(within(question()!).getByText("Replace"));
    await flush();
    expect(callsOf("sftp_upload").map((a) => a.localPath)).toEqual(["/home/me/new.txt", "/home/me/b.txt"]);
    expect(toastText()).toBe("Folders cannot be uploaded here: docs, logs — Skipped, already there: a.txt");
    expect(listed().at(-1)).toBe("/srv");

    // Skip with "Apply to all" leaves out every name that exists.
    act(() => dropFiles(["/home/me/a.txt", "/home/me/c.txt", "/home/me/z.txt"]));
    await flush();
    fireEvent.click(within(question()!).getByLabelText(/Apply to all/));
    fireEvent.click(within(question()!).getByText("Skip"));
    await flush();
    expect(
      callsOf("sftp_upload")
        .slice(2)
        .map((a) => a.localPath),
    ).toEqual(["/home/me/z.txt"]);
    expect(toastText()).toBe("Skipped, already there: a.txt, c.txt");
  });

  it("refuses a file over the download limit before the save picker opens", async () => {
    tree["/"] = [file("/disk.img", 10_000_000_000), file("/edge.iso", 524_288_001), file("/max.iso", 524_288_000)];
    platformMock.saveDialog.mockClear().mockImplementation(async () => null);
    await openPanel();
    fireEvent.doubleClick(row("/disk.img"));
    await flush();
    expect(toastText()).toBe("File exceeds the 500 MB download limit (9.3 GB)");
    fireEvent.click(row("/edge.iso"));
    fireEvent.click(within(row("/edge.iso")).getByTitle("Download"));
    await flush();
    expect(toastText()).toBe("File exceeds the 500 MB download limit (524,288,001 bytes)");
    expect(platformMock.saveDialog).not.toHaveBeenCalled();
    fireEvent.doubleClick(row("/max.iso"));
    await flush();
    expect(platformMock.saveDialog).toHaveBeenCalledTimes(1);
  });

  it("says Preparing ZIP… only for a folder, and Cancelling… the moment ✕ is pressed", async () => {
    tree["/"] = [dir("/logs"), file("/logs.bin")];
    platformMock.saveDialog.mockImplementation(async () => "/home/me/out");
    const downloads = new Map<string, ReturnType<typeof deferred<string>>>();
    commands.set("sftp_download", ({ remotePath }) => {
      const d = deferred<string>();
      downloads.set(remotePath as string, d);
      return d.promise;
    });
    let cancelled = deferred<null>();
    commands.set("sftp_cancel_transfer", () => cancelled.promise);
    await openPanel();
    fireEvent.contextMenu(row("/logs"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Download" }));
    await flush();
    fireEvent.doubleClick(row("/logs.bin"));
    await flush();
    // Events name the entry, not the archive: the row learns the kind from the download started.
    act(() =>
      emit(`sftp-download-progress-${TAB}`, progress({ transfer_id: "f", file_name: "logs.bin", phase: "preparing" })),
    );
    act(() =>
      emit(`sftp-download-progress-${TAB}`, progress({ transfer_id: "d", file_name: "logs", phase: "preparing" })),
    );
    const label = (name: string) =>
      [...document.querySelectorAll(".sftp-transfer-row")]
        .find((r) => r.querySelector(".sftp-transfer-name")!.textContent === name)!
        .querySelector(".sftp-transfer-label")!.textContent;
    expect([label("logs"), label("logs.bin")]).toEqual(["Preparing ZIP…", "Preparing…"]);

    fireEvent.click(screen.getByLabelText("Cancel download of logs"));
    expect(label("logs")).toBe("Cancelling…");
    expect(screen.queryByLabelText("Cancel download of logs")).toBeNull();
    // A refused cancel gives the button back.
    cancelled.reject("no such transfer");
    await flush();
    expect(label("logs")).toBe("Preparing ZIP…");
    cancelled = deferred<null>();
    fireEvent.click(screen.getByLabelText("Cancel download of logs"));
    act(() =>
      emit(`sftp-download-progress-${TAB}`, progress({ transfer_id: "d", file_name: "logs", phase: "transferring" })),
    );
    expect(label("logs")).toBe("Cancelling…");
    act(() =>
      emit(`sftp-download-progress-${TAB}`, progress({ transfer_id: "d", file_name: "logs", status: "cancelled" })),
    );
    expect(label("logs")).toBe("Cancelled");
  });

  it("says why a window drop is not uploaded: before Files connects, while a dialog is open or an upload runs, anywhere but the list", async () => {
    const note = () => document.querySelector(".sftp-drop-note span, .page-drop-note span")?.textContent ?? null;
    // The page, not the panel, answers a drop while a dialog is open.
    render(
      <>
        <SftpPanel tabId={TAB} />
        <PageDrops />
      </>,
    );
    // On the panel before it is connected: the page says so.
    act(() => dropFiles(["/home/me/a.txt"]));
    expect(note()).toBe("Files is not connected: connect it, then drop the files again. Not uploaded: a.txt");
    fireEvent.click(within(document.querySelector(".page-drop-note") as HTMLElement).getByLabelText("Dismiss"));
    fireEvent.click(screen.getByText("Connect SFTP"));
    await flush();
    expect(note()).toBeNull();

    const modal = document.createElement("div");
    modal.setAttribute("aria-modal", "true");
    document.body.append(modal);
    const closeModal = openModalBox({ current: modal });
    act(() => dropFiles(["/home/me/a.txt", "/home/me/b.txt"]));
    expect(note()).toBe("A dialog is open: close it, then drop the files again. Not uploaded: a.txt, b.txt");
    expect(document.querySelectorAll(".sftp-drop-note, .page-drop-note")).toHaveLength(1);
    closeModal();
    modal.remove();
    fireEvent.click(within(document.querySelector(".page-drop-note") as HTMLElement).getByLabelText("Dismiss"));
    // Anywhere but the list (the terminal, the tree) nothing goes up, and the page says where to drop.
    act(() => dropFiles(["/home/me/a.txt"], [], document.body));
    await flush();
    expect(callsOf("sftp_upload")).toEqual([]);
    expect(note()).toBe("Only the Files list takes dropped files: drop them there to upload them. Not uploaded: a.txt");
    fireEvent.click(within(document.querySelector(".page-drop-note") as HTMLElement).getByLabelText("Dismiss"));

    const upload = { transfer_id: "u1", direction: "upload" as const, file_name: "x.txt" };
    act(() => emit(`sftp-upload-progress-${TAB}`, progress(upload)));
    act(() => dropFiles(["/home/me/a.txt"]));
    expect(note()).toBe("An upload is running: drop the files again once it has finished. Not uploaded: a.txt");
    act(() => emit(`sftp-upload-progress-${TAB}`, progress({ ...upload, status: "done" })));
    act(() => dropFiles(["/home/me/a.txt"]));
    await flush();
    expect(callsOf("sftp_upload")).toHaveLength(1);
    // Taken now: the earlier refusal no longer stands.
    expect(note()).toBeNull();
  });

  it("refuses a drop while an earlier drop's files go up, before and between their progress rows too", async () => {
    const note = () => document.querySelector(".sftp-drop-note span")?.textContent ?? null;
    const uploadButton = () => screen.getByTitle("Upload file") as HTMLButtonElement;
    const first = deferred<string>();
    commands.set("sftp_upload", () => first.promise);
    await openPanel();
    act(() => dropFiles(["/home/me/x.txt", "/home/me/y.txt"]));
    await flush();
    // The back end has not registered the upload yet: no row says it runs.
    expect(uploadButton().disabled).toBe(true);
    act(() => dropFiles(["/home/me/z.txt"]));
    expect(note()).toBe("An upload is running: drop the files again once it has finished. Not uploaded: z.txt");
    first.resolve("t");
    await flush();
    expect(uploadButton().disabled).toBe(false);
    act(() => dropFiles(["/home/me/z.txt"]));
    await flush();
    expect(note()).toBeNull();
    expect(callsOf("sftp_upload").map((a) => a.localPath)).toEqual([
      "/home/me/x.txt",
      "/home/me/y.txt",
      "/home/me/z.txt",
    ]);
  });

  it.each([
    { how: "the upload under way fails with the lost connection", lostAt: 1, notUploaded: "b.bin, c.bin, d.bin" },
    { how: "the connection drops between two uploads", lostAt: 2, notUploaded: "c.bin, d.bin" },
  ])("names the dropped files not uploaded when $how, until dismissed", async ({ lostAt, notUploaded }) => {
    const lost = () => document.querySelector(".sftp-lost-uploads span")?.textContent ?? null;
    let calls = 0;
    commands.set("sftp_upload", () => {
      calls++;
      if (calls === 2 && lostAt === 1) throw "SFTP_CONNECTION_LOST: channel closed";
      if (calls === 2) act(() => dispatchPageEvent("keldarion:sftp-disconnected", { tabId: TAB }));
      return "t";
    });
    await openPanel();
    act(() => dropFiles(["/home/me/a.bin", "/home/me/b.bin", "/home/me/c.bin", "/home/me/d.bin"]));
    await flush();
    await flush();
    expect(document.querySelector(".sftp-panel")!.getAttribute("data-sftp-state")).toBe("disconnected");
    expect(callsOf("sftp_upload")).toHaveLength(2);
    expect(lost()).toBe(`The SFTP connection was lost. Not uploaded: ${notUploaded}`);
    fireEvent.click(within(document.querySelector(".sftp-lost-uploads") as HTMLElement).getByLabelText("Dismiss"));
    expect(lost()).toBeNull();
  });

  it("uploads the first of two dropped files with one name and says the other was left out", async () => {
    commands.set("sftp_upload", () => "t");
    await openPanel();
    act(() => dropFiles(["/tmp/a/same.txt", "/tmp/b/same.txt", "/tmp/c/other.txt", "/tmp/d/other.txt"]));
    await flush();
    expect(callsOf("sftp_upload").map((a) => [a.localPath, a.remotePath])).toEqual([
      ["/tmp/a/same.txt", "/same.txt"],
      ["/tmp/c/other.txt", "/other.txt"],
    ]);
    expect(toastText()).toBe("Left out, another dropped file has the same name: /tmp/b/same.txt, /tmp/d/other.txt");
  });

  it("uploads a picked Windows path under its file name and shows failures with the back end's text", async () => {
    platformMock.openDialog.mockImplementation(async () => "C:\\Users\\me\\report.pdf");
    commands.set("sftp_upload", () => {
      throw "write failed: quota";
    });
    await openPanel();
    fireEvent.click(screen.getByTitle("Upload file"));
    await flush();
    expect(callsOf("sftp_upload")).toEqual([
      { tabId: TAB, localPath: "C:\\Users\\me\\report.pdf", remotePath: "/report.pdf" },
    ]);
    expect(toastText()).toBe("Upload failed: write failed: quota");
  });

  it("holds a picked file at stake while the question about its name is open, as a dropped one", async () => {
    platformMock.openDialog.mockImplementation(async () => "/home/me/notes");
    const upload = deferred<string>();
    commands.set("sftp_upload", () => upload.promise);
    // Transfers earlier tests left running are at stake too.
    const stakes = () => currentStakes().filter((s) => s.includes("notes"));
    await openPanel();
    for (const answer of ["Cancel", "Replace"]) {
      fireEvent.click(screen.getByTitle("Upload file"));
      await flush();
      expect(stakes()).toEqual(["The upload of notes (queued)"]);
      fireEvent.click(within(screen.getByRole("alertdialog")).getByText(answer));
      await flush();
    }
    expect(stakes()).toEqual(["The upload of notes"]);
    upload.resolve("t");
    await flush();
    expect(stakes()).toEqual([]);
  });
});

describe("search and view", () => {
  it("Ctrl+F opens the search only in a displayed panel; the grid view is remembered", async () => {
    const { container } = await openPanel();
    fireEvent.click(screen.getByTitle("Grid view"));
    expect(localStorage.getItem("keldarion-sftp-view")).toBe("grid");
    expect(container.querySelector(".sftp-grid")).not.toBeNull();

    container.hidden = true;
    fireEvent.keyDown(document, { key: "f", ctrlKey: true });
    expect(screen.queryByPlaceholderText("Search files...", { hidden: true } as never)).toBeNull();
    container.hidden = false;
    fireEvent.keyDown(document, { key: "f", ctrlKey: true });
    fireEvent.change(screen.getByPlaceholderText("Search files..."), { target: { value: "ar" } });
    expect(screen.getByText("1 match")).toBeTruthy();
  });
});
