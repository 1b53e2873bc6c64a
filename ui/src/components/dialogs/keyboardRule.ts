// Where the keyboard goes when a dialog, a question or a strip opens and when it ends: one rule
// for all of them. It starts on the box's first control (its way out when it destroys
// something); it goes back to where the user was working: the active tab's terminal for a
// question about a tab or one opened from the terminal, else the control it was opened from, or
// the terminal (the session tree without one) when that control is gone. Never to the page.
// Outside any box, the active tab's terminal takes it (a connect, a tab shown) unless the user
// is typing in a field or a dialog (`focusIsClaimed`); panels keep theirs (`panelKeyboard`).
import { useLayoutEffect, useRef, useState } from "react";
import type { RefObject } from "react";
import { isDisplayed } from "../../lib/displayed";
import { dispatchPageEvent } from "../../lib/events";
import {
  canTakeKeyboard,
  enterRegion,
  focusHome,
  openModalBox,
  regionOf,
  topModal,
  type ModalLayer,
} from "../../lib/regions";
import { KEYBOARD_BOX, isStandIn, panelOf, placeOf, returnToPanel, type PanelPlace } from "../../lib/panelKeyboard";
import { menuOriginOf } from "../../hooks/contextMenu";
import { afterKeysEnd } from "./keyRelease";

/**
 * The modal dialog on top (one in a hidden tab does not count); the password screen is a
 * screen of its own, not a dialog over the page.
 */
export function openModal(): Element | null {
  const top = topModal();
  return top?.classList.contains("dialog") ? top : null;
}

/** A field, a text area other than a terminal's own, or an editable element. */
function isTypingTarget(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLInputElement || el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLTextAreaElement) return !el.classList.contains("xterm-helper-textarea");
  return (el as HTMLElement).isContentEditable === true;
}

/**
 * Whether the keyboard is where the user chose to type: a field, or inside a dialog. A terminal
 * that connects meanwhile leaves it there.
 */
export function focusIsClaimed(): boolean {
  const active = document.activeElement;
  if (isTypingTarget(active)) return true;
  return active?.closest('[aria-modal="true"]') != null;
}

/**
 * Gives the keyboard to the active tab's terminal (nothing when no tab is open). Rows, tabs and
 * buttons that keep the keyboard after a click would otherwise take the next keys (Enter and
 * Space on a session row open yet another tab).
 */
export function focusActiveTerminal(): void {
  dispatchPageEvent("keldarion:focus-terminal");
}

/**
 * Where the keyboard starts in a box: a control marked `data-autofocus`; in a question that
 * destroys something (it has a danger button), its way out: the control marked `data-cancel`,
 * else the close button; else the box itself, so a stray Enter answers nothing.
 */
export function initialFocus(box: HTMLElement): HTMLElement {
  const usable = (css: string) => {
    const el = box.querySelector(css);
    return canTakeKeyboard(el) ? el : null;
  };
  const marked = usable("[data-autofocus]");
  if (marked) return marked;
  if (box.querySelector(".btn-danger")) {
    const way = usable("[data-cancel]") ?? usable('[aria-label="Close"]');
    if (way) return way;
  }
  return box;
}

/**
 * Gives the keyboard back once the key that ended a box has ended (a key still down would
 * reach it: a terminal sends it to the shell), unless the user put it somewhere meanwhile.
 * `from`: the box that ended; `toTerminal`: it was about a tab; `place`: where the opener stood
 * in a panel when the box opened, so that a panel drawn anew meanwhile keeps the keyboard.
 */
export function giveKeyboardBack(
  opener: Element | null,
  {
    from = null,
    toTerminal = false,
    place = placeOf(opener),
  }: { from?: Element | null; toTerminal?: boolean; place?: PanelPlace | null } = {},
): void {
  afterKeysEnd(() => {
    const active = document.activeElement;
    const free =
      !active ||
      active === document.body ||
      !active.isConnected ||
      isStandIn(active) ||
      boxesStandingIn.has(active) ||
      (from?.contains(active) ?? false);
    if (!free) return;
    const terminal = toTerminal || regionOf(opener) === "terminal";
    if (terminal) {
      if (!enterRegion("terminal")) focusHome();
    } else if (opener !== document.body && canTakeKeyboard(opener)) {
      opener.focus();
      watchHolder(opener);
    } else if (!returnToPanel(place)) {
      focusHome();
    }
  });
}

// Boxes holding the keyboard themselves for want of a control: a box inside one (a question in
// the editor) that ends while its key is still down gives the keyboard back past them.
const boxesStandingIn = new WeakSet<Element>();

/**
 * Puts the keyboard where `box` starts; `standIn` tells whether the box itself had to take it.
 * `lost`: the box takes it back because its own control went, not because it opened.
 */
function place(box: HTMLElement, standIn: { current: boolean }, lost = false): void {
  const start = initialFocus(box);
  start.focus();
  standIn.current = start === box;
  // A box that starts on itself (a question that opens over typing) holds the keyboard by right.
  if (lost && standIn.current) boxesStandingIn.add(box);
  else boxesStandingIn.delete(box);
}

/**
 * Watches a control given the keyboard back until the keyboard leaves it: a list drawn anew
 * without it (a polled row gone) would leave the keyboard on the page, so it goes home instead.
 */
function watchHolder(el: HTMLElement): void {
  // A panel that keeps the keyboard watches its own controls.
  if (panelOf(el)) return;
  const observer = new MutationObserver(() => {
    if (el.isConnected) return;
    stop();
    if (document.activeElement === document.body) focusHome();
  });
  const stop = () => {
    observer.disconnect();
    el.removeEventListener("focusout", stop);
  };
  // Only the child lists of its own ancestors: output drawn elsewhere is never looked at.
  for (let at = el.parentElement; at; at = at.parentElement) observer.observe(at, { childList: true });
  el.addEventListener("focusout", stop);
}

export interface KeyboardBoxOptions {
  /** The box is about a tab: the keyboard goes back to the active tab's terminal. */
  toTerminal?: boolean;
  /**
   * A modal box: a keyboard its own action left nowhere (on a control it disabled, or one gone)
   * comes back to where the box starts, when that is a control of its own (or when the control
   * that went was the box's own).
   */
  modal?: boolean;
  /** The box shows another step: the keyboard starts again there. */
  step?: unknown;
  /** What belongs to the box beyond `box` itself (a question stacked over it). */
  area?: RefObject<HTMLElement>;
  /** A modal box's layer: which boxes it stands over (see `openModalBox`). */
  layer?: ModalLayer;
}

/** The rule above for one box, from its opening to its end. */
export function useKeyboardBox(
  box: RefObject<HTMLElement>,
  { toTerminal = false, modal = false, step, area = box, layer = "dialog" }: KeyboardBoxOptions = {},
): void {
  // Opened now: the box on top is the latest opened of its layer, so it alone hears keys.
  useLayoutEffect(() => (modal ? openModalBox(box, layer) : undefined), [box, modal, layer]);
  // Read while rendering: by the time effects run, a field inside may have taken the focus. A
  // menu's item stands for what the menu was opened from.
  const [opener] = useState(() => (typeof document === "undefined" ? null : menuOriginOf(document.activeElement)));
  // Taken now: once the opener's panel has been drawn anew, the opener no longer says where it stood.
  const [openerPlace] = useState(() => placeOf(opener));
  const toTerminalRef = useRef(toTerminal);
  toTerminalRef.current = toTerminal;
  // The box itself took the keyboard only because its first control could not.
  const standIn = useRef(false);
  // The last control inside the box that had the keyboard.
  const lastInside = useRef<Element | null>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const onFocusIn = (e: FocusEvent) => {
      lastInside.current = e.target instanceof Element && e.target !== el ? e.target : null;
      if (lastInside.current) boxesStandingIn.delete(el);
    };
    el.addEventListener("focusin", onFocusIn);
    return () => el.removeEventListener("focusin", onFocusIn);
  }, [box]);

  useLayoutEffect(() => {
    const el = box.current;
    el?.setAttribute(KEYBOARD_BOX, "");
    if (el && isDisplayed(el) && !el.contains(document.activeElement)) place(el, standIn);
  }, [box, step]);

  // Every render (each key typed in the box): the cheap look at the keyboard comes first.
  useLayoutEffect(() => {
    const el = box.current;
    if (!modal || !el) return;
    const active = document.activeElement;
    const lost =
      !active ||
      active === document.body ||
      (standIn.current && active === el) ||
      (el.contains(active) && active.matches(":disabled"));
    // The box drew away the control of its own that had the keyboard (a wizard's next step): the
    // keyboard stays in the box even when it starts on the box itself.
    const last = lastInside.current;
    const ownGone = (!active || active === document.body) && last !== null && !last.isConnected;
    if ((lost || ownGone) && isDisplayed(el) && topModal() === el && (ownGone || initialFocus(el) !== el)) {
      place(el, standIn, true);
    }
  });

  useLayoutEffect(() => {
    const own = area.current;
    return () => {
      // Only when the focus is still ours: a box closing in a hidden tab leaves the visible one alone.
      const active = document.activeElement;
      const ours = !active || active === document.body || (own?.contains(active) ?? false);
      if (ours || isStandIn(active)) {
        giveKeyboardBack(opener, { from: own, toTerminal: toTerminalRef.current, place: openerPlace });
      }
    };
  }, [area, opener, openerPlace]);
}
