import { describe, expect, it } from "vitest";
import { placeWithin } from "./contextMenu";

describe("placeWithin", () => {
  // A menu of 200 × 300 in a window of 1000 × 700.
  it.each([
    ["fits where opened", 100, 100, { left: 100, top: 100 }],
    ["too low: opens upwards from the point", 100, 650, { left: 100, top: 350 }],
    ["too far right: opens leftwards from the point", 900, 100, { left: 700, top: 100 }],
    ["both: up and left", 950, 690, { left: 750, top: 390 }],
  ])("%s", (_name, x, y, want) => {
    expect(placeWithin(x, y, 200, 300, 1000, 700)).toEqual(want);
  });

  it("a menu taller than the window starts at its top", () => {
    expect(placeWithin(10, 400, 200, 900, 1000, 700)).toEqual({ left: 10, top: 4 });
  });

  it("low in a short window with no room above: pushed up to fit the bottom", () => {
    expect(placeWithin(10, 200, 200, 300, 1000, 400)).toEqual({ left: 10, top: 96 });
  });
});
