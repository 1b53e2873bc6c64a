import { useCallback, useLayoutEffect, useRef, useState } from "react";
import type { RefObject } from "react";
import { isStandIn } from "../lib/panelKeyboard";
import { canTakeKeyboard } from "../lib/regions";

export type FocusTarget = RefObject<HTMLElement> | (() => HTMLElement | null);

/**
 * After an action the keyboard goes to the control the user works with next. A control disabled
 * while the action ran, or drawn only after it, has dropped the keyboard to the page; the function
 * returned asks for it, and the first render that finds the target usable gives it the keyboard,
 * unless the user has put the keyboard somewhere else meanwhile.
 */
export function useFocusNext(): (target: FocusTarget) => void {
  const wanted = useRef<(() => HTMLElement | null) | null>(null);
  const from = useRef<Element | null>(null);
  const [, rerender] = useState(0);
  useLayoutEffect(() => {
    const get = wanted.current;
    if (!get) return;
    const el = get();
    if (!canTakeKeyboard(el)) return;
    wanted.current = null;
    const active = document.activeElement;
    const free =
      !active ||
      active === document.body ||
      active === from.current ||
      isStandIn(active) ||
      !active.isConnected ||
      (active instanceof HTMLElement && active.matches(":disabled"));
    if (free) el.focus();
  });
  return useCallback((target: FocusTarget) => {
    wanted.current = typeof target === "function" ? target : () => target.current;
    from.current = document.activeElement;
    rerender((n) => n + 1);
  }, []);
}
