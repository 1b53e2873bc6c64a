import { createContext, useCallback, useContext, useEffect, useRef, useState } from "react";
import type { KeyboardEvent as ReactKeyboardEvent, ReactNode, RefObject } from "react";
import { holdStake } from "../../lib/closeQuestion";
import { isDisplayed } from "../../lib/displayed";
import { useTabScope } from "../../hooks/tabScope";
import { useTabStore } from "../../stores/tabStore";
import { hearsKeys, tabbables, topModal, type ModalLayer } from "../../lib/regions";
import { registerCloseAsk } from "./askToClose";
import { useKeyboardBox } from "./keyboardRule";
import { useEscape } from "./useEscape";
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

export interface DialogProps {
  kind?: DialogKind;
  titleId: string;
  title: ReactNode;
  onClose: () => void;
  /** Extra classes for the dialog box, e.g. its width. */
  className?: string;
  /** Extra classes for the overlay, e.g. to stack above another dialog. */
  overlayClassName?: string;
  role?: "dialog" | "alertdialog";
  /**
   * The dialog holds typed input that closing would throw away: Escape and a press outside
   * (slips, both) then ask first; with nothing typed they close at once.
   */
  typedInput?: boolean;
  /** The dialog is about a tab: when it ends the keyboard goes to the active tab's terminal. */
  returnToTerminal?: boolean;
  onKeyDown?: (e: ReactKeyboardEvent<HTMLDivElement>) => void;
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

type TypedReport = (part: object, typed: boolean) => void;
const TypedParts = createContext<TypedReport | null>(null);

/** A part of a dialog (a section, a tab) says it holds typed input that closing would throw away. */
export function useTypedInput(typed: boolean): void {
  const report = useContext(TypedParts);
  const [part] = useState(() => ({}));
  useEffect(() => {
    report?.(part, typed);
    return () => report?.(part, false);
  }, [report, part, typed]);
}

/**
 * While `typed`, the dialog's typed input is at stake: closing the window (or the dialog's tab)
 * asks first, naming the dialog by its title.
 */
function useTypedStake(overlay: RefObject<HTMLElement>, titleId: string, typed: boolean): void {
  const tabId = useTabScope();
  const sessionName = useTabStore((s) => (tabId ? (s.tabs.find((t) => t.id === tabId)?.session_name ?? "") : ""));
  useEffect(() => {
    if (!typed) return;
    const title = overlay.current?.querySelector(`[id="${titleId}"]`)?.textContent?.trim() || "a dialog";
    return holdStake(`What you typed in "${title}"${sessionName ? ` (${sessionName})` : ""}`, tabId ?? undefined);
  }, [overlay, titleId, typed, tabId, sessionName]);
}

/** A dialog's box inside its overlay. */
const boxOf = (overlay: Element | null): Element | null =>
  overlay?.querySelector(':scope > [aria-modal="true"]') ?? null;

/** Asked before a dialog's typed input is thrown away by a slip. */
function DiscardQuestion({ onKeep, onDiscard }: { onKeep: () => void; onDiscard: () => void }) {
  return (
    <Dialog
      titleId="discard-question-title"
      title="Discard changes?"
      onClose={onKeep}
      className="kd-dialog--400"
      overlayClassName="kd-overlay--top"
      role="alertdialog"
    >
      <p className="kd-dialog-text">What you typed here has not been saved.</p>
      <div className="dialog-footer">
        <button type="button" className="btn" data-cancel onClick={onKeep}>
          Keep editing
        </button>
        <button type="button" className="btn btn-danger" onClick={onDiscard}>
          Discard
        </button>
      </div>
    </Dialog>
  );
}

/**
 * A modal box with a titled header. Escape and a press on the overlay outside the box close it,
 * asking first when that would throw typed input away.
 */
export function Dialog({
  kind,
  titleId,
  title,
  onClose,
  className,
  overlayClassName,
  role = "dialog",
  typedInput = false,
  returnToTerminal = false,
  onKeyDown,
  onSubmit,
  formClassName,
  closeGlyph = "×",
  closeDisabled = false,
  children,
}: DialogProps) {
  const overlayRef = useRef<HTMLDivElement>(null);
  const [asking, setAsking] = useState(false);
  const [typedParts, setTypedParts] = useState<ReadonlySet<object>>(new Set());
  const report = useCallback<TypedReport>(
    (part, on) =>
      setTypedParts((parts) => {
        if (parts.has(part) === on) return parts;
        const next = new Set(parts);
        if (on) next.add(part);
        else next.delete(part);
        return next;
      }),
    [],
  );
  useTypedStake(overlayRef, titleId, typedInput || typedParts.size > 0);
  // What runs once the dialog has closed by a slip (a shortcut that swaps dialogs opens the next).
  const afterClose = useRef<(() => void) | undefined>();
  const slip = (then?: () => void) => {
    if (closeDisabled) return;
    if (typedInput || typedParts.size > 0) {
      afterClose.current = then;
      setAsking(true);
    } else {
      onClose();
      then?.();
    }
  };
  const slipRef = useRef(slip);
  slipRef.current = slip;
  useEffect(() => {
    const box = boxOf(overlayRef.current);
    return box ? registerCloseAsk(box, (then) => slipRef.current(then)) : undefined;
  }, []);
  // Every tab keeps its views mounted: a prompt waiting in a hidden tab must not take the
  // Escape typed into the visible one (a terminal editor, another dialog).
  // Only the dialog on top hears it: a question over this one keeps its own keys.
  useEscape(true, () => {
    if (!isDisplayed(overlayRef.current) || topModal() !== boxOf(overlayRef.current)) return false;
    slip();
  });
  const inner = (
    <TypedParts.Provider value={report}>
      <div className="dialog-header">
        <h2 className="dialog-title" id={titleId}>
          {title}
        </h2>
        <button type="button" className="btn-icon" aria-label="Close" disabled={closeDisabled} onClick={onClose}>
          {closeGlyph}
        </button>
      </div>
      {children}
    </TypedParts.Provider>
  );
  return (
    <DialogFrame
      kind={kind}
      overlayRef={overlayRef}
      className={className}
      overlayClassName={overlayClassName}
      role={role}
      labelledBy={titleId}
      onBackdrop={closeDisabled ? undefined : () => slip()}
      returnToTerminal={returnToTerminal}
      onKeyDown={onKeyDown}
      over={
        asking && (
          <DiscardQuestion
            onKeep={() => {
              afterClose.current = undefined;
              setAsking(false);
            }}
            onDiscard={() => {
              const then = afterClose.current;
              afterClose.current = undefined;
              setAsking(false);
              onClose();
              then?.();
            }}
          />
        )
      }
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
 * way out when it destroys something, Escape answers no, and the keyboard goes back by the same
 * rule once the question is gone (and its key has ended). `box` holds the question's buttons.
 */
export function useInlineQuestion(box: RefObject<HTMLElement>, onCancel: () => void): void {
  useKeyboardBox(box);
  useEscape(true, () => {
    if (!isDisplayed(box.current) || !hearsKeys(box.current)) return false;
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

/**
 * A question acts once: the first answer wraps up the question, and a second press (a double
 * click, another of its buttons) while that answer runs does nothing. An answer that returns a
 * promise holds the question until it settles, so a question still shown after a failed
 * answer can be answered again.
 */
export function actOnce(): <A extends unknown[]>(answer: (...args: A) => unknown) => (...args: A) => void {
  let answering = false;
  return (answer) =>
    (...args) => {
      if (answering) return;
      answering = true;
      let result: unknown;
      try {
        result = answer(...args);
      } catch (e) {
        answering = false;
        throw e;
      }
      if (result instanceof Promise) result.finally(() => (answering = false)).catch(() => {});
    };
}

export type ActOnce = ReturnType<typeof actOnce>;

/**
 * The same actOnce across renders while `key` stays the same, and a fresh one when it changes:
 * keyed by the question shown, each question takes its own one answer.
 */
export function useActOnce(key?: unknown): ActOnce {
  const held = useRef<{ key: unknown; once: ActOnce } | null>(null);
  if (held.current === null || held.current.key !== key) held.current = { key, once: actOnce() };
  return held.current.once;
}
