import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import { resetSftpGuard } from "./sftpGuard";
import type { SftpEntry } from "../../lib/types";
import { useTabStore, type TabStatus } from "../../stores/tabStore";
import { commands, emit, listenerCount, resetShell } from "../../test/fakeShell";
import { deferred } from "../../test/fixtures";
import { FilesController } from "./filesController";

const TAB = "t1";
const PROGRESS = `sftp-download-progress-${TAB}`;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function setTab(status: TabStatus) {
  useTabStore.setState({
    tabs: [{ id: TAB, session_id: "s", session_name: "S", status, host: "h", username: "u" }],
    activeTabId: TAB,
  });
}

const folder = (path: string): SftpEntry[] => [
  { name: "f", path: `${path}/f`, is_dir: false, size: 1, modified: null, permissions: null },
];

let ctl: FilesController;
let detach: () => void;
// Listings answer when the test says so, by path.
let pending: Map<string, ReturnType<typeof deferred<SftpEntry[]>>>;

async function openAt(path: string) {
  const first = deferred<SftpEntry[]>();
  pending.set("/", first);
  void ctl.open();
  await settle();
  first.resolve(folder(""));
  await settle();
  ctl.goTo(path);
  pending.get(path)!.resolve(folder(path));
  await settle();
}

beforeEach(() => {
  resetShell();
  resetSftpGuard();
  setTab("connected");
  pending = new Map();
  commands.set("sftp_open", () => "sess-1");
  commands.set("sftp_list_dir", ({ path }) => {
    const d = pending.get(path as string) ?? deferred<SftpEntry[]>();
    pending.set(path as string, d);
    return d.promise;
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
  ctl = new FilesController(TAB);
  detach = ctl.attach();
});

afterEach(() => detach());

describe("FilesController", () => {
  it("keeps the newest listing: an older answer arriving later, or one after the tab dropped, changes nothing", async () => {
    await openAt("/a");
    ctl.goTo("/b");
    ctl.goTo("/c");
    await settle();
    pending.get("/c")!.resolve(folder("/c"));
    await settle();
    pending.get("/b")!.resolve(folder("/b"));
    await settle();
    expect(ctl.getSnapshot()).toMatchObject({ currentPath: "/c", history: ["/", "/a"], loading: false });
    expect(ctl.getSnapshot().entries).toEqual(folder("/c"));

    ctl.goTo("/d");
    await settle();
    setTab("disconnected");
    pending.get("/d")!.resolve(folder("/d"));
    await settle();
    expect(ctl.getSnapshot()).toMatchObject({ conn: "disconnected", currentPath: "/c", loading: false });
  });

  it("hands out one snapshot until something changes, and listens once across a detach, an attach and a reconnect", async () => {
    const before = ctl.getSnapshot();
    expect(ctl.getSnapshot()).toBe(before);
    await openAt("/a");
    expect(listenerCount(PROGRESS)).toBe(1);

    // A view that goes and comes back (StrictMode does so at once) must not double the listeners.
    detach();
    await settle();
    expect(listenerCount(PROGRESS)).toBe(0);
    detach = ctl.attach();
    await settle();
    expect(listenerCount(PROGRESS)).toBe(1);

    const seen = ctl.getSnapshot();
    const heard = vi.fn();
    const unsubscribe = ctl.subscribe(heard);
    emit(PROGRESS, {
      tab_id: TAB,
      session_id: "sess-1",
      transfer_id: "x",
      direction: "download",
      file_name: "f",
      bytes_sent: 1,
      total_bytes: 2,
      status: "progress",
    });
    unsubscribe();
    // Detaching dropped the session: events of the old one are not shown.
    expect(heard).not.toHaveBeenCalled();
    expect(ctl.getSnapshot()).toBe(seen);

    // A reconnect opens the browser again under the same listeners.
    setTab("disconnected");
    setTab("connected");
    await settle();
    expect(ctl.getSnapshot().conn).toBe("ready");
    expect(listenerCount(PROGRESS)).toBe(1);

    ctl.close();
    expect(listenerCount(PROGRESS)).toBe(0);
    expect(ctl.getSnapshot()).not.toBe(seen);
  });
});

describe("the delete question has the keys", () => {
  it.each([
    // Enter never deletes: only the question's own Delete button does.
    ["Enter", "leaves the question open", ["pending"]],
    ["Escape", "withdraws it", []],
  ])("%s %s; other keys leave the list alone", async (answer, _what, left) => {
    const calls: string[] = [];
    commands.set("sftp_delete", ({ path }) => {
      calls.push(path as string);
      return null;
    });
    await openAt("/a");
    ctl.listing.click(folder("/a")[0], { toggle: false, range: false });
    expect(ctl.listKey({ key: "Delete", mod: false, alt: false })).toBe(true);
    expect(ctl.getSnapshot().pendingDelete).toEqual(folder("/a"));

    // Enter behind the question would open the file; arrows and letters would move the selection.
    for (const key of ["ArrowUp", "g"]) expect(ctl.listKey({ key, mod: false, alt: false })).toBe(false);
    expect(ctl.getSnapshot()).toMatchObject({ editingFile: null, selection: ["/a/f"] });

    expect(ctl.listKey({ key: answer, mod: false, alt: false })).toBe(true);
    await settle();
    expect(ctl.getSnapshot().editingFile).toBeNull();
    expect(ctl.getSnapshot().pendingDelete === null ? [] : ["pending"]).toEqual(left);
    expect(calls).toEqual([]);
  });
});
