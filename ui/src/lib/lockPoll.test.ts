import { describe, expect, it, vi } from "vitest";

vi.mock("../platform", () => ({ invoke: vi.fn() }));

import { createLockPoll } from "./lockPoll";

type Answer = boolean | "fail";

/** Runs polls whose answers are scripted, one entry per poll: [is_store_unlocked, try_auto_unlock?]. */
async function run(script: Array<[Answer, Answer?]>) {
  const onLocked = vi.fn();
  let i = 0;
  let current: [Answer, Answer?] = [true];
  const answer = (a: Answer | undefined) => (a === "fail" ? Promise.reject("gone") : Promise.resolve(a === true));
  const poll = createLockPoll({
    isUnlocked: () => answer(current[0]),
    tryAutoUnlock: () => answer(current[1]),
    onLocked,
  });
  for (; i < script.length; i++) {
    current = script[i];
    poll.tick();
    await new Promise((r) => setTimeout(r, 0));
  }
  return { onLocked, poll };
}

describe("lock poll", () => {
  it.each<[string, Array<[Answer, Answer?]>, boolean]>([
    ["stays while unlocked", [[true], [true], [true]], false],
    ["three failed polls in a row lock", [["fail"], ["fail"], ["fail"]], true],
    ["two failures then a success do not lock", [["fail"], ["fail"], [true], ["fail"], ["fail"]], false],
    ["a locked vault that the remembered key reopens does not lock", [[false, true]], false],
    ["a locked vault without a remembered key locks", [[false, false]], true],
    ["a failing automatic unlock counts as a failed poll", [[false, "fail"], ["fail"], ["fail"]], true],
    [
      "an answered poll resets the count even when the auto unlock then fails",
      [["fail"], ["fail"], [false, "fail"]],
      false,
    ],
  ])("%s", async (_name, script, locks) => {
    const { onLocked } = await run(script);
    expect(onLocked).toHaveBeenCalledTimes(locks ? 1 : 0);
  });

  it("reports nothing once stopped", async () => {
    const onLocked = vi.fn();
    let settle!: (v: boolean) => void;
    const poll = createLockPoll({
      isUnlocked: () => new Promise<boolean>((r) => (settle = r)),
      tryAutoUnlock: () => Promise.resolve(false),
      onLocked,
    });
    poll.tick();
    poll.stop();
    settle(false);
    await new Promise((r) => setTimeout(r, 0));
    expect(onLocked).not.toHaveBeenCalled();
  });
});
