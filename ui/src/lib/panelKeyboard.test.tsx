import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Dialog } from "../components/dialogs/Dialog";
import { KEEPS_KEYBOARD, useKeepKeyboard } from "./panelKeyboard";

type Phase = "idle" | "saving" | "loading";

/** A panel that works as the crontab's does: Save disabled while saving, then drawn anew. */
function Tool({ phase, saveAgain, rows }: { phase: Phase; saveAgain: boolean; rows: string[] }) {
  const [asking, setAsking] = useState<string | null>(null);
  if (phase === "loading") return <div aria-busy="true">Loading...</div>;
  return (
    <div aria-busy={phase === "saving" || undefined}>
      <button type="button" data-control="refresh">
        Refresh
      </button>
      <button type="button" data-control="save" disabled={phase === "saving" || !saveAgain}>
        Save
      </button>
      <button type="button">Help</button>
      <textarea aria-label="Text" data-control="text" data-panel-entry />
      {rows.map((r) => (
        <div key={r}>
          <button type="button" data-control={`stop:${r}`} onClick={() => setAsking(r)}>
            Stop
          </button>
          {/* Alike controls of one row, told apart by their place only. */}
          <button type="button" data-control={`copy:${r}`}>
            Copy
          </button>
          <button type="button" data-control={`copy:${r}`}>
            Copy
          </button>
        </div>
      ))}
      {asking && (
        <Dialog titleId="q" title={`Stop ${asking}?`} onClose={() => setAsking(null)}>
          <button type="button" data-autofocus onClick={() => setAsking(null)}>
            Yes
          </button>
        </Dialog>
      )}
    </div>
  );
}

function Window(props: { phase: Phase; saveAgain: boolean; rows: string[] }) {
  const ref = useRef<HTMLDivElement>(null);
  useKeepKeyboard(ref);
  return (
    <>
      <div data-region="terminal">
        <textarea className="xterm-helper-textarea" aria-label="terminal" />
      </div>
      <div ref={ref} data-testid="panel" tabIndex={-1} {...{ [KEEPS_KEYBOARD]: "" }}>
        <Tool {...props} />
      </div>
    </>
  );
}

const terminalAsked = vi.fn();
window.addEventListener("keldarion:focus-terminal", terminalAsked);
afterEach(() => terminalAsked.mockClear());

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("a panel drawn anew keeps the keyboard", () => {
  it.each([
    { saveAgain: true, lands: "Save" },
    { saveAgain: false, lands: "Text" },
  ])("Save gone while it works: the panel holds the keys, then $lands has them", async ({ saveAgain, lands }) => {
    const view = render(<Window phase="idle" saveAgain rows={[]} />);
    const save = screen.getByText("Save");
    save.focus();
    view.rerender(<Window phase="saving" saveAgain rows={[]} />);
    await settle();
    view.rerender(<Window phase="loading" saveAgain rows={[]} />);
    await settle();
    expect(document.activeElement).toBe(screen.getByTestId("panel"));
    view.rerender(<Window phase="idle" saveAgain={saveAgain} rows={[]} />);
    await waitFor(() =>
      expect(document.activeElement).toBe(lands === "Save" ? screen.getByText("Save") : screen.getByLabelText("Text")),
    );
    expect(terminalAsked).not.toHaveBeenCalled();
  });

  it("a question about a row that goes with its answer leaves the keyboard in the panel", async () => {
    const view = render(<Window phase="idle" saveAgain rows={["a", "b"]} />);
    const stopB = screen.getAllByText("Stop")[1];
    stopB.focus();
    fireEvent.click(stopB);
    await waitFor(() => expect(document.activeElement?.textContent).toBe("Yes"));
    // The answer removes the row it was about.
    view.rerender(<Window phase="idle" saveAgain rows={["a"]} />);
    fireEvent.click(screen.getByText("Yes"));
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText("Text")));
    expect(terminalAsked).not.toHaveBeenCalled();
  });

  it.each([
    { what: "named by its row", label: "Stop", nth: 1, back: 1 },
    { what: "one of alike controls in a row", label: "Copy", nth: 3, back: 3 },
  ])("the same control, $what, takes the keyboard back when it returns", async ({ label, nth, back }) => {
    const view = render(<Window phase="idle" saveAgain rows={["a", "b"]} />);
    screen.getAllByText(label)[nth].focus();
    view.rerender(<Window phase="loading" saveAgain rows={["a", "b"]} />);
    await settle();
    view.rerender(<Window phase="idle" saveAgain rows={["a", "b"]} />);
    await waitFor(() => expect(document.activeElement).toBe(screen.getAllByText(label)[back]));
  });

  it("a row's control comes back by its row, not by its place among the rows", async () => {
    const view = render(<Window phase="idle" saveAgain rows={["a", "b", "c"]} />);
    screen.getAllByText("Stop")[1].focus();
    view.rerender(<Window phase="loading" saveAgain rows={["a", "b", "c"]} />);
    await settle();
    // Row a went meanwhile: b's Stop is now the first.
    view.rerender(<Window phase="idle" saveAgain rows={["b", "c"]} />);
    await waitFor(() => expect(document.activeElement).toBe(screen.getAllByText("Stop")[0]));
  });

  it("a control the panel does not name gives the keyboard to the panel's entry", async () => {
    const view = render(<Window phase="idle" saveAgain rows={[]} />);
    screen.getByText("Help").focus();
    view.rerender(<Window phase="loading" saveAgain rows={[]} />);
    await settle();
    view.rerender(<Window phase="idle" saveAgain rows={[]} />);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText("Text")));
  });

  it("a keyboard the user moved elsewhere stays there", async () => {
    const view = render(<Window phase="idle" saveAgain rows={[]} />);
    screen.getByText("Save").focus();
    screen.getByLabelText("terminal").focus();
    view.rerender(<Window phase="loading" saveAgain rows={[]} />);
    await settle();
    view.rerender(<Window phase="idle" saveAgain rows={[]} />);
    await settle();
    expect(document.activeElement).toBe(screen.getByLabelText("terminal"));
  });
});
