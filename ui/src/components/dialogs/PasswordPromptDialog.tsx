import { useEffect, useRef, useState } from "react";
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
}: PasswordPromptDialogProps) {
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [error, setError] = useState("");
  const fieldRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!isOpen) return;
    setPassword("");
    setConfirmation("");
    setError("");
    const timer = setTimeout(() => fieldRef.current?.focus(), 50);
    return () => clearTimeout(timer);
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
      closeOnEscape
      onSubmit={submit}
    >
      <div className="dialog-body">
        {description && <p className="kd-dialog-text">{description}</p>}
        <Field label="Password" htmlFor="password-prompt-input">
          <PasswordInput
            ref={fieldRef}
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
        {error && <div className="kd-error-line">{error}</div>}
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
