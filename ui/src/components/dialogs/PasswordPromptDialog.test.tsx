import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { PasswordPromptDialog } from "./PasswordPromptDialog";

function renderExportPrompt() {
  const onConfirm = vi.fn();
  const onClose = vi.fn();
  render(
    <PasswordPromptDialog
      isOpen
      title="Export Password"
      minLength={8}
      confirmLabel="Export"
      requireConfirmation
      onConfirm={onConfirm}
      onClose={onClose}
    />,
  );
  const type = (pw: string, confirm: string) => {
    fireEvent.change(screen.getByPlaceholderText("Enter password"), { target: { value: pw } });
    fireEvent.change(screen.getByPlaceholderText("Confirm password"), { target: { value: confirm } });
  };
  return { onConfirm, onClose, type };
}

describe("PasswordPromptDialog", () => {
  it.each([
    ["1234567", "1234567", "Password must be at least 8 characters."],
    ["12345678", "12345679", "Passwords do not match."],
  ])("refuses %j / %j", (pw, confirm, error) => {
    const { onConfirm, type } = renderExportPrompt();
    type(pw, confirm);
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    expect(screen.getByText(error)).toBeTruthy();
    expect(onConfirm).not.toHaveBeenCalled();
  });

  it("confirms with Enter, cannot submit empty, closes by Escape and the overlay, and asks first once typed", () => {
    const { onConfirm, onClose, type } = renderExportPrompt();
    expect((screen.getByRole("button", { name: "Export" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.submit(screen.getByPlaceholderText("Enter password"));
    expect(onConfirm).not.toHaveBeenCalled();
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.mouseDown(document.querySelector(".dialog-overlay")!);
    fireEvent.mouseDown(screen.getByRole("dialog"));
    expect(onClose).toHaveBeenCalledTimes(2);

    type("pässwörd", "pässwörd");
    fireEvent.submit(screen.getByPlaceholderText("Enter password"));
    expect(onConfirm).toHaveBeenCalledWith("pässwörd");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.getByRole("alertdialog", { name: "Discard changes?" })).toBeTruthy();
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
