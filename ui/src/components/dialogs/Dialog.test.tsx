import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { Dialog } from "./Dialog";

describe("Dialog", () => {
  it.each([
    [true, 1],
    [false, 0],
  ])("Escape closes only when asked (closeOnEscape=%s)", (closeOnEscape, closes) => {
    const onClose = vi.fn();
    render(
      <Dialog titleId="t" title="Title" onClose={onClose} closeOnEscape={closeOnEscape}>
        <p>body</p>
      </Dialog>,
    );
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(closes);
    expect(screen.getByRole("dialog", { name: "Title" })).toBeTruthy();
  });

  it("a dialog inside a hidden tab ignores Escape meant for the visible one", () => {
    const hiddenClose = vi.fn();
    const shownClose = vi.fn();
    render(
      <>
        <div hidden>
          <Dialog titleId="a" title="Hidden" onClose={hiddenClose} closeOnEscape>
            <p>a</p>
          </Dialog>
        </div>
        <div>
          <Dialog titleId="b" title="Shown" onClose={shownClose} closeOnEscape>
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
