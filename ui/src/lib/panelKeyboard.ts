// A panel that draws itself anew while it works (a crontab reloaded after Save, a list polled
// again, a Stop button that goes with its answer) takes away the control that had the keyboard.
// The keyboard then stays in that panel: the panel itself holds it while it has nothing to give
// it to, the same control (known by the name its panel gives it) takes it once it is back, else
// the panel's first control (the one it marks `data-panel-entry`, where its work is typed, when
// it has one). It never falls to the page, and never to the terminal, which would send the next
// keys to the shell.
import { createContext, useCallback, useContext, useEffect } from "react";
import type { RefObject } from "react";
import { canTakeKeyboard, tabbables } from "./regions";

/** The attribute that marks a panel keeping the keyboard (it also needs tabIndex -1). */
export const KEEPS_KEYBOARD = "data-keeps-keyboard";
/** The attribute of a box (a dialog, a question) that gives the keyboard back itself when it ends. */
export const KEYBOARD_BOX = "data-keyboard-box";

/**
 * The attribute by which a panel names each of its controls, so that a control drawn anew is
 * known again. A control repeated per row carries the row in its name (`cron-command:3`).
 */
export const CONTROL = "data-control";

/** The row the controls below stand in, for those that repeat per row. */
export const ControlRow = createContext<string | null>(null);

/** Names a control, with the row it stands in when it is inside one. */
export function useControlName(): (name: string) => string {
  const row = useContext(ControlRow);
  return useCallback((name: string) => (row === null ? name : `${name}:${row}`), [row]);
}

/** Where a control stood: its panel and its name, so that it can be found once drawn anew. */
export interface PanelPlace {
  panel: HTMLElement;
  /** Null for a control the panel does not name: it is not looked for again. */
  name: string | null;
  /** Among the panel's controls of that name, which one. */
  nth: number;
}

export function panelOf(el: Element | null): HTMLElement | null {
  return el?.closest<HTMLElement>(`[${KEEPS_KEYBOARD}]`) ?? null;
}

const named = (panel: HTMLElement, name: string) => tabbables(panel).filter((c) => c.getAttribute(CONTROL) === name);

/** The place of a control inside a keeping panel; null outside one. */
export function placeOf(el: Element | null): PanelPlace | null {
  const panel = panelOf(el);
  if (!el || !panel || el === panel) return null;
  const name = el.getAttribute(CONTROL);
  const nth = name === null ? 0 : named(panel, name).indexOf(el as HTMLElement);
  return { panel, name, nth: Math.max(0, nth) };
}

/** The control of `place` when it is back and can take the keyboard. */
function sameControl(place: PanelPlace): HTMLElement | null {
  if (place.name === null) return null;
  const twins = named(place.panel, place.name);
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
