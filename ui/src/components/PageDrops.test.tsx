import { afterEach, describe, expect, it, vi } from "vitest";
import { guardPageDrops } from "./PageDrops";

// jsdom has no DragEvent: the guard needs only the event's type, target and default.
const drag = (target: Element, type: string) => {
  const e = new Event(type, { bubbles: true, cancelable: true });
  target.dispatchEvent(e);
  return e;
};

describe("drops from outside the page", () => {
  const stop = guardPageDrops(window);
  afterEach(() => {
    document.body.innerHTML = "";
  });

  it("reach only a place that takes files; a field, the editor or a dialog never sees them", () => {
    document.body.innerHTML = `<div role="dialog" aria-modal="true"><input id="host"></div>
      <div class="monaco-editor"><textarea id="code"></textarea></div>
      <div data-takes-file-drops><div id="list"></div></div>`;
    for (const id of ["host", "code", "list"]) {
      const el = document.getElementById(id)!;
      const seen = vi.fn();
      el.addEventListener("drop", seen);
      el.addEventListener("dragover", seen);
      const over = drag(el, "dragover");
      const drop = drag(el, "drop");
      const takes = id === "list";
      // Refused places have the default (inserting the file's name) taken from them.
      expect([over.defaultPrevented, drop.defaultPrevented, seen.mock.calls.length]).toEqual(
        takes ? [false, false, 2] : [true, true, 0],
      );
    }
  });

  it("leave the page's own drags (a session row moved) alone", () => {
    document.body.innerHTML = `<div id="row" draggable="true"></div><div id="folder"></div>`;
    const folder = document.getElementById("folder")!;
    const seen = vi.fn();
    folder.addEventListener("drop", seen);
    drag(document.getElementById("row")!, "dragstart");
    drag(folder, "dragover");
    drag(folder, "drop");
    drag(document.getElementById("row")!, "dragend");
    expect(seen).toHaveBeenCalledTimes(1);
    // The next drag from outside is kept away again.
    drag(folder, "drop");
    expect(seen).toHaveBeenCalledTimes(1);
    stop();
  });
});
