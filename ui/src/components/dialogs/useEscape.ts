import { useEffect, useRef } from "react";

/**
 * Calls `handler` on Escape while `active`; the latest handler is used. With `first` the key is
 * taken before anything else on the page sees it, and goes no further: the terminal keeps
 * Escape for the shell, so a menu opened over it would otherwise never hear it.
 */
export function useEscape(active: boolean, handler: () => void, { first = false }: { first?: boolean } = {}): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      if (first) {
        e.preventDefault();
        e.stopPropagation();
      }
      ref.current();
    };
    const target: Window | Document = first ? window : document;
    target.addEventListener("keydown", onKey as EventListener, first);
    return () => target.removeEventListener("keydown", onKey as EventListener, first);
  }, [active, first]);
}
