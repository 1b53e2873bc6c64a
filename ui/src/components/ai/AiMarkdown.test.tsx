import { act, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import AiMarkdown from "./AiMarkdown";

// Stands in for the browser's: the test says which pieces are in view.
class FakeObserver {
  static last: FakeObserver | null = null;
  constructor(private readonly callback: IntersectionObserverCallback) {
    FakeObserver.last = this;
  }
  observe() {}
  unobserve() {}
  disconnect() {}
  inView(target: Element, isIntersecting: boolean) {
    act(() =>
      this.callback([{ target, isIntersecting } as IntersectionObserverEntry], this as unknown as IntersectionObserver),
    );
  }
}

// About 13 KB: a few pieces.
const ANSWER = Array.from({ length: 300 }, (_, i) => `Step **s${i}** of the answer.\n\n`).join("");

const show = () =>
  render(
    <div className="ai-messages">
      <AiMarkdown content={ANSWER} tabId="t1" onLink={() => {}} />
    </div>,
  ).container;
const pieces = (root: HTMLElement) => [...root.querySelectorAll(".ai-markdown-piece")];
const away = (el: Element) => el.classList.contains("ai-markdown-piece--away");
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("a long answer", () => {
  it("draws a piece only once it stays near the view, and a scroll passing over draws nothing", async () => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    const root = show();
    await waitFor(() => expect(root.querySelector(".ai-markdown-pending")).toBeNull());
    const [first, second, ...rest] = pieces(root);
    expect(rest.length).toBeGreaterThan(0);
    // The last piece shows at once; the others are empty places held for them.
    expect([first, second, ...rest].map(away)).toEqual([true, true, ...rest.map((_, i) => i < rest.length - 1)]);
    const held = pieces(root).filter(away);
    expect(held.map((p) => p.childNodes.length)).toEqual(held.map(() => 0));

    const observer = FakeObserver.last!;
    observer.inView(first, true);
    observer.inView(first, false);
    observer.inView(second, true);
    await waitFor(() => expect(away(second)).toBe(false));
    await waitFor(() => expect(second.querySelector("strong")?.textContent).toMatch(/^s\d+$/));
    await sleep(150);
    expect(away(first)).toBe(true);
  });

  it("draws every piece a selection takes in, so select-all copies the whole answer", async () => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    const root = show();
    await waitFor(() => expect(root.querySelector(".ai-markdown-pending")).toBeNull());
    expect(pieces(root).some(away)).toBe(true);
    document.getSelection()!.selectAllChildren(root);
    document.dispatchEvent(new Event("selectionchange"));
    await waitFor(() => expect(pieces(root).filter(away)).toEqual([]));
    await waitFor(() => expect(root.querySelectorAll("strong")).toHaveLength(300));
  });

  it("renders every piece even when each takes longer than a slice", async () => {
    let now = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (now += 5));
    const root = show();
    // Some pieces wait for a later turn as plain text.
    expect(root.querySelector(".ai-markdown-pending")).not.toBeNull();
    await waitFor(() => expect(root.querySelector(".ai-markdown-pending")).toBeNull());
    // Each piece once, in order.
    expect([...root.querySelectorAll("strong")].map((s) => s.textContent)).toEqual(
      Array.from({ length: 300 }, (_, i) => `s${i}`),
    );
  });
});
