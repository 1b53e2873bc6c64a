import { useCallback, useEffect, useRef, useState } from "react";
import type { KeyboardEvent as ReactKeyboardEvent, ReactNode, RefObject } from "react";
import { holdStake } from "../../lib/closeQuestion";
import { isDisplayed } from "../../lib/displayed";
import { useTabScope } from "../../hooks/tabScope";
import { useTabStore } from "../../stores/tabStore";
import { topModal } from "../../lib/regions";
import { registerCloseAsk } from "./askToClose";
import { DialogFrame, type DialogKind } from "./DialogFrame";
import { TypedParts, type TypedReport } from "./typedInput";
import { useEscape } from "./useEscape";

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
