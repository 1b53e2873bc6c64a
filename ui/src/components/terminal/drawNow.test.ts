import { Terminal } from "@xterm/xterm";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { drawNow } from "./drawNow";

const rowsText = (host: HTMLElement) => host.querySelector(".xterm-rows")?.textContent ?? "";

describe("drawNow", () => {
  let term: Terminal | null = null;
  beforeEach(() => {
    // jsdom has no media queries; the emulator asks one for the pixel ratio.
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    vi.stubGlobal("matchMedia", () => ({
      matches: false,
      addListener() {},
      removeListener() {},
      addEventListener() {},
      removeEventListener() {},
    }));
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    term?.dispose();
    term = null;
    document.body.innerHTML = "";
  });

  function open() {
    const host = document.createElement("div");
    document.body.append(host);
    term = new Terminal({ cols: 40, rows: 5 });
    term.open(host);
    return { term, host };
  }

  const written = (t: Terminal, text: string) => new Promise<void>((resolve) => t.write(text, resolve));

  it("draws parsed output before the frame, and the frame then has nothing left to draw", async () => {
    const { term, host } = open();
    // A real emulator of the version in use: this fails if its frame scheduler moved.
    await written(term, "qz");
    expect(rowsText(host)).not.toContain("qz");
    expect(drawNow(term)).toBe(true);
    expect(rowsText(host)).toContain("qz");
    expect(drawNow(term)).toBe(false);
  });

  it("does nothing for a terminal that was never opened", () => {
    term = new Terminal({ cols: 40, rows: 5 });
    term.write("qz");
    expect(drawNow(term)).toBe(false);
  });
});
