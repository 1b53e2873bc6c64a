import { describe, expect, it } from "vitest";
import { drawnRows, gridColumns, windowRange } from "./windowedRows";

describe("drawn rows", () => {
  it.each([
    // count, per row, row height, top, height -> start, end, padding above, padding below
    [10, 1, 40, 0, 800, { start: 0, end: 10, padTop: 0, padBottom: 0 }],
    [10000, 1, 40, 0, 400, { start: 0, end: 18, padTop: 0, padBottom: 9982 * 40 }],
    [10000, 1, 40, 40000, 400, { start: 992, end: 1018, padTop: 992 * 40, padBottom: 8982 * 40 }],
    [10000, 1, 40, 399600, 400, { start: 9982, end: 10000, padTop: 9982 * 40, padBottom: 0 }],
    [1000, 4, 90, 9000, 450, { start: 368, end: 452, padTop: 92 * 90, padBottom: 137 * 90 }],
    [0, 1, 40, 500, 400, { start: 0, end: 0, padTop: 0, padBottom: 0 }],
    [100, 1, 40, 40000, 400, { start: 82, end: 100, padTop: 82 * 40, padBottom: 0 }],
  ])("%d items, %d a row of %dpx, at %d in %dpx", (count, perRow, rowHeight, top, height, expected) => {
    expect(windowRange(count, perRow, rowHeight, top, height)).toEqual(expected);
  });

  const shown = Array.from({ length: 10 }, (_, i) => 50 + i);
  it.each([
    // kept index -> rows drawn and blank heights (in rows) between them, for rows 50 to 59 in view
    [-1, ["gap 50", ...shown, "gap 40"]],
    [55, ["gap 50", ...shown, "gap 40"]],
    [3, ["gap 3", 3, "gap 46", ...shown, "gap 40"]],
    [0, [0, "gap 49", ...shown, "gap 40"]],
    [99, ["gap 50", ...shown, "gap 39", 99]],
  ])("keeps row %d drawn wherever it is", (kept, expected) => {
    const win = { start: 50, end: 60, padTop: 50, padBottom: 40 };
    expect(drawnRows(100, win, 1, kept).map((d) => ("gap" in d ? `gap ${d.gap}` : d.index))).toEqual(expected);
  });

  it("keeps a column in a narrow or unmeasured grid", () => {
    expect([gridColumns(-16), gridColumns(95), gridColumns(400)]).toEqual([1, 1, 4]);
  });
});
