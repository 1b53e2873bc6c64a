// What every context menu of the page shares: it stays inside the window wherever it was opened,
// and the arrow keys move between its items.
import { useLayoutEffect, useRef, useState } from "react";
import type { CSSProperties, KeyboardEvent } from "react";

const MARGIN = 4;

// What each open menu was opened from, for the keyboard once the menu is gone.
const origins = new WeakMap<Element, Element>();

/**
 * What a control stands for when a box it opened ends: itself, or, for an item of a menu, the
 * control the menu was opened from (none when the menu came from the pointer).
 */
export function menuOriginOf(el: Element | null): Element | null {
  const menu = el?.closest('[role="menu"]');
  return menu ? (origins.get(menu) ?? null) : el;
}

/**
 * Where a menu of the given size opened at (x, y) goes: to the left of the point when it would
 * leave the window on the right, above it when it would leave at the bottom (pushed down to
 * the window's top when it is taller than the room above), never past the top or left edge.
 */
export function placeWithin(
  x: number,
  y: number,
  width: number,
  height: number,
  viewWidth: number,
  viewHeight: number,
): { left: number; top: number } {
  let left = x;
  if (x + width + MARGIN > viewWidth) left = x - width >= MARGIN ? x - width : viewWidth - width - MARGIN;
  let top = y;
  if (y + height + MARGIN > viewHeight) top = y - height >= MARGIN ? y - height : viewHeight - height - MARGIN;
  return { left: Math.max(MARGIN, left), top: Math.max(MARGIN, top) };
}

/**
 * The style that keeps a menu opened at (x, y) inside the window; `ref` goes on the menu. It is
 * measured before the first paint, so it never shows cut off first. A menu taller than the
 * window scrolls. `origin`: the control it was opened from, when the keyboard should go back there.
 */
export function useMenuPlacement(x: number, y: number, origin?: Element | null) {
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: x, top: y });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (origin) origins.set(el, origin);
    const r = el.getBoundingClientRect();
    setPlace(placeWithin(x, y, r.width, r.height, window.innerWidth, window.innerHeight));
  }, [x, y, origin]);
  const style: CSSProperties = {
    left: place.left,
    top: place.top,
    maxHeight: `calc(100vh - ${2 * MARGIN}px)`,
    overflowY: "auto",
  };
  return { ref, style };
}

/** Up, Down, Home and End move the keyboard between the menu's enabled items, round the ends. */
export function moveInMenu(e: KeyboardEvent<HTMLElement>): void {
  const items = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="menuitem"]:not(:disabled)')];
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement as HTMLElement);
  const last = items.length - 1;
  const next: Record<string, number> = {
    ArrowDown: at < 0 || at === last ? 0 : at + 1,
    ArrowUp: at <= 0 ? last : at - 1,
    Home: 0,
    End: last,
  };
  if (!(e.key in next)) return;
  e.preventDefault();
  items[next[e.key]].focus();
}

/** The first enabled item of a menu, for a menu opened from the keyboard. */
export function focusFirstItem(menu: HTMLElement | null): void {
  menu?.querySelector<HTMLElement>('[role="menuitem"]:not(:disabled)')?.focus();
}
