// Where the keyboard goes: the active tab's terminal, unless the user is typing somewhere else.
// Rows, tabs and buttons that keep the focus after a click would otherwise take the next keys
// (Enter and Space on a session row open yet another tab).
import { topModal } from "../../lib/regions";
import { dispatchPageEvent } from "../../lib/events";

/** A field, a text area other than a terminal's own, or an editable element. */
export function isTypingTarget(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLInputElement || el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLTextAreaElement) return !el.classList.contains("xterm-helper-textarea");
  return (el as HTMLElement).isContentEditable === true;
}

/**
 * The modal dialog on top (one in a hidden tab does not count); the password screen is a
 * screen of its own, not a dialog over the page.
 */
export function openModal(): Element | null {
  const top = topModal();
  return top?.classList.contains("dialog") ? top : null;
}

/**
 * Whether the focus is where the user chose to type: a field, or inside a dialog. A terminal
 * that connects meanwhile leaves it there.
 */
export function focusIsClaimed(): boolean {
  const active = document.activeElement;
  if (isTypingTarget(active)) return true;
  return active?.closest('[aria-modal="true"]') != null;
}

/** Gives the keyboard to the active tab's terminal (nothing when no tab is open). */
export function focusActiveTerminal(): void {
  dispatchPageEvent("keldarion:focus-terminal");
}
