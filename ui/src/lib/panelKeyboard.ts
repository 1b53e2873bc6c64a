// A panel that draws itself anew while it works (a crontab reloaded after Save, a list polled
// again, a Stop button that goes with its answer) takes away the control that had the keyboard.
// The keyboard then stays in that panel: the panel itself holds it while it has nothing to give
// it to, the same control takes it once it is back, else the panel's first control (the one it
// marks `data-panel-entry`, where its work is typed, when it has one). It never falls to the
// page, and never to the terminal, which would send the next keys to the shell.
import { useEffect } from "react";
import type { RefObject } from "react";
import { canTakeKeyboard, tabbables } from "./regions";

/** The attribute that marks a panel keeping the keyboard (it also needs tabIndex -1). */
export const KEEPS_KEYBOARD = "data-keeps-keyboard";
/** The attribute of a box (a dialog, a question) that gives the keyboard back itself when it ends. */
export const KEYBOARD_BOX = "data-keyboard-box";

// Attributes that tell one control from its neighbours and stay the same when it is drawn anew.
const NAMING = ["aria-label", "name", "type", "role", "placeholder", "data-path", "data-row-key", "data-command-id"];

/** What a control is, from the panel down, in words that survive its being drawn anew. */
function signature(el: Element, panel: Element): string {
  const parts: string[] = [];
  for (let at: Element | null = el; at && at !== panel; at = at.parentElement) {
    // Modifier classes (`--active`) say how it looks now, not what it is.
    const classes = [...at.classList].filter((c) => !c.includes("--")).sort();
    const named = NAMING.map((a) => at.getAttribute(a)).filter((v) => v !== null);
    parts.push([at.tagName, ...classes, ...named].join(" "));
  }
  return parts.join(" < ");
}

/** Where a control stood: its panel and what it was, so that it can be found once drawn anew. */
export interface PanelPlace {
  panel: HTMLElement;
  signature: string;
  /** Among the panel's controls of the same signature, which one. */
  nth: number;
}

export function panelOf(el: Element | null): HTMLElement | null {
  return el?.closest<HTMLElement>(`[${KEEPS_KEYBOARD}]`) ?? null;
}

/** The place of a control inside a keeping panel; null outside one. */
export function placeOf(el: Element | null): PanelPlace | null {
  const panel = panelOf(el);
  if (!el || !panel || el === panel) return null;
  const sig = signature(el, panel);
  const twins = tabbables(panel).filter((c) => signature(c, panel) === sig);
  return { panel, signature: sig, nth: Math.max(0, twins.indexOf(el as HTMLElement)) };
}

/** The control of `place` when it is back and can take the keyboard. */
function sameControl(place: PanelPlace): HTMLElement | null {
  const twins = tabbables(place.panel).filter((c) => signature(c, place.panel) === place.signature);
  const el = twins[Math.min(place.nth, twins.length - 1)] ?? null;
  return canTakeKeyboard(el) ? el : null;
}

// The panel is working (`aria-busy`): its first control may be only the one of the moment.
const busy = (panel: HTMLElement) => panel.matches('[aria-busy="true"]') || !!panel.querySelector('[aria-busy="true"]');

function firstControl(panel: HTMLElement): HTMLElement | null {
  const entry = [...panel.querySelectorAll("[data-panel-entry]")].find(canTakeKeyboard);
  return entry ?? tabbables(panel).find(canTakeKeyboard) ?? null;
}

/** Panels holding the keyboard themselves, with the place of the control they hold it for. */
const holding = new Map<HTMLElement, PanelPlace>();

/** Whether `el` is a panel holding the keyboard for a control of its own that went. */
export const isStandIn = (el: Element | null): boolean => el instanceof HTMLElement && holding.has(el);

/** Gives the keyboard on to the control it is held for, else to the panel's first, once idle. */
function passOn(panel: HTMLElement): void {
  const place = holding.get(panel);
  if (!place || document.activeElement !== panel) {
    holding.delete(panel);
    return;
  }
  const target = sameControl(place) ?? (busy(panel) ? null : firstControl(panel));
  if (!target) return;
  holding.delete(panel);
  target.focus();
  // A text drawn anew puts its caret first: the keys typed on follow what is there.
  if (target instanceof HTMLTextAreaElement || (target instanceof HTMLInputElement && target.type === "text")) {
    target.setSelectionRange(target.value.length, target.value.length);
  }
}

/**
 * Puts the keyboard back in the panel of `place`: on its control, else on its first control,
 * else on the panel until it has one. False when the panel is gone or not shown.
 */
export function returnToPanel(place: PanelPlace | null): boolean {
  const panel = place?.panel;
  if (!place || !panel || !canTakeKeyboard(panel)) return false;
  holding.set(panel, place);
  panel.focus();
  passOn(panel);
  return true;
}

/** The watcher of one panel: see the top of this file. */
export function useKeepKeyboard(ref: RefObject<HTMLElement>): void {
  useEffect(() => {
    const panel = ref.current;
    if (!panel) return;
    // The control that has the keyboard in this panel, and where it stands.
    let holder: HTMLElement | null = null;
    let place: PanelPlace | null = null;
    const onFocusIn = (e: FocusEvent) => {
      const el = e.target;
      if (!(el instanceof HTMLElement) || el === panel) return;
      // A dialog or a question gives the keyboard back by its own rule when it ends.
      const own = !el.closest(`[${KEYBOARD_BOX}], [aria-modal="true"]`);
      holder = own ? el : null;
      place = own ? placeOf(el) : null;
    };
    const onFocusOut = (e: FocusEvent) => {
      // Moved on by the user to somewhere outside: no longer this panel's to keep.
      if (e.relatedTarget instanceof Node && !panel.contains(e.relatedTarget)) holder = place = null;
    };
    const observer = new MutationObserver(() => {
      if (holding.has(panel)) {
        passOn(panel);
        return;
      }
      if (!holder || !place) return;
      const active = document.activeElement;
      const gone = !holder.isConnected || holder.matches(":disabled");
      const lost = !active || active === document.body || active === holder || !active.isConnected;
      if (!gone || !lost) return;
      const from = place;
      holder = place = null;
      returnToPanel(from);
    });
    observer.observe(panel, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ["disabled", "aria-busy"],
    });
    panel.addEventListener("focusin", onFocusIn);
    panel.addEventListener("focusout", onFocusOut);
    return () => {
      observer.disconnect();
      panel.removeEventListener("focusin", onFocusIn);
      panel.removeEventListener("focusout", onFocusOut);
      holding.delete(panel);
    };
  }, [ref]);
}
