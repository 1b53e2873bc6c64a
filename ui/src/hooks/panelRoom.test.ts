import { describe, expect, it } from "vitest";
import { panelRoom, TERMINAL_MIN_WIDTH } from "./panelRoom";

const sidebar = (width: number, collapsed = false) => ({ width, min: 180, collapsed });
const files = (width: number, collapsed = false) => ({ width, min: 200, collapsed });

describe("panelRoom", () => {
  it.each([
    ["a roomy window keeps both widths", 1200, sidebar(260), files(320), { left: 260, right: 320 }],
    ["a little less room: both give way in proportion", 1000, sidebar(260), files(320), { left: 216, right: 254 }],
    ["the smallest window: both at their minimums", 900, sidebar(260), files(320), { left: 180, right: 200 }],
    ["wide panels stop at their minimums", 900, sidebar(450), files(600), { left: 180, right: 200 }],
    ["a hidden sidebar leaves the file panel its width", 900, sidebar(260, true), files(320), { left: 0, right: 320 }],
    ["a hidden file panel leaves the sidebar its width", 900, sidebar(260), files(320, true), { left: 260, right: 0 }],
    ["without a tab only the sidebar gives way", 900, sidebar(450), null, { left: 375, right: 0 }],
  ])("%s", (_name, windowWidth, left, right, expected) => {
    expect(panelRoom(windowWidth, left, right)).toEqual(expected);
  });

  it("leaves the terminal its minimum whenever the panels can give that much", () => {
    for (let windowWidth = 900; windowWidth <= 1600; windowWidth += 7) {
      for (const [l, r] of [
        [260, 320],
        [450, 600],
        [180, 200],
        [400, 250],
      ]) {
        const room = panelRoom(windowWidth, sidebar(l), files(r));
        const terminal = windowWidth - 10 - room.left - room.right;
        expect(room.left).toBeGreaterThanOrEqual(180);
        expect(room.right).toBeGreaterThanOrEqual(200);
        if (room.left > 180 || room.right > 200) expect(terminal).toBeGreaterThanOrEqual(TERMINAL_MIN_WIDTH);
        if (terminal > TERMINAL_MIN_WIDTH + 1) expect([room.left, room.right]).toEqual([l, r]);
      }
    }
  });
});
