import { useEffect, useRef } from "react";
import type { KeyboardEvent as ReactKeyboardEvent, ReactNode, RefObject } from "react";
import { isDisplayed } from "../../lib/displayed";
import { tabbables, topModal, type ModalLayer } from "../../lib/regions";
import { useKeyboardBox } from "./keyboardRule";
import "./dialogs.css";

/** The dialogs the window's own shortcuts open and swap. */
export type DialogKind = "settings" | "shortcuts";

/** The kind of a dialog's box, when it is one the window's shortcuts know. */
export function dialogKindOf(box: Element): DialogKind | null {
  const kind = box.getAttribute("data-dialog");
  return kind === "settings" || kind === "shortcuts" ? kind : null;
}

export interface DialogFrameProps {
  /** Which of the window's own dialogs the box is, if one. */
  kind?: DialogKind;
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
  /** The box is about a tab: when it ends the keyboard goes to the active tab's terminal. */
  returnToTerminal?: boolean;
  /** Keys pressed inside the box, before its own handling of Tab. */
  onKeyDown?: (e: ReactKeyboardEvent<HTMLDivElement>) => void;
  /** A question stacked over the box, part of it: the keyboard goes back once both end. */
  over?: ReactNode;
  /** Which boxes it stands over: a dialog, unless a question over every dialog. */
  layer?: ModalLayer;
  children: ReactNode;
}

/**
 * The modal overlay and box. While open, Tab and Shift+Tab cycle inside the box; where the
 * keyboard starts and where it goes on close follow the rule of `useKeyboardBox`.
 */
export function DialogFrame({
  kind,
  className,
  overlayClassName,
  role = "dialog",
  labelledBy,
  label,
  describedBy,
  onBackdrop,
  overlayRef,
  returnToTerminal = false,
  onKeyDown: onBoxKey,
  over,
  layer = "dialog",
  children,
}: DialogFrameProps) {
  const ownOverlay = useRef<HTMLDivElement>(null);
  const overlay = overlayRef ?? ownOverlay;
  const boxRef = useRef<HTMLDivElement>(null);
  useKeyboardBox(boxRef, { toTerminal: returnToTerminal, modal: true, area: overlay, layer });

  // The focus left the box (a press on the overlay): the next Tab brings it back.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const box = boxRef.current;
      // Only the box on top: one beneath would pull the keyboard under the one over it.
      if (e.key !== "Tab" || e.defaultPrevented || !box || !isDisplayed(box) || topModal() !== box) return;
      if (document.activeElement?.closest('[aria-modal="true"]')) return;
      e.preventDefault();
      (tabbables(box)[0] ?? box).focus();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    onBoxKey?.(e);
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
        if (e.target !== e.currentTarget) return;
        // The keyboard stays where it is: a press outside never drops it to the page.
        e.preventDefault();
        onBackdrop?.();
      }}
    >
      <div
        ref={boxRef}
        className={className ? `dialog ${className}` : "dialog"}
        data-dialog={kind}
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
      {over}
    </div>
  );
}
