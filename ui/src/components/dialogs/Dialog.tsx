import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { KeyboardEvent as ReactKeyboardEvent, ReactNode, RefObject } from "react";
import { isDisplayed } from "../../lib/displayed";
import { afterKeysEnd } from "./keyRelease";
import { useEscape } from "./useEscape";
import "./dialogs.css";

const TABBABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

function tabbables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(TABBABLE)].filter((el) => !el.closest("[hidden]"));
}

/**
 * Where the keyboard starts in a box: a control marked `data-autofocus`; in a question that
 * destroys something (it has a danger button), its way out: the control marked `data-cancel`,
 * else the close button; else the box itself, so a stray Enter answers nothing.
 */
export function initialFocus(box: HTMLElement): HTMLElement {
  const usable = (el: HTMLElement | null) => (el && !el.closest("[hidden]") && !el.matches(":disabled") ? el : null);
  const marked = usable(box.querySelector<HTMLElement>("[data-autofocus]"));
  if (marked) return marked;
  if (box.querySelector(".btn-danger")) {
    const way =
      usable(box.querySelector<HTMLElement>("[data-cancel]")) ??
      usable(box.querySelector<HTMLElement>('[aria-label="Close"]'));
    if (way) return way;
  }
  return box;
}

/**
 * Gives the keyboard back to `el` once the key that closed a box has ended (a key still down
 * would reach it: a terminal sends it to the shell), unless the user put it somewhere meanwhile.
 */
export function returnFocus(el: Element | null, from: Element | null = null): void {
  if (!(el instanceof HTMLElement)) return;
  afterKeysEnd(() => {
    const active = document.activeElement;
    const free = !active || active === document.body || !active.isConnected || (from?.contains(active) ?? false);
    if (free && el.isConnected) el.focus();
  });
}

export interface DialogFrameProps {
  /** Extra classes for the dialog box. */
  className?: string;
  /** Extra classes for the overlay. */
  overlayClassName?: string;
  role?: "dialog" | "alertdialog";
  labelledBy?: string;
  label?: string;
  describedBy?: string;
  /** A press on the overlay outside the box; absent, such presses are ignored. */
  onBackdrop?: () => void;
  overlayRef?: RefObject<HTMLDivElement>;
  children: ReactNode;
}

/**
 * The modal overlay and box. While open, Tab and Shift+Tab cycle inside the box; on close the
 * focus goes back to the element that had it when the box opened.
 */
export function DialogFrame({
  className,
  overlayClassName,
  role = "dialog",
  labelledBy,
  label,
  describedBy,
  onBackdrop,
  overlayRef,
  children,
}: DialogFrameProps) {
  const ownOverlay = useRef<HTMLDivElement>(null);
  const overlay = overlayRef ?? ownOverlay;
  const boxRef = useRef<HTMLDivElement>(null);
  // Read while rendering: by the time effects run, a field inside may have taken the focus.
  const [opener] = useState(() => (typeof document === "undefined" ? null : document.activeElement));

  useLayoutEffect(() => {
    const box = boxRef.current;
    if (box && isDisplayed(box) && !box.contains(document.activeElement)) initialFocus(box).focus();
    return () => {
      // Only when the focus is still ours: a box closing in a hidden tab leaves the visible one alone.
      const active = document.activeElement;
      const ours = !active || active === document.body || (box?.contains(active) ?? false);
      if (ours && opener !== document.body) returnFocus(opener, box);
    };
  }, [opener]);

  // The focus left the box (a press on the overlay): the next Tab brings it back.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const box = boxRef.current;
      if (e.key !== "Tab" || e.defaultPrevented || !box || !isDisplayed(box)) return;
      if (document.activeElement?.closest('[aria-modal="true"]')) return;
      e.preventDefault();
      (tabbables(box)[0] ?? box).focus();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const box = boxRef.current;
    if (e.key !== "Tab" || e.defaultPrevented || !box) return;
    const items = tabbables(box);
    const active = document.activeElement;
    if (items.length === 0) {
      e.preventDefault();
      box.focus();
    } else if (e.shiftKey && (active === items[0] || active === box)) {
      e.preventDefault();
      items[items.length - 1].focus();
    } else if (!e.shiftKey && active === items[items.length - 1]) {
      e.preventDefault();
      items[0].focus();
    }
  };

  return (
    <div
      ref={overlay}
      role="presentation"
      className={overlayClassName ? `dialog-overlay ${overlayClassName}` : "dialog-overlay"}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onBackdrop?.();
      }}
    >
      <div
        ref={boxRef}
        className={className ? `dialog ${className}` : "dialog"}
        role={role}
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-label={label}
        aria-describedby={describedBy}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}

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
  /** While set, neither the close button nor a press outside closes the dialog. */
  closeDisabled?: boolean;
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
  closeDisabled = false,
  children,
}: DialogProps) {
  const overlayRef = useRef<HTMLDivElement>(null);
  // Every tab keeps its views mounted: a prompt waiting in a hidden tab must not take the
  // Escape typed into the visible one (a terminal editor, another dialog).
  useEscape(closeOnEscape, () => {
    if (!isDisplayed(overlayRef.current)) return false;
    onClose();
  });
  const inner = (
    <>
      <div className="dialog-header">
        <h2 className="dialog-title" id={titleId}>
          {title}
        </h2>
        <button type="button" className="btn-icon" aria-label="Close" disabled={closeDisabled} onClick={onClose}>
          {closeGlyph}
        </button>
      </div>
      {children}
    </>
  );
  return (
    <DialogFrame
      overlayRef={overlayRef}
      className={className}
      overlayClassName={overlayClassName}
      role={role}
      labelledBy={titleId}
      onBackdrop={closeDisabled ? undefined : onClose}
    >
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
    </DialogFrame>
  );
}

/**
 * An inline question (a bar or a strip in a panel) takes the keyboard as a dialog does: on its
 * way out when it destroys something, Escape answers no, and the keyboard goes back to where it
 * was once the question is gone (and its key has ended). `box` holds the question's buttons.
 */
export function useInlineQuestion(box: RefObject<HTMLElement>, onCancel: () => void): void {
  const [opener] = useState(() => (typeof document === "undefined" ? null : document.activeElement));
  useLayoutEffect(() => {
    const el = box.current;
    if (el && isDisplayed(el)) initialFocus(el).focus();
    return () => {
      const active = document.activeElement;
      const ours = !active || active === document.body || (el?.contains(active) ?? false);
      if (ours && opener !== document.body) returnFocus(opener, el);
    };
  }, [box, opener]);
  useEscape(true, () => {
    if (!isDisplayed(box.current)) return false;
    onCancel();
  });
}

/** An inline question's box: see `useInlineQuestion`. Mark its way out with `data-cancel`. */
export function InlineQuestion({
  as = "div",
  className,
  role,
  "aria-label": label,
  onCancel,
  children,
}: {
  as?: "div" | "span";
  className?: string;
  role?: string;
  "aria-label"?: string;
  onCancel: () => void;
  children: ReactNode;
}) {
  const box = useRef<HTMLElement>(null);
  useInlineQuestion(box, onCancel);
  const Tag = as;
  return (
    <Tag ref={box as RefObject<HTMLDivElement & HTMLSpanElement>} className={className} role={role} aria-label={label}>
      {children}
    </Tag>
  );
}
