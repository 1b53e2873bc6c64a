import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTabStore } from "../../stores/tabStore";
import { holdHiddenOutput, nextHiddenTask, SWITCH_HOLD_MS } from "./hiddenOutput";

// Lets the queued tasks (message ports, timers at zero) run: enough to see that a held one has not.
const tasks = () => new Promise((r) => setTimeout(r, 5));
// A task that is due runs soon, but a busy machine can deliver a port's message after a timer.
const ranSoon = <T>(ran: T[], expected: T[]) => vi.waitFor(() => expect(ran).toEqual(expected));

describe("hidden tabs' output", () => {
  let frames: FrameRequestCallback[] = [];
  const frame = () => {
    const due = frames;
    frames = [];
    for (const f of due) f(performance.now());
  };
  beforeEach(() => {
    frames = [];
    vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
  });
  afterEach(async () => {
    // No hold outlives its test.
    frame();
    frame();
    await tasks();
    vi.unstubAllGlobals();
    useTabStore.setState({ tabs: [], activeTabId: null });
  });

  it("is parsed in a task of its own, in order", async () => {
    const ran: number[] = [];
    nextHiddenTask(() => ran.push(1));
    nextHiddenTask(() => ran.push(2));
    expect(ran).toEqual([]);
    await ranSoon(ran, [1, 2]);
  });

  it("waits while the shown tab changes, until that tab has drawn two frames", async () => {
    useTabStore.setState({ activeTabId: "a" });
    useTabStore.getState().setActiveTab("b");
    const ran: string[] = [];
    nextHiddenTask(() => ran.push("first"));
    nextHiddenTask(() => ran.push("second"));
    await tasks();
    frame();
    await tasks();
    expect(ran).toEqual([]);
    frame();
    await ranSoon(ran, ["first", "second"]);
  });

  it("a second switch before the first has drawn holds on until the second has", async () => {
    holdHiddenOutput();
    const ran: string[] = [];
    nextHiddenTask(() => ran.push("piece"));
    frame();
    holdHiddenOutput();
    frame();
    await tasks();
    expect(ran).toEqual([]);
    frame();
    await ranSoon(ran, ["piece"]);
  });

  it("goes on after a short while when the window draws no frames", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      holdHiddenOutput();
      const ran: string[] = [];
      nextHiddenTask(() => ran.push("piece"));
      vi.advanceTimersByTime(SWITCH_HOLD_MS - 1);
      await Promise.resolve();
      expect(ran).toEqual([]);
      vi.advanceTimersByTime(1);
      vi.useRealTimers();
      await ranSoon(ran, ["piece"]);
    } finally {
      vi.useRealTimers();
    }
  });
});
