import { afterEach, describe, expect, it, vi } from "vitest";
import { openModalBox } from "../../lib/regions";
import { pageDropRefusal, windowDropFate, windowDropPlace } from "./dropGuard";

// A tab's Files list with a folder row and a file row, a closed Files panel, and a terminal.
const PAGE = `
  <div data-files-tab="t1"><div data-takes-file-drops id="list">
    <div data-path="/srv/logs" data-folder-row="true"><span id="folder-name">logs</span></div>
    <div data-path="/srv/a.txt" id="file-row"></div>
  </div><button id="nav">Back</button></div>
  <div data-files-tab="t2"><button id="connect">Connect SFTP</button></div>
  <div class="terminal-view" id="terminal"></div>`;

describe("window drops", () => {
  afterEach(() => {
    document.body.innerHTML = "";
    vi.restoreAllMocks();
  });

  // jsdom lays nothing out: the point names the element under it.
  const dropOn = (id: string | null) => {
    document.elementFromPoint = vi.fn(() => (id === null ? null : document.getElementById(id)));
    return windowDropPlace({ x: 1, y: 1 });
  };

  it("are a Files list's only where they were let go on it, into the folder row under the point", () => {
    document.body.innerHTML = PAGE;
    expect(
      ["list", "folder-name", "file-row", "nav", "connect", "terminal", null].map((id) => [id, dropOn(id)]),
    ).toEqual([
      ["list", { kind: "files", tabId: "t1", folder: null }],
      ["folder-name", { kind: "files", tabId: "t1", folder: "/srv/logs" }],
      ["file-row", { kind: "files", tabId: "t1", folder: null }],
      ["nav", { kind: "files-closed", tabId: "t1" }],
      ["connect", { kind: "files-closed", tabId: "t2" }],
      ["terminal", { kind: "elsewhere" }],
      [null, { kind: "elsewhere" }],
    ]);
    // A drop whose point the window did not say goes nowhere.
    expect(windowDropPlace(null)).toEqual({ kind: "elsewhere" });
  });

  it("anywhere but a list or a dialog's own zone are refused with where to drop them", () => {
    document.body.innerHTML = PAGE;
    const paths = ["/home/u/id_key", "C:\\x\\b.txt"];
    expect(pageDropRefusal(paths, dropOn("terminal"))).toBe(
      "Only the Files list takes dropped files: drop them there to upload them. Not uploaded: id_key, b.txt",
    );
    expect(pageDropRefusal(paths, dropOn("connect"))).toBe(
      "Files is not connected: connect it, then drop the files again. Not uploaded: id_key, b.txt",
    );
    expect(pageDropRefusal(paths, dropOn("list"))).toBeNull();
    expect(pageDropRefusal([], dropOn("terminal"))).toBeNull();
  });

  it("are the page's to refuse while a displayed modal dialog is open, unless it has a drop zone of its own", () => {
    document.body.innerHTML = `${PAGE}<div hidden><div id="h" role="dialog" aria-modal="true"></div></div>`;
    const closeHidden = openModalBox({ current: document.getElementById("h") });
    expect(dropOn("list").kind).toBe("files");
    document.body.insertAdjacentHTML("beforeend", `<div id="d" role="dialog" aria-modal="true">Settings</div>`);
    const close = openModalBox({ current: document.getElementById("d") });
    const place = dropOn("list");
    expect(place).toEqual({ kind: "dialog" });
    expect(pageDropRefusal(["/tmp/a.txt"], place)).toBe(
      "A dialog is open: close it, then drop the files again. Not uploaded: a.txt",
    );
    document.getElementById("d")!.innerHTML = `<div data-takes-file-drops>Drop a file</div>`;
    expect(pageDropRefusal(["/tmp/a.txt"], place)).toBeNull();
    close();
    closeHidden();
  });

  it("on a list upload while the browser is usable, else say why not", () => {
    expect(windowDropFate({ usable: true, uploading: false })).toBe("upload");
    expect(windowDropFate({ usable: false, uploading: false })).toBe("not-connected");
    expect(windowDropFate({ usable: true, uploading: true })).toBe("upload-running");
  });
});
