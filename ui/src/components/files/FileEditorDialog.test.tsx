import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);
vi.mock("./MonacoEditor", () => ({
  default: ({ value, language, onChange }: { value: string; language: string; onChange: (v: string) => void }) => (
    <textarea aria-label="Editor" data-language={language} value={value} onChange={(e) => onChange(e.target.value)} />
  ),
}));

import { currentStakes } from "../../lib/closeQuestion";
import { resetSftpGuard } from "./sftpGuard";
import type { SftpEntry } from "../../lib/types";
import { useTabStore } from "../../stores/tabStore";
import { callsOf, commands, resetShell } from "../../test/fakeShell";
import { deferred } from "../../test/fixtures";
import { FileEditorDialog } from "./FileEditorDialog";

const TAB = "t1";
const flush = () => act(async () => {});
const editor = () => screen.findByLabelText("Editor") as Promise<HTMLTextAreaElement>;
const type = (el: HTMLTextAreaElement, text: string) => fireEvent.change(el, { target: { value: text } });
// The back end's answers: a read with the version read, a write with the version written.
const read = (text: string, stamp = "v1") => ({ text, stamp });
const written = (stamp = "v2", entry: SftpEntry | null = null) => ({ stamp, entry });
const write = (content: string, expectedStamp: string | null = "v1") => ({
  tabId: TAB,
  path: expect.any(String),
  content,
  stamp: true,
  expectedStamp,
});
const ctrlS = (extra: Partial<KeyboardEventInit> = {}) =>
  fireEvent.keyDown(document, { key: "s", ctrlKey: true, ...extra });

beforeEach(() => {
  resetShell();
  resetSftpGuard();
  useTabStore.setState({
    tabs: [{ id: TAB, session_id: "s", session_name: "S", status: "connected", host: "h", username: "u" }],
    activeTabId: TAB,
  });
  commands.set("sftp_read_file", () => read("line\n"));
  commands.set("sftp_write_file", () => written());
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("FileEditorDialog", () => {
  it("holds its unsaved changes at stake for the window's close until they are saved or thrown away", async () => {
    const { unmount } = render(<FileEditorDialog tabId={TAB} filePath="/etc/hosts" onClose={() => {}} />);
    const box = await editor();
    expect(currentStakes()).toEqual([]);
    type(box, "changed");
    expect(currentStakes()).toEqual(["Unsaved changes to /etc/hosts (S)"]);
    ctrlS();
    await flush();
    expect(currentStakes()).toEqual([]);
    type(box, "changed again");
    expect(currentStakes()).toHaveLength(1);
    unmount();
    expect(currentStakes()).toEqual([]);
  });

  it("saves with Ctrl/Cmd+S only while displayed, and not with Ctrl+Shift+S", async () => {
    const onClose = vi.fn();
    const { container } = render(<FileEditorDialog tabId={TAB} filePath="/etc/app.json" onClose={onClose} />);
    const box = await editor();
    expect(box.dataset.language).toBe("json");
    type(box, "changed\n");
    expect(screen.getByText("*")).toBeTruthy();

    container.hidden = true; // another tab is shown; its terminal may be running nano
    ctrlS();
    ctrlS({ key: "S", shiftKey: true });
    container.hidden = false;
    ctrlS({ key: "S", shiftKey: true });
    await flush();
    expect(callsOf("sftp_write_file")).toEqual([]);

    ctrlS({ ctrlKey: false, metaKey: true });
    await flush();
    expect(callsOf("sftp_write_file")).toEqual([write("changed\n")]);
    expect(screen.queryByText("*")).toBeNull();
  });

  it("closes on Escape, asking first when there are changes; Escape the editor took is left alone", async () => {
    const onClose = vi.fn();
    const escape = () => fireEvent.keyDown(document, { key: "Escape" });
    const { container, unmount } = render(<FileEditorDialog tabId={TAB} filePath="/srv/a.txt" onClose={onClose} />);
    const box = await editor();
    type(box, "changed");
    container.hidden = true; // another tab's editor is not this Escape's business
    escape();
    container.hidden = false;
    // The editor's find box or suggestions closed on this one, and stopped it.
    box.addEventListener("keydown", (e) => e.stopPropagation(), { once: true });
    fireEvent.keyDown(box, { key: "Escape" });
    expect(screen.queryByText("This file has unsaved changes.")).toBeNull();

    // The editor marks every Escape handled, also those that close nothing of its own.
    box.addEventListener("keydown", (e) => e.preventDefault(), { once: true });
    fireEvent.keyDown(box, { key: "Escape" });
    expect(screen.getByText("This file has unsaved changes.")).toBeTruthy();
    escape();
    expect(screen.queryByText("This file has unsaved changes.")).toBeNull();

    escape();
    expect(screen.getByText("This file has unsaved changes.")).toBeTruthy();
    escape();
    expect(screen.queryByText("This file has unsaved changes.")).toBeNull();
    expect(box.value).toBe("changed");
    escape();
    fireEvent.click(screen.getByText("Don't Save"));
    expect(onClose).toHaveBeenCalledTimes(1);
    unmount();

    render(<FileEditorDialog tabId={TAB} filePath="/srv/b.txt" onClose={onClose} />);
    await editor();
    escape();
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("keeps the dirty mark when typing during a save; the prompt's Save then stays open", async () => {
    const first = deferred<ReturnType<typeof written>>();
    commands.set("sftp_write_file", () => first.promise);
    const onClose = vi.fn();
    render(<FileEditorDialog tabId={TAB} filePath="/srv/notes" onClose={onClose} />);
    const box = await editor();
    type(box, "one");
    fireEvent.click(screen.getByText("Save"));
    expect(screen.getByText("Saving...")).toBeTruthy();
    type(box, "one two");
    await act(async () => first.resolve(written()));
    expect(screen.getByText("*")).toBeTruthy();

    fireEvent.click(screen.getByLabelText("Close"));
    expect(screen.getByText("This file has unsaved changes.")).toBeTruthy();
    const second = deferred<ReturnType<typeof written>>();
    commands.set("sftp_write_file", () => second.promise);
    fireEvent.click(within(screen.getByRole("alert")).getByText("Save"));
    type(box, "one two three");
    await act(async () => second.resolve(written("v3")));
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.click(screen.getByLabelText("Close"));
    fireEvent.click(screen.getByText("Don't Save"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("shows a failed read with Retry, and a failed save with its text while keeping the edits", async () => {
    commands.set("sftp_read_file", () => {
      throw "File too large (3.0 MiB); the editor opens files up to 2 MiB";
    });
    render(<FileEditorDialog tabId={TAB} filePath="/var/log/big.log" onClose={() => {}} />);
    await flush();
    expect(screen.getByText("Error")).toBeTruthy();
    expect(screen.getByText("File too large (3.0 MiB); the editor opens files up to 2 MiB")).toBeTruthy();

    commands.set("sftp_read_file", () => read("ok"));
    fireEvent.click(screen.getByText("Retry"));
    const box = await editor();
    expect(callsOf("sftp_read_file")).toHaveLength(2);

    commands.set("sftp_write_file", () => {
      throw "Permission denied";
    });
    type(box, "ok!");
    ctrlS();
    await flush();
    expect(screen.getByText("Failed to save: Permission denied")).toBeTruthy();
    expect(box.value).toBe("ok!");
    expect(screen.getByText("*")).toBeTruthy();
  });

  it("keeps edits while disconnected, refuses saving, and does not read again on reconnect", async () => {
    const props = { tabId: TAB, filePath: "/srv/run.sh", onClose: () => {} };
    const { rerender } = render(<FileEditorDialog {...props} connected />);
    type(await editor(), "edited");
    rerender(<FileEditorDialog {...props} connected={false} />);
    expect(screen.getByText(/SFTP disconnected\. Your edits are preserved/)).toBeTruthy();
    expect((screen.getByText("Save") as HTMLButtonElement).disabled).toBe(true);
    ctrlS();
    await flush();
    expect(callsOf("sftp_write_file")).toEqual([]);

    rerender(<FileEditorDialog {...props} connected />);
    await flush();
    expect((await editor()).value).toBe("edited");
    expect(callsOf("sftp_read_file")).toHaveLength(1);
    ctrlS();
    await flush();
    expect(callsOf("sftp_write_file")).toEqual([write("edited")]);
  });

  it("asks before a save overwrites a copy changed on the server since it was read", async () => {
    // The back end's side: the version on the server, and whether a write names it.
    let onServer = 1;
    const entry = (n: number): SftpEntry => ({
      name: "a.txt",
      path: "/srv/a.txt",
      is_dir: false,
      size: n,
      modified: String(1700000000 + n),
      permissions: "rw-r--r--",
    });
    commands.set("sftp_read_file", () => read("base", `v${onServer}`));
    commands.set("sftp_write_file", ({ expectedStamp }) => {
      if (expectedStamp !== null && expectedStamp !== `v${onServer}`)
        throw "SFTP_CONFLICT: The file changed on the server since it was read";
      onServer += 1;
      return written(`v${onServer}`, entry(onServer));
    });
    const onSaved = vi.fn();
    const onClose = vi.fn();
    render(<FileEditorDialog tabId={TAB} filePath="/srv/a.txt" onClose={onClose} onSaved={onSaved} />);
    const box = await editor();
    const conflict = "a.txt changed on the server since you opened it";

    // Our own saves move the remembered version along; no folder is listed for it.
    for (const text of ["mine", "mine again"]) {
      type(box, text);
      ctrlS();
      await flush();
    }
    expect(callsOf("sftp_write_file").map((a) => [a.content, a.expectedStamp])).toEqual([
      ["mine", "v1"],
      ["mine again", "v2"],
    ]);
    expect(screen.queryByText(conflict)).toBeNull();
    expect(onSaved).toHaveBeenLastCalledWith(entry(3));
    expect(callsOf("sftp_list_dir")).toEqual([]);

    // Someone else writes; then the close prompt's Save is refused by the back end.
    onServer += 1;
    type(box, "mine, third");
    fireEvent.click(screen.getByLabelText("Close"));
    fireEvent.click(within(screen.getByRole("alert")).getByText("Save"));
    await flush();
    expect(screen.getByText(conflict)).toBeTruthy();
    expect(screen.queryByText(/Failed to save/)).toBeNull();
    fireEvent.click(within(screen.getByRole("alert")).getByText("Cancel"));
    expect(screen.queryByText(conflict)).toBeNull();
    expect(screen.getByText("*")).toBeTruthy();

    // Asked again; Overwrite writes whatever is there and closes as the prompt asked.
    fireEvent.click(screen.getByLabelText("Close"));
    fireEvent.click(within(screen.getByRole("alert")).getByText("Save"));
    await flush();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(within(screen.getByRole("alert")).getByText("Overwrite"));
    await flush();
    expect(callsOf("sftp_write_file").at(-1)).toEqual(write("mine, third", null));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closes on a press that starts on the backdrop, not on one that starts inside", async () => {
    const onClose = vi.fn();
    render(<FileEditorDialog tabId={TAB} filePath="/srv/a.txt" onClose={onClose} />);
    await editor();
    fireEvent.mouseDown(screen.getByRole("dialog"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByRole("dialog").parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
