import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useMenuPlacement } from "../../hooks/contextMenu";
import { Dialog } from "./Dialog";
import { InlineQuestion } from "./InlineQuestion";

// The window's home for the keyboard: a session tree with one row, and a terminal when `terminal`.
function Home({ terminal }: { terminal: boolean }) {
  return (
    <>
      <aside data-region="sidebar">
        <div role="tree" aria-label="Sessions" data-region-entry tabIndex={-1}>
          <div role="treeitem" aria-selected={false} tabIndex={0} data-testid="row" />
        </div>
      </aside>
      {terminal && <textarea data-testid="terminal" />}
    </>
  );
}

function Menu({ origin, onPick }: { origin: HTMLElement | null; onPick: () => void }) {
  const { ref, style } = useMenuPlacement(0, 0, origin);
  return (
    <div ref={ref} role="menu" style={style}>
      <button type="button" role="menuitem" onClick={onPick}>
        Delete
      </button>
    </div>
  );
}

/** An opener, the dialog it opens (straight, or from a menu item), and a way to remove the opener. */
function Asker({ fromMenu = false }: { fromMenu?: boolean }) {
  const [menu, setMenu] = useState(false);
  const [open, setOpen] = useState(false);
  const [opener, setOpener] = useState<HTMLElement | null>(null);
  const [gone, setGone] = useState(false);
  return (
    <>
      {!gone && (
        <button type="button" ref={setOpener} onClick={() => (fromMenu ? setMenu(true) : setOpen(true))}>
          Ask
        </button>
      )}
      <button type="button" onClick={() => setGone(true)}>
        Remove
      </button>
      {menu && (
        <Menu
          origin={opener}
          onPick={() => {
            setMenu(false);
            setOpen(true);
          }}
        />
      )}
      {open && (
        <Dialog titleId="t" title="Delete it?" onClose={() => setOpen(false)}>
          <button type="button">Cancel</button>
        </Dialog>
      )}
    </>
  );
}

describe("where the keyboard goes when a dialog ends", () => {
  let takes: boolean;
  const onFocusTerminal = (e: Event) => {
    const ask = (e as CustomEvent<{ taken?: boolean }>).detail;
    if (!takes) return;
    ask.taken = true;
    screen.getByTestId("terminal").focus();
  };
  beforeEach(() => {
    window.addEventListener("keldarion:focus-terminal", onFocusTerminal);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ width: 100 } as DOMRect);
  });
  afterEach(() => {
    window.removeEventListener("keldarion:focus-terminal", onFocusTerminal);
    vi.restoreAllMocks();
  });
  const escape = () => {
    fireEvent.keyDown(document.activeElement!, { key: "Escape", code: "Escape" });
    fireEvent.keyUp(document.body, { key: "Escape", code: "Escape" });
  };

  it.each([
    ["to the item's menu origin, for a dialog opened from a menu", true, false, false, "Ask"],
    ["to the terminal when the opener is gone", false, true, true, "terminal"],
    ["to the session tree when the opener and the terminal are gone", false, true, false, "row"],
  ])("%s", (_, fromMenu, removeOpener, terminal, expected) => {
    takes = terminal;
    render(
      <>
        <Home terminal={terminal} />
        <Asker fromMenu={fromMenu} />
      </>,
    );
    const ask = screen.getByRole("button", { name: "Ask" });
    ask.focus();
    fireEvent.click(ask);
    if (fromMenu) {
      screen.getByRole("menuitem").focus();
      fireEvent.click(screen.getByRole("menuitem"));
    }
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
    if (removeOpener) fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    escape();
    expect(screen.queryByRole("dialog")).toBeNull();
    const at = document.activeElement as HTMLElement;
    expect(at.dataset.testid ?? at.textContent).toBe(expected);
  });

  it("goes home when the control it went back to is drawn away", async () => {
    takes = false;
    render(
      <>
        <Home terminal={false} />
        <Asker />
      </>,
    );
    screen.getByRole("button", { name: "Ask" }).focus();
    fireEvent.click(screen.getByRole("button", { name: "Ask" }));
    escape();
    expect(document.activeElement?.textContent).toBe("Ask");
    // A poll draws the list anew without it.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Remove" })));
    expect(document.activeElement).toBe(screen.getByTestId("row"));
  });

  it("a question inside a dialog that ends while its key is down gives the keyboard back to the field it came from", () => {
    // As the editor's unsaved-changes question: opened from the text, cancelled by Escape.
    function Editor() {
      const [asking, setAsking] = useState(false);
      return (
        <Dialog titleId="e" title="Editor" onClose={() => {}}>
          <textarea aria-label="code" onKeyDown={(e) => e.key === "F2" && setAsking(true)} />
          {asking && (
            <InlineQuestion onCancel={() => setAsking(false)}>
              <button type="button" data-cancel data-autofocus onClick={() => setAsking(false)}>
                Cancel
              </button>
            </InlineQuestion>
          )}
        </Dialog>
      );
    }
    render(<Editor />);
    const code = screen.getByLabelText("code");
    code.focus();
    fireEvent.keyDown(code, { key: "F2", code: "F2" });
    fireEvent.keyUp(code, { key: "F2", code: "F2" });
    expect(document.activeElement?.textContent).toBe("Cancel");
    fireEvent.keyDown(document.activeElement!, { key: "Escape", code: "Escape" });
    expect(screen.queryByText("Cancel")).toBeNull();
    fireEvent.keyUp(document.body, { key: "Escape", code: "Escape" });
    expect(document.activeElement).toBe(code);
  });
});
