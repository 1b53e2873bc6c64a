import { describe, expect, it } from "vitest";
import { OutputPump } from "./outputPump";

// A pump over an emulator that finishes writes only when told to, on a clock the test moves.
function setup(limit = 4, tail = 4) {
  const clock = { ms: 0 };
  const written: string[] = [];
  const pending: (() => void)[] = [];
  const taken: number[] = [];
  const pump = new OutputPump(
    (data, done) => {
      written.push(new TextDecoder().decode(data));
      pending.push(done);
    },
    limit,
    tail,
    (n) => taken.push(n),
    () => clock.ms,
  );
  const push = (text: string, counted = true) => pump.push(new TextEncoder().encode(text), counted);
  const finishAll = () => {
    while (pending.length > 0) pending.shift()!();
  };
  const sum = () => taken.reduce((a, b) => a + b, 0);
  // Finishes the writes under way now, not those they start.
  const finishNow = () => {
    for (const done of pending.splice(0)) done();
  };
  return { pump, push, written, finishAll, finishNow, taken, sum, clock };
}

describe("OutputPump acknowledgements", () => {
  it("reports counted bytes when handed to the emulator, never event bytes", () => {
    const t = setup(4);
    t.push("ab");
    t.push("cd", false);
    t.push("efg");
    // "ab" and "cd" fill the window; "efg" waits and is not reported yet.
    expect(t.written).toEqual(["ab", "cd"]);
    expect(t.sum()).toBe(2);
    t.finishAll();
    expect(t.written).toEqual(["ab", "cd", "efg"]);
    expect(t.sum()).toBe(5);
  });

  it("reports counted bytes an interrupt or the tail trimming drops", () => {
    const t = setup(2, 3);
    t.push("ab");
    t.push("cd");
    t.push("ef", false);
    expect(t.sum()).toBe(2);
    expect(t.pump.interrupt()).toBe(4);
    // "cd" was dropped (counted), "ef" too (not counted).
    expect(t.sum()).toBe(4);
    // In transit after the key: only the newest tail is kept, the rest is reported as taken.
    t.push("gh");
    t.push("ij");
    expect(t.sum()).toBe(5);
    t.finishAll();
    expect(t.written).toEqual(["ab", "h", "ij"]);
    expect(t.sum()).toBe(8);
  });

  it("after an interrupt keeps only the tail until a pause, or until the shell's mark when one is awaited", () => {
    // Without a mark: a pause ends it.
    const q = setup(2, 2);
    q.pump.interrupt();
    q.push("abcd");
    q.finishAll();
    q.clock.ms += 60;
    q.push("efgh");
    q.finishAll();
    expect(q.written).toEqual(["cd", "efgh"]);

    // Awaiting the mark: pauses (a busy page) do not end it, the mark does.
    const t = setup(2, 2);
    t.pump.interrupt(true);
    t.push("abcd");
    t.finishAll();
    t.clock.ms += 300;
    t.push("efgh");
    t.finishAll();
    t.pump.interruptTaken();
    t.push("ijkl");
    t.finishAll();
    expect(t.written).toEqual(["cd", "gh", "ijkl"]);
    // A mark nobody waits for changes nothing; a lost one is given up after a while.
    t.pump.interruptTaken();
    t.pump.interrupt(true);
    t.push("mnop");
    t.clock.ms += 1000;
    t.push("qrst");
    t.finishAll();
    expect(t.written.slice(3)).toEqual(["op", "qrst"]);
  });
});

describe("OutputPump done", () => {
  it("calls each chunk's done once: when parsed, dropped by an interrupt or the tail, or on stop", () => {
    const t = setup(4, 4);
    const done: string[] = [];
    const push = (text: string) => t.pump.push(new TextEncoder().encode(text), true, () => done.push(text));
    push("ab");
    push("cd");
    push("ef");
    push("gh");
    expect(done).toEqual([]);
    t.finishNow();
    // "ab" and "cd" parsed; "ef" and "gh" now in flight.
    expect(done).toEqual(["ab", "cd"]);
    push("ij");
    t.pump.interrupt();
    expect(done).toEqual(["ab", "cd", "ij"]);
    // After the interrupt only the last 4 bytes are kept: "kl" is cut out whole, "mn" in part.
    push("kl");
    push("mno");
    push("pqr");
    expect(done).toEqual(["ab", "cd", "ij", "kl"]);
    t.finishAll();
    expect(done).toEqual(["ab", "cd", "ij", "kl", "ef", "gh", "mno", "pqr"]);
    push("st");
    t.pump.stop();
    // Refused at once; what the emulator has is done when it is parsed.
    push("uv");
    expect(done.slice(-1)).toEqual(["uv"]);
    t.finishAll();
    expect(done.slice(-2)).toEqual(["uv", "st"]);
    expect(done.filter((d) => d === "st")).toHaveLength(1);
  });
});
