// The window's regions for the keyboard: the session tree, the tab strip, the terminal and the
// right panel. F6 moves to the next one and Shift+F6 to the previous, so the keyboard can always
// leave the terminal, which keeps every other key for the shell. Each region is an element marked
// `data-region`; inside it, the control marked `data-region-entry` is where the keyboard lands
// (the terminal is asked to take it).
import { isDisplayed } from "./displayed";
import { dispatchPageEvent, type PageEventDetails } from "./events";

export const REGIONS = ["sidebar", "tabs", "terminal", "panel"] as const;
export type Region = (typeof REGIONS)[number];

const TABBABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

/** The controls Tab reaches inside `box`, in order, leaving out those in hidden parts. */
export function tabbables(box: Element): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(TABBABLE)].filter((el) => !el.closest("[hidden]"));
}

/** On the page, shown and enabled: a control that can take the keyboard now. */
export const canTakeKeyboard = (el: Element | null): el is HTMLElement =>
  el instanceof HTMLElement && isDisplayed(el) && !el.matches(":disabled");

/** F6 alone or with Shift: the keys that move between regions. */
export const isRegionKey = (e: Pick<KeyboardEvent, "key" | "ctrlKey" | "altKey" | "metaKey">): boolean =>
  e.key === "F6" && !e.ctrlKey && !e.altKey && !e.metaKey;

/**
 * The region after `current` among those `shown` (before it, `backwards`), round the ends. From
 * outside every region the first (the last) is next.
 */
export function nextRegion(shown: readonly Region[], current: Region | null, backwards: boolean): Region | null {
  if (shown.length === 0) return null;
  const order = REGIONS.filter((r) => shown.includes(r));
  const at = current === null ? -1 : order.indexOf(current);
  if (at < 0) return backwards ? order[order.length - 1] : order[0];
  return order[(at + (backwards ? order.length - 1 : 1)) % order.length];
}

function regionElement(name: Region): HTMLElement | null {
  const el = document.querySelector<HTMLElement>(`[data-region="${name}"]`);
  // A collapsed side panel keeps its content, with no width to show it.
  return el && isDisplayed(el) && el.getBoundingClientRect().width > 0 ? el : null;
}

/** Where the keyboard lands in a region: its entry (or the entry's first control), else its first control. */
function entryOf(region: HTMLElement): HTMLElement | null {
  const entry = [...region.querySelectorAll<HTMLElement>("[data-region-entry]")].find(isDisplayed);
  if (entry) {
    const inside = entry.matches(TABBABLE) ? entry : tabbables(entry)[0];
    if (canTakeKeyboard(inside ?? null)) return inside;
  }
  return tabbables(region).find(canTakeKeyboard) ?? null;
}

/** Gives the keyboard to a region's entry; false when the region is not shown or has nothing to take it. */
export function enterRegion(name: Region): boolean {
  if (name === "terminal") {
    // The terminal takes the keyboard itself: only it knows whether its emulator is up.
    const ask: PageEventDetails["keldarion:focus-terminal"] = { now: true };
    dispatchPageEvent("keldarion:focus-terminal", ask);
    return ask.taken === true;
  }
  const region = regionElement(name);
  const entry = region && entryOf(region);
  if (!entry) return false;
  entry.focus();
  return document.activeElement === entry;
}

export function regionOf(el: Element | null): Region | null {
  const name = el?.closest("[data-region]")?.getAttribute("data-region");
  return REGIONS.find((r) => r === name) ?? null;
}

/**
 * How high a modal box stands: a dialog (and a question over it, opened later); a question that
 * stands over every dialog (a server's key, which the back end waits on); the vault's screen.
 */
export type ModalLayer = "dialog" | "question" | "screen";
const RANK: Record<ModalLayer, number> = { dialog: 0, question: 1, screen: 2 };

/** The modal boxes open, in the order they opened. */
const opened: Array<{ box: { readonly current: Element | null }; rank: number }> = [];

/** Registers an opened modal box (its element may change while it is open); returns its close. */
export function openModalBox(box: { readonly current: Element | null }, layer: ModalLayer = "dialog"): () => void {
  const entry = { box, rank: RANK[layer] };
  opened.push(entry);
  return () => {
    const at = opened.indexOf(entry);
    if (at >= 0) opened.splice(at, 1);
  };
}

/**
 * The modal box on top, the one that alone hears keys: the latest opened of the highest layer
 * (a question opened over its dialog, the host-key question over every dialog). One in a hidden
 * tab does not count.
 */
export function topModal(): Element | undefined {
  let top: Element | undefined;
  let rank = -1;
  for (const entry of opened) {
    const el = entry.box.current;
    if (el && entry.rank >= rank && isDisplayed(el)) {
      top = el;
      rank = entry.rank;
    }
  }
  return top;
}

/** Whether `el` is inside the modal box on top, or no modal box is open. */
export function hearsKeys(el: Element | null): boolean {
  const top = topModal();
  return top === undefined || (el !== null && top.contains(el));
}

/** F6 and Shift+F6 anywhere in the window; the key is taken when it moved the keyboard. */
export function onRegionKey(e: KeyboardEvent): void {
  // A modal box on screen keeps the keyboard, so F6 leads nowhere else.
  if (!isRegionKey(e) || e.defaultPrevented || topModal() !== undefined) return;
  e.preventDefault();
  const shown = REGIONS.filter((r) => regionElement(r) !== null);
  let current = regionOf(document.activeElement);
  // A region with nothing to take the keyboard (an empty strip) is passed over.
  for (let tries = 0; tries < shown.length; tries++) {
    const next = nextRegion(shown, current, e.shiftKey);
    if (next === null || enterRegion(next)) return;
    current = next;
  }
}

// Set when the keyboard had to go home before the layout was there (right after the vault opened).
let homeWanted = false;

/**
 * Where the keyboard goes when the place it came from is gone: the active tab's terminal, else
 * the session tree. Before the layout is shown, it goes there once the layout is (`layoutShown`).
 */
export function focusHome(): void {
  homeWanted = !enterRegion("terminal") && !enterRegion("sidebar");
}

/** The layout is on screen: a keyboard that was sent home meanwhile, and is still nowhere, goes there. */
export function layoutShown(): void {
  if (!homeWanted) return;
  homeWanted = false;
  const active = document.activeElement;
  if (!active || active === document.body) focusHome();
}
