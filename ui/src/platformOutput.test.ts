import { afterEach, describe, expect, it, vi } from "vitest";
import { openOutputStream } from "./platform";

afterEach(() => {
  delete window.webkit;
  vi.unstubAllGlobals();
});

describe("openOutputStream", () => {
  it("hands the response's bytes over in order and batches acknowledgements", async () => {
    const acks: string[] = [];
    window.webkit = { messageHandlers: { keldarionOutput: { postMessage: (t: string) => acks.push(t) } } };
    const chunks = [new Uint8Array([0, 255]), new Uint8Array([1, 2, 3])];
    const fetched: string[] = [];
    vi.stubGlobal("fetch", async (url: string) => {
      fetched.push(url);
      return new Response(new ReadableStream({ start(c) { for (const x of chunks) c.enqueue(x); } }));
    });
    const got: number[] = [];
    const stream = openOutputStream("tab 1", (b) => got.push(...b))!;
    stream.acknowledge(2);
    stream.acknowledge(3);
    await vi.waitFor(() => expect(got).toEqual([0, 255, 1, 2, 3]));
    expect(fetched).toEqual(["/.output/tab%201"]);
    await vi.waitFor(() => expect(acks).toEqual(["5 tab 1"]));
    stream.close();
  });

  it("is null without the shell, and a failed fetch leaves the events in charge", async () => {
    expect(openOutputStream("t", () => {})).toBeNull();
    window.webkit = { messageHandlers: { keldarionOutput: { postMessage: () => {} } } };
    vi.stubGlobal("fetch", async () => Promise.reject(new TypeError("refused")));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const stream = openOutputStream("t", () => {});
    expect(stream).not.toBeNull();
    await vi.waitFor(() => expect(error).toHaveBeenCalled());
    error.mockRestore();
  });
});
