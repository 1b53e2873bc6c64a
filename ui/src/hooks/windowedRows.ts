// Only the rows near the visible part of the list are drawn: a folder of ten thousand entries
// would otherwise cost seconds to lay out, and every hover or key would redraw all of them.
import { useLayoutEffect, useState, type RefObject } from "react";

export const LIST_ROW_HEIGHT = 40;
export const GRID_TILE_WIDTH = 96;
export const GRID_ROW_HEIGHT = 90;
const OVERSCAN_ROWS = 8;
// A list area that is not laid out (a hidden tab) still draws a screenful.
const FALLBACK_HEIGHT = 800;

export interface RowWindow {
  start: number;
  end: number;
  padTop: number;
  padBottom: number;
}

/** The items to draw, `perRow` to a row of `rowHeight` pixels, for a viewport at `top`. */
export function windowRange(count: number, perRow: number, rowHeight: number, top: number, height: number): RowWindow {
  const rows = Math.ceil(count / perRow);
  // A list that shrank below the scrolled position (a filter) shows its end, not a blank frame,
  // until the page clamps the scroll.
  top = Math.min(top, Math.max(0, rows * rowHeight - height));
  const first = Math.min(rows, Math.max(0, Math.floor(top / rowHeight) - OVERSCAN_ROWS));
  const last = Math.min(rows, Math.ceil((top + height) / rowHeight) + OVERSCAN_ROWS);
  return {
    start: first * perRow,
    end: Math.min(count, last * perRow),
    padTop: first * rowHeight,
    padBottom: Math.max(0, rows - last) * rowHeight,
  };
}

/** A stretch of blank height for rows not drawn, or the index of a row to draw. */
export type DrawnRow = { gap: number; key: string } | { index: number };

/**
 * The rows of a one-column list to draw, in order, with the blank heights between them: those of
 * the window, and `kept` (an index, -1 for none) wherever it is, so that the row holding the
 * keyboard is still there when the view scrolls away from it.
 */
export function drawnRows(count: number, win: RowWindow, rowHeight: number, kept: number): DrawnRow[] {
  const parts: Array<[number, number]> = [];
  if (kept >= 0 && kept < win.start) parts.push([kept, kept + 1]);
  parts.push([win.start, win.end]);
  if (kept >= win.end && kept < count) parts.push([kept, kept + 1]);
  const out: DrawnRow[] = [];
  let next = 0;
  const gap = (to: number) => {
    if (to > next) out.push({ gap: (to - next) * rowHeight, key: `gap:${next}` });
  };
  for (const [start, end] of parts) {
    gap(start);
    for (let i = start; i < end; i++) out.push({ index: i });
    next = end;
  }
  gap(count);
  return out;
}

export const gridColumns = (width: number): number => Math.max(1, Math.floor(width / GRID_TILE_WIDTH));

export interface Viewport {
  top: number;
  height: number;
  width: number;
}

/** The scroll position and size of `ref`'s element, followed while `enabled`. */
export function useViewport(ref: RefObject<HTMLElement | null>, enabled: boolean): Viewport {
  const [view, setView] = useState<Viewport>({ top: 0, height: FALLBACK_HEIGHT, width: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!enabled || !el) return;
    const update = () => {
      const next = { top: el.scrollTop, height: el.clientHeight || FALLBACK_HEIGHT, width: el.clientWidth };
      setView((v) => (v.top === next.top && v.height === next.height && v.width === next.width ? v : next));
    };
    update();
    el.addEventListener("scroll", update, { passive: true });
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    resize?.observe(el);
    return () => {
      el.removeEventListener("scroll", update);
      resize?.disconnect();
    };
  }, [ref, enabled]);
  return view;
}
