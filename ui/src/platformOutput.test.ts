import { afterEach, describe, expect, it } from "vitest";
import { openOutputStream } from "./platform";

afterEach(() => {
  delete window.webkit;
  delete window.__keldarionBytes;
});

describe("openOutputStream", () => {
  it("asks for the tab's bytes, hands them and the interrupt marks over in order, batches acknowledgements and lets go", async () => {
    const sent: string[] = [];
    window.webkit = { messageHandlers: { keldarionOutput: { postMessage: (t: string) => sent.push(t) } } };
    window.__keldarionBytes = true;
    const got: number[] = [];
    const stream = openOutputStream(
      "tab 1",
      (b) => got.push(...b),
      () => got.push(-1),
    )!;
    expect(sent).toEqual(["open tab 1"]);
    window.__keldarion!.output("tab 1", new Uint8Array([0, 255]));
    window.__keldarion!.output("tab 1", new Uint8Array(0));
    window.__keldarion!.output("other", new Uint8Array([9]));
    window.__keldarion!.output("tab 1", new Uint8Array([1, 2, 3]));
    expect(got).toEqual([0, 255, -1, 1, 2, 3]);
    stream.acknowledge(2);
    stream.acknowledge(3);
    expect(sent).toEqual(["open tab 1"]);
    // At the end of the task, not on a timer: a page busy drawing runs timers late.
    await Promise.resolve();
    expect(sent).toEqual(["open tab 1", "5 tab 1"]);
    stream.close();
    window.__keldarion!.output("tab 1", new Uint8Array([7]));
    stream.acknowledge(1);
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toEqual([0, 255, -1, 1, 2, 3]);
    expect(sent).toEqual(["open tab 1", "5 tab 1", "close tab 1"]);
  });

  it("is null without the shell or without its page extension: output stays on events", () => {
    expect(openOutputStream("t", () => {})).toBeNull();
    window.webkit = { messageHandlers: { keldarionOutput: { postMessage: () => {} } } };
    expect(openOutputStream("t", () => {})).toBeNull();
  });
});
