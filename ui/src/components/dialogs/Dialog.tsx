import { useRef } from "react";
import type { ReactNode } from "react";
import { useEscape } from "./useEscape";
import "./dialogs.css";

export interface DialogProps {
  titleId: string;
  title: ReactNode;
  onClose: () => void;
  /** Extra classes for the dialog box, e.g. its width. */
  className?: string;
  /** Extra classes for the overlay, e.g. to stack above another dialog. */
  overlayClassName?: string;
  role?: "dialog" | "alertdialog";
  closeOnEscape?: boolean;
  /** When given, the header and content sit inside a form that submits here. */
  onSubmit?: () => void;
  formClassName?: string;
  /** The close button's glyph. */
  closeGlyph?: ReactNode;
  children: ReactNode;
}

/** Cancel, and the submit button of a dialog that creates or edits a record. */
export function SaveFooter({
  saving,
  editing,
  disabled,
  onCancel,
}: {
  saving: boolean;
  editing: boolean;
  disabled: boolean;
  onCancel: () => void;
}) {
  return (
    <div className="dialog-footer">
      <button type="button" className="btn" onClick={onCancel}>
        Cancel
      </button>
      <button type="submit" className="btn btn-primary" disabled={disabled}>
        {saving ? "Saving..." : editing ? "Save" : "Create"}
      </button>
    </div>
  );
}

/** A modal box with a titled header; a press on the overlay outside the box closes it. */
export function Dialog({
  titleId,
  title,
  onClose,
  className,
  overlayClassName,
  role = "dialog",
  closeOnEscape = false,
  onSubmit,
  formClassName,
  closeGlyph = "×",
  children,
}: DialogProps) {
  const overlayRef = useRef<HTMLDivElement>(null);
  // Every tab keeps its views mounted: a prompt waiting in a hidden tab must not take the
  // Escape typed into the visible one (a terminal editor, another dialog).
  useEscape(closeOnEscape, () => {
    if (!overlayRef.current?.closest("[hidden]")) onClose();
  });
  const inner = (
    <>
      <div className="dialog-header">
        <h2 className="dialog-title" id={titleId}>
          {title}
        </h2>
        <button type="button" className="btn-icon" aria-label="Close" onClick={onClose}>
          {closeGlyph}
        </button>
      </div>
      {children}
    </>
  );
  return (
    <div
      ref={overlayRef}
      className={overlayClassName ? `dialog-overlay ${overlayClassName}` : "dialog-overlay"}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className={className ? `dialog ${className}` : "dialog"} role={role} aria-modal="true" aria-labelledby={titleId}>
        {onSubmit ? (
          <form
            className={formClassName}
            onSubmit={(e) => {
              e.preventDefault();
              onSubmit();
            }}
          >
            {inner}
          </form>
        ) : (
          inner
        )}
      </div>
    </div>
  );
}
