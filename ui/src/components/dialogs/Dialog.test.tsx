import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { ConfirmDialog } from "./ConfirmDialog";
import { openModal } from "./keyboardRule";
import { topModal } from "../../lib/regions";
import { askToClose } from "./askToClose";
import { actOnce } from "./actOnce";
import { Dialog } from "./Dialog";
import { DialogFrame } from "./DialogFrame";
import { InlineQuestion } from "./InlineQuestion";
import { useTypedInput } from "./typedInput";

describe("Dialog", () => {
  const escape = () => {
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.keyUp(document, { key: "Escape" });
  };
  const slips: Array<[string, () => void]> = [
    ["Escape", () => escape()],
    ["a press outside", () => fireEvent.mouseDown(document.querySelector(".dialog-overlay")!)],
    ["a right press outside", () => fireEvent.mouseDown(document.querySelector(".dialog-overlay")!, { button: 2 })],
  ];

  it.each(slips)("%s closes at once when nothing was typed; not while closing is off", (_, slip) => {
    const onClose = vi.fn();
    const { rerender } = render(
      <Dialog titleId="t" title="Title" onClose={onClose} closeDisabled>
        <p>body</p>
      </Dialog>,
    );
    slip();
    expect(onClose).not.toHaveBeenCalled();
    rerender(
      <Dialog titleId="t" title="Title" onClose={onClose}>
        <p>body</p>
      </Dialog>,
    );
    slip();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each(slips)("%s asks before typed input is thrown away, and the keyboard goes back to the field", (_, slip) => {
    const onClose = vi.fn();
    // A part of the dialog reports its own typed input.
    function Part() {
      const [text, setText] = useState("");
      useTypedInput(text !== "");
      return <input aria-label="field" value={text} onChange={(e) => setText(e.target.value)} />;
    }
    render(
      <Dialog titleId="t" title="Title" onClose={onClose}>
        <Part />
      </Dialog>,
    );
    const field = screen.getByLabelText("field");
    fireEvent.change(field, { target: { value: "typed" } });
    field.focus();
    slip();
    const question = screen.getByRole("alertdialog", { name: "Discard changes?" });
    expect(document.activeElement?.textContent).toBe("Keep editing");
    // The question's own Escape keeps the dialog; a second slip asks again.
    escape();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(document.activeElement).toBe(field);
    slip();
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Discard" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(question.isConnected).toBe(false);
  });

  it("a dialog inside a hidden tab ignores Escape meant for the visible one", () => {
    const hiddenClose = vi.fn();
    const shownClose = vi.fn();
    render(
      <>
        <div hidden>
          <Dialog titleId="a" title="Hidden" onClose={hiddenClose}>
            <p>a</p>
          </Dialog>
        </div>
        <div>
          <Dialog titleId="b" title="Shown" onClose={shownClose}>
            <p>b</p>
          </Dialog>
        </div>
      </>,
    );
    fireEvent.keyDown(document, { key: "Escape" });
    expect(hiddenClose).not.toHaveBeenCalled();
    expect(shownClose).toHaveBeenCalledTimes(1);
  });

  it("keeps the header inside the form and submits without leaving the page", () => {
    const onSubmit = vi.fn();
    const onClose = vi.fn();
    render(
      <Dialog titleId="t" title="Title" onClose={onClose} onSubmit={onSubmit} formClassName="f">
        <input aria-label="field" />
      </Dialog>,
    );
    const form = document.querySelector("form.f")!;
    expect(form.contains(screen.getByRole("button", { name: "Close" }))).toBe(true);
    // A default that was not prevented would show here as false.
    expect(fireEvent.submit(screen.getByLabelText("field"))).toBe(false);
    expect(onSubmit).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onSubmit).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("Dialog focus", () => {
  function Opener() {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button type="button" onClick={() => setOpen(true)}>
          Open
        </button>
        {open && (
          <Dialog titleId="t" title="Title" onClose={() => setOpen(false)}>
            <input aria-label="first" />
            <button type="button" disabled>
              Off
            </button>
            <button type="button">Last</button>
          </Dialog>
        )}
      </>
    );
  }

  it("keeps Tab and Shift+Tab inside while open and gives the focus back on close", async () => {
    const user = userEvent.setup();
    render(<Opener />);
    const opener = screen.getByRole("button", { name: "Open" });
    await user.click(opener);
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);

    const close = screen.getByRole("button", { name: "Close" });
    const first = screen.getByLabelText("first");
    const last = screen.getByRole("button", { name: "Last" });
    // Close, first, Last, then round again; the disabled button is skipped.
    await user.tab();
    expect(document.activeElement).toBe(close);
    await user.tab();
    expect(document.activeElement).toBe(first);
    await user.tab();
    expect(document.activeElement).toBe(last);
    await user.tab();
    expect(document.activeElement).toBe(close);
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(last);

    await user.click(close);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("brings the focus back inside when it was lost to the page", async () => {
    const user = userEvent.setup();
    render(<Opener />);
    await user.click(screen.getByRole("button", { name: "Open" }));
    (document.activeElement as HTMLElement).blur();
    await user.tab();
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
  });

  it("keeps the keyboard when its own control goes with the next step (a wizard's file picked)", () => {
    function Wizard() {
      const [step, setStep] = useState(1);
      return (
        <Dialog titleId="w" title={`Step ${step}`} onClose={() => {}}>
          {step === 1 ? (
            <button type="button" onClick={() => setStep(2)}>
              Browse File...
            </button>
          ) : (
            <p>Review</p>
          )}
        </Dialog>
      );
    }
    render(<Wizard />);
    const browse = screen.getByRole("button", { name: "Browse File..." });
    browse.focus();
    fireEvent.click(browse);
    expect(screen.getByText("Step 2")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("dialog"));
  });
});

describe("questions that destroy something", () => {
  function Asker({ inline }: { inline: boolean }) {
    const [open, setOpen] = useState(false);
    const close = () => setOpen(false);
    return (
      <>
        <button type="button" onClick={() => setOpen(true)}>
          Ask
        </button>
        {open &&
          (inline ? (
            <InlineQuestion onCancel={close}>
              <button type="button" className="btn btn-danger" onClick={close}>
                Delete
              </button>
              <button type="button" data-cancel onClick={close}>
                Cancel
              </button>
            </InlineQuestion>
          ) : (
            <ConfirmDialog
              request={{ title: "Delete it?", message: "Gone for good.", confirmLabel: "Delete", action: () => {} }}
              onClose={close}
            />
          ))}
      </>
    );
  }

  it.each([
    ["a dialog", false],
    ["an inline question", true],
  ])("%s starts on Cancel; Escape cancels and the keyboard goes back once the key has ended", async (_, inline) => {
    const user = userEvent.setup();
    render(<Asker inline={inline} />);
    const ask = screen.getByRole("button", { name: "Ask" });
    await user.click(ask);
    expect(document.activeElement?.textContent).toBe("Cancel");
    fireEvent.keyDown(document.activeElement!, { key: "Escape", code: "Escape" });
    expect(screen.queryByRole("button", { name: "Delete" })).toBeNull();
    expect(document.activeElement).not.toBe(ask);
    fireEvent.keyUp(document.body, { key: "Escape", code: "Escape" });
    expect(document.activeElement).toBe(ask);
  });
});

describe("only the dialog on top hears a key", () => {
  const escape = () => {
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.keyUp(document, { key: "Escape" });
  };

  it("Escape under a question that ignores it closes nothing and asks nothing beneath", () => {
    const onClose = vi.fn();
    // As the host-key question: a box of a higher layer that ignores Escape, opened before the
    // dialog it covers.
    render(
      <>
        <DialogFrame overlayClassName="over" role="alertdialog" labelledBy="q" layer="question">
          <h2 id="q">Host Verification</h2>
          <button type="button">Reject</button>
        </DialogFrame>
        <Dialog titleId="s" title="Settings" onClose={onClose} typedInput>
          <input aria-label="key" />
        </Dialog>
      </>,
    );
    expect(topModal()?.getAttribute("aria-labelledby")).toBe("q");
    expect(openModal()?.getAttribute("aria-labelledby")).toBe("q");
    escape();
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.queryByRole("alertdialog", { name: "Discard changes?" })).toBeNull();
  });

  it("Tab with the keyboard lost to the page goes into the box on top, not the one beneath", () => {
    render(
      <>
        <DialogFrame labelledBy="lower">
          <h2 id="lower">Lower</h2>
          <button type="button">beneath</button>
        </DialogFrame>
        <DialogFrame labelledBy="upper">
          <h2 id="upper">Upper</h2>
          <button type="button">on top</button>
        </DialogFrame>
      </>,
    );
    (document.activeElement as HTMLElement | null)?.blur();
    fireEvent.keyDown(document, { key: "Tab" });
    expect(document.activeElement?.textContent).toBe("on top");
  });

  it("a question stacked over its dialog is the one on top; a shortcut's close goes through the same ask", () => {
    const onClose = vi.fn();
    const then = vi.fn();
    render(
      <Dialog titleId="s" title="Settings" onClose={onClose} typedInput>
        <input aria-label="key" />
      </Dialog>,
    );
    const settings = screen.getByRole("dialog", { name: "Settings" });
    expect(topModal()).toBe(settings);
    // A shortcut that closes or swaps the dialog asks as Escape does.
    act(() => void expect(askToClose(settings, then)).toBe(true));
    const question = screen.getByRole("alertdialog", { name: "Discard changes?" });
    expect(topModal()).toBe(question);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(within(screen.getByRole("alertdialog")).getByText("Discard"));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(then).toHaveBeenCalledTimes(1);
  });
});

describe("a question acts once", () => {
  it("a second press while the first answer runs does nothing; a failed answer may be given again", async () => {
    let finish: (ok: boolean) => void = () => {};
    const action = vi.fn(
      () =>
        new Promise<void>((resolve, reject) => {
          finish = (ok) => (ok ? resolve() : reject(new Error("no")));
        }),
    );
    const once = actOnce();
    const yes = once(action);
    const other = once(action);
    yes();
    yes();
    other();
    expect(action).toHaveBeenCalledTimes(1);
    finish(false);
    await Promise.resolve();
    await Promise.resolve();
    yes();
    expect(action).toHaveBeenCalledTimes(2);
  });
});
