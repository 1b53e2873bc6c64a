import { describe, expect, it } from "vitest";
import { sameJson } from "./useShownState";

describe("sameJson", () => {
  it.each([
    [[{ pid: 1, cpu: null }], [{ cpu: null, pid: 1 }], true],
    [{ a: [1, 2] }, { a: [1, 2] }, true],
    [{ a: [1, 2] }, { a: [2, 1] }, false],
    [[1, 2], [1, 2, 3], false],
    [{ a: undefined }, { b: undefined }, false],
    [{ a: 1 }, { a: 1, b: 2 }, false],
    [[], {}, false],
    [{ 0: 1, length: 1 }, [1], false],
    [null, {}, false],
    [0, null, false],
    ["1", 1, false],
  ])("%j and %j: %s", (a, b, same) => {
    expect(sameJson(a, b)).toBe(same);
    expect(sameJson(b, a)).toBe(same);
  });
});
