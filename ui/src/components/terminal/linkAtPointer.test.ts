import { Terminal } from "@xterm/xterm";
import { describe, expect, it } from "vitest";
import { cellAt, oscLinkAt, plainLinkAt } from "./linkAtPointer";

// The real emulator: what these read is its buffer, not a stand-in's.
async function terminal(text: string, cols = 40): Promise<Terminal> {
  const term = new Terminal({ cols, rows: 5 });
  await feed(term, text);
  return term;
}
const feed = (term: Terminal, text: string) => new Promise<void>((done) => term.write(text, done));
const osc8 = (uri: string, label: string) => `\x1b]8;;${uri}\x1b\\${label}\x1b]8;;\x1b\\`;

describe("OSC 8 link under a cell", () => {
  it("reads the link that is in the cell now, not the one printed there before", async () => {
    const term = await terminal(`${osc8("https://bank.example/", "https://bank.example")}\r\n`);
    expect(oscLinkAt(term, { x: 3, y: 0 })).toBe("https://bank.example/");
    // Same row, same label, another target: what a click there must offer.
    await feed(term, `\x1b[H\x1b[2J${osc8("http://other.example/x", "https://bank.example")}\r\n`);
    expect(oscLinkAt(term, { x: 3, y: 0 })).toBe("http://other.example/x");
    await feed(term, "\x1b[H\x1b[2Jplain text\r\n");
    expect(oscLinkAt(term, { x: 3, y: 0 })).toBeNull();
  });

  it("tells two links on one row apart and finds none beside them", async () => {
    const term = await terminal(`${osc8("http://a.example/", "aaaa")} ${osc8("http://b.example/", "bbbb")}`);
    expect([0, 3, 4, 5, 8, 12].map((x) => oscLinkAt(term, { x, y: 0 }))).toEqual([
      "http://a.example/",
      "http://a.example/",
      null,
      "http://b.example/",
      "http://b.example/",
      null,
    ]);
  });
});

describe("plain link under a cell", () => {
  it.each([
    ["on the address", "see https://a.example/p ok", { x: 8, y: 0 }, "https://a.example/p"],
    ["beside it", "see https://a.example/p ok", { x: 1, y: 0 }, null],
    ["after trailing punctuation", "go to https://a.example/p.", { x: 25, y: 0 }, null],
    ["after wide characters", "日本 https://a.example/", { x: 6, y: 0 }, "https://a.example/"],
    [
      "on a wrapped row",
      `${"x".repeat(30)} https://a.example/long/path`,
      { x: 3, y: 1 },
      "https://a.example/long/path",
    ],
  ])("%s", async (_name, text, cell, expected) => {
    const term = await terminal(text);
    expect(plainLinkAt(term, cell)).toBe(expected);
  });

  it("reads the address printed over an older one", async () => {
    const term = await terminal("https://old.example/\r\n");
    await feed(term, "\x1b[Hhttps://new.example/\r\n");
    expect(plainLinkAt(term, { x: 10, y: 0 })).toBe("https://new.example/");
  });
});

describe("cell at a point of the screen", () => {
  const screen = { left: 10, top: 20, width: 400, height: 100 };
  it.each([
    [10, 20, { x: 0, y: 0 }],
    [409.9, 119.9, { x: 39, y: 4 }],
    [115, 45, { x: 10, y: 1 }],
    [9, 50, null],
    [410, 50, null],
    [50, 120, null],
  ])("(%d, %d) is %j", (clientX, clientY, expected) => {
    expect(cellAt(screen, 40, 5, clientX, clientY)).toEqual(expected);
  });

  it("finds nothing before the screen has a size", () => {
    expect(cellAt({ left: 0, top: 0, width: 0, height: 0 }, 40, 5, 0, 0)).toBeNull();
  });
});
