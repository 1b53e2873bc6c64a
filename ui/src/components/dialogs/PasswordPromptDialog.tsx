import { useEffect, useState } from "react";
import { Field } from "../Field";
import { PasswordInput } from "../PasswordInput";
import { Dialog } from "./Dialog";

export interface PasswordPromptDialogProps {
  isOpen: boolean;
  onClose: () => void;
  onConfirm: (password: string) => void;
  title: string;
  description?: string;
  minLength?: number;
  confirmLabel?: string;
  requireConfirmation?: boolean;
  /** Shown when the prompt opens: why the caller asks again (a refused password). */
  openingError?: string;
  /** The prompt is about a tab: when it ends the keyboard goes to the active tab's terminal. */
  returnToTerminal?: boolean;
}

/** A modal password prompt. It never closes itself: the caller does, in onClose and onConfirm. */
export function PasswordPromptDialog({
  isOpen,
  onClose,
  onConfirm,
  title,
  description,
  minLength = 8,
  confirmLabel = "Confirm",
  requireConfirmation = false,
  openingError = "",
  returnToTerminal = false,
}: PasswordPromptDialogProps) {
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [error, setError] = useState("");

  useEffect(() => {
    if (!isOpen) return;
    setPassword("");
    setConfirmation("");
    setError(openingError);
    // Only an opening takes the caller's text; a later change of it is for the next opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isOpen]);

  if (!isOpen) return null;

  const submit = () => {
    setError("");
    if (password === "") return;
    if (password.length < minLength) {
      setError(`Password must be at least ${minLength} characters.`);
      return;
    }
    if (requireConfirmation && password !== confirmation) {
      setError("Passwords do not match.");
      return;
    }
    onConfirm(password);
  };

  return (
    <Dialog
      titleId="password-prompt-title"
      title={title}
      onClose={onClose}
      className="kd-dialog--420"
      typedInput={password !== "" || confirmation !== ""}
      returnToTerminal={returnToTerminal}
      onSubmit={submit}
    >
      <div className="dialog-body">
        {description && <p className="kd-dialog-text">{description}</p>}
        <Field label="Password" htmlFor="password-prompt-input">
          <PasswordInput
            autoFocus
            id="password-prompt-input"
            value={password}
            onChange={setPassword}
            placeholder="Enter password"
          />
        </Field>
        {requireConfirmation && (
          <Field label="Confirm Password" htmlFor="password-prompt-confirm">
            <PasswordInput
              id="password-prompt-confirm"
              value={confirmation}
              onChange={setConfirmation}
              placeholder="Confirm password"
            />
          </Field>
        )}
        {error && (
          <div className="kd-error-line" role="alert">
            {error}
          </div>
        )}
      </div>
      <div className="dialog-footer">
        <button type="button" className="btn" onClick={onClose}>
          Cancel
        </button>
        <button type="submit" className="btn btn-primary" disabled={password === ""}>
          {confirmLabel}
        </button>
      </div>
    </Dialog>
  );
}
