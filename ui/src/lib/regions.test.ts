import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nextRegion, onRegionKey, openModalBox, type Region } from "./regions";

describe("nextRegion", () => {
  const all: Region[] = ["sidebar", "tabs", "terminal", "panel"];
  it.each([
    [all, "terminal", false, "panel"],
    [all, "panel", false, "sidebar"],
    [all, "sidebar", true, "panel"],
    [all, "tabs", true, "sidebar"],
    [all, null, false, "sidebar"],
    [all, null, true, "panel"],
    // No tab open: the strip, the terminal and the panel are not there.
    [["sidebar"], "sidebar", false, "sidebar"],
    [["sidebar", "panel"], "sidebar", false, "panel"],
    [[], null, false, null],
  ] as Array<[Region[], Region | null, boolean, Region | null]>)(
    "from %j at %s (back %s): %s",
    (shown, at, back, next) => {
      expect(nextRegion(shown, at, back)).toBe(next);
    },
  );
});

describe("F6 in the window", () => {
  let terminalInput: HTMLTextAreaElement;
  const stopTerminal = () => window.removeEventListener("keldarion:focus-terminal", onFocusTerminal);
  function onFocusTerminal(e: Event) {
    const ask = (e as CustomEvent<{ now?: boolean; taken?: boolean }>).detail;
    ask.taken = true;
    terminalInput.focus();
  }

  beforeEach(() => {
    document.body.innerHTML = `
      <aside data-region="sidebar"><input aria-label="search"><div data-region-entry tabindex="-1">
        <div tabindex="0" id="row-a"></div><div tabindex="0" id="row-b"></div></div></aside>
      <div data-region="tabs"><div tabindex="0" id="tab-1"></div><div tabindex="0" id="tab-2" data-region-entry></div></div>
      <div data-region="terminal"><textarea id="term"></textarea></div>
      <aside data-region="panel"><button id="files" data-region-entry>Files</button></aside>`;
    terminalInput = document.getElementById("term") as HTMLTextAreaElement;
    window.addEventListener("keldarion:focus-terminal", onFocusTerminal);
    // Laid out: every region has room (jsdom lays nothing out).
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ width: 100 } as DOMRect);
  });
  afterEach(() => {
    stopTerminal();
    vi.restoreAllMocks();
    document.body.innerHTML = "";
  });

  const press = (shiftKey = false) => {
    const e = new KeyboardEvent("keydown", { key: "F6", shiftKey, bubbles: true, cancelable: true });
    document.activeElement!.dispatchEvent(e);
    onRegionKey(e);
    return e;
  };
  const at = () => document.activeElement?.id;

  it("goes round the regions, landing on each one's entry, and back with Shift", () => {
    document.getElementById("row-b")!.focus();
    const visits = [1, 2, 3, 4].map(() => (press(), at()));
    expect(visits).toEqual(["tab-2", "term", "files", "row-a"]);
    const back = [1, 2].map(() => (press(true), at()));
    expect(back).toEqual(["files", "term"]);
  });

  it("passes over a collapsed panel and one with nothing to take the keyboard", () => {
    document.querySelector('[data-region="tabs"]')!.innerHTML = "";
    const panel = document.querySelector('[data-region="panel"]') as HTMLElement;
    panel.getBoundingClientRect = () => ({ width: 0 }) as DOMRect;
    document.getElementById("row-a")!.focus();
    press();
    expect(at()).toBe("term");
    press();
    expect(at()).toBe("row-a");
  });

  it("leaves the key alone while a dialog has the keyboard", () => {
    document.body.insertAdjacentHTML("beforeend", '<div aria-modal="true"><button id="ok">OK</button></div>');
    const close = openModalBox({ current: document.querySelector('[aria-modal="true"]') });
    document.getElementById("ok")!.focus();
    expect(press().defaultPrevented).toBe(false);
    expect(at()).toBe("ok");
    close();
  });
});
