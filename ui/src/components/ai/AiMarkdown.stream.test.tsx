import { act, render } from "@testing-library/react";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import AiMarkdown from "./AiMarkdown";

// A parser that answers only when the test says so.
class FakeWorker {
  static last: FakeWorker | null = null;
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: (() => void) | null = null;
  posted: string[] = [];
  constructor() {
    FakeWorker.last = this;
  }
  postMessage({ source }: { source: string }) {
    this.posted.push(source);
  }
  terminate() {}
  // As a worker that could not parse: the page then parses the text itself.
  answer(source: string) {
    act(() => this.onmessage?.({ data: { source, tree: null } } as MessageEvent));
  }
}

// Nothing ever comes near the view.
class FarObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}

beforeAll(() => {
  vi.stubGlobal("Worker", FakeWorker);
  vi.stubGlobal("IntersectionObserver", FarObserver);
});
afterAll(() => vi.unstubAllGlobals());

const lines = (tag: string, from: number, to: number) =>
  Array.from({ length: to - from }, (_, i) => `Line **${tag}${from + i}** of the answer.\n\n`).join("");

describe("a streamed answer", () => {
  it.each([
    ["showed its Markdown", true, "a"],
    ["was still plain text", false, "b"],
  ])("keeps a piece that %s while it was last, once the text goes on past it", (_, parsed, i) => {
    // Under one piece, then many.
    const start = lines(i, 0, 100);
    const view = (content: string) => (
      <div className="ai-messages">
        <AiMarkdown content={content} tabId="t1" onLink={() => {}} />
      </div>
    );
    const { container, rerender } = render(view(start));
    const first = () => container.querySelector(".ai-markdown-piece")!;
    expect(first().querySelector(".ai-markdown-pending")?.textContent).toBe(start.replace(/\n+$/, ""));
    if (parsed) {
      FakeWorker.last!.answer(start.replace(/\n+$/, ""));
      expect(first().querySelector("strong")?.textContent).toBe(`${i}0`);
    }

    rerender(view(start + lines(i, 100, 600)));
    expect(container.querySelectorAll(".ai-markdown-piece").length).toBeGreaterThan(3);
    expect(first().classList.contains("ai-markdown-piece--away")).toBe(!parsed);
    // A piece passed by holds only its place; one kept shows its whole text.
    // (drawn as it was, its new end as plain text until that is parsed too).
    expect(first().textContent).toMatch(parsed ? new RegExp(`^Line ${i}0 of the answer\\.[^]*${i}1\\d\\d`) : /^$/);
  });
});

describe("a growing piece", () => {
  it("keeps showing its Markdown while the longer text is parsed, never the raw text", () => {
    const view = (content: string) => (
      <div className="ai-messages">
        <AiMarkdown content={content} tabId="t1" onLink={() => {}} />
      </div>
    );
    const start = "## Answer\n\nUse **grep**";
    const { container, rerender } = render(view(start));
    FakeWorker.last!.answer(start);
    expect(container.querySelector("h2")?.textContent).toBe("Answer");

    rerender(view(start + " with -r."));
    // The new text is with the parser: the heading stays drawn, no "## " appears; only the
    // new end waits as plain text.
    expect(container.textContent).not.toContain("## ");
    expect(container.querySelector(".ai-markdown-pending")?.textContent).toBe(" with -r.");
    expect(container.querySelector("h2")?.textContent).toBe("Answer");
    FakeWorker.last!.answer(start + " with -r.");
    expect(container.querySelector("p")?.textContent).toBe("Use grep with -r.");
  });
});
