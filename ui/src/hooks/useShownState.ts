// Views of hidden tabs stay mounted and keep polling. Drawing their answers would cost the page
// for nothing (ten tabs of two thousand processes kept a core busy), so the newest answer of a
// hidden view is held until the view is shown again, and an answer equal to the drawn one is
// not drawn at all.
import { useCallback, useEffect, useRef, useState } from "react";
import { isDisplayed } from "../lib/displayed";

/** Whether two JSON values (answers of the back end) are equal. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  // Counted in place: a list of thousands of records would otherwise make two key arrays each.
  let keys = 0;
  for (const k in x) {
    if (!hasOwn.call(x, k)) continue;
    if (!hasOwn.call(y, k) || !sameJson(x[k], y[k])) return false;
    keys++;
  }
  for (const k in y) if (hasOwn.call(y, k)) keys--;
  return keys === 0;
}

const hasOwn = Object.prototype.hasOwnProperty;

/**
 * A state whose setter ignores a value equal to the current one. React's own check may still
 * render the component once to find that out; a poll answering every two seconds should not.
 */
export function useQuietState<T>(initial: T): [T, (next: T) => void] {
  const [value, set] = useQuietStateWithLatest(initial);
  return [value, set];
}

// useQuietState, with the value last set readable before the render it causes.
function useQuietStateWithLatest<T>(initial: T): [T, (next: T) => void, { readonly current: T }] {
  const [value, setValue] = useState(initial);
  const current = useRef(initial);
  const set = useCallback((next: T) => {
    if (sameJson(current.current, next)) return;
    current.current = next;
    setValue(next);
  }, []);
  return [value, set, current];
}

/**
 * A state whose setter draws a new value at once while the view is displayed and holds it while
 * the view is hidden; the held value is drawn when the view shows again. The returned ref
 * callback names the view's element; without it (or where the page cannot watch visibility)
 * every change is drawn.
 */
export function useShownState<T>(initial: T): [T, (next: T) => void, (el: HTMLElement | null) => void] {
  const [drawn, setDrawn, drawnValue] = useQuietStateWithLatest(initial);
  const [el, setEl] = useState<HTMLElement | null>(null);
  const elRef = useRef(el);
  elRef.current = el;
  const held = useRef<{ value: T } | null>(null);
  const watchable = typeof IntersectionObserver !== "undefined";

  const draw = useCallback(
    (next: T) => {
      held.current = null;
      setDrawn(next);
    },
    [setDrawn],
  );

  const set = useCallback(
    (next: T) => {
      const view = elRef.current;
      if (!watchable || view === null || isDisplayed(view)) draw(next);
      // An answer equal to the drawn one is let go at once rather than kept until the view
      // shows: an unchanged host's polls then leave nothing behind for the collector.
      else held.current = sameJson(drawnValue.current, next) ? null : { value: next };
    },
    [draw, drawnValue, watchable],
  );

  useEffect(() => {
    if (!watchable || el === null) return;
    const seen = new IntersectionObserver((entries) => {
      if (held.current !== null && entries.some((e) => e.isIntersecting)) draw(held.current.value);
    });
    seen.observe(el);
    return () => seen.disconnect();
  }, [el, draw, watchable]);

  return [drawn, set, setEl];
}
