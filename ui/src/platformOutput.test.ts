import { afterEach, describe, expect, it } from "vitest";
import { OUTPUT_BUFFER_BYTES, openOutputStream } from "./platform";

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

  it("hands large messages buffers it takes back only once released, whatever way their bytes went", () => {
    window.webkit = { messageHandlers: { keldarionOutput: { postMessage: () => {} } } };
    window.__keldarionBytes = true;
    const k = window.__keldarion!;
    const held: { bytes: Uint8Array; release: () => void }[] = [];
    const stream = openOutputStream("t", (bytes, release) => held.push({ bytes, release }))!;
    const size = OUTPUT_BUFFER_BYTES / 2;
    const a = k.outputBuffer(size);
    expect(a.length).toBe(size);
    k.output("t", a);
    // Held by the terminal: the next message gets other memory.
    const b = k.outputBuffer(size);
    expect(b.buffer).not.toBe(a.buffer);
    k.output("t", b);
    held[0].release();
    held[0].release();
    // Released twice, given out once.
    const c = k.outputBuffer(OUTPUT_BUFFER_BYTES);
    expect(c.buffer).toBe(a.buffer);
    expect(k.outputBuffer(size).buffer).not.toBe(a.buffer);
    // Small messages are not worth a pooled buffer; a message to no reader gives its own back.
    expect(k.outputBuffer(16).buffer.byteLength).toBe(16);
    const lost = k.outputBuffer(size);
    k.output("no such tab", lost);
    expect(k.outputBuffer(size).buffer).toBe(lost.buffer);
    stream.close();
    const late = k.outputBuffer(size);
    k.output("t", late);
    expect(k.outputBuffer(size).buffer).toBe(late.buffer);
  });
});
