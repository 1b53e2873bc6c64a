import { useEffect, useRef } from "react";
import { topModal } from "../../lib/regions";
import { consumeKey } from "./keyRelease";

type Handler = () => boolean | void;

// The latest opened hears Escape first: a question over a dialog closes alone.
const stack: Array<{ current: Handler }> = [];

function onDocumentKey(e: KeyboardEvent): void {
  if (e.key !== "Escape" || e.defaultPrevented) return;
  for (let i = stack.length - 1; i >= 0; i--) {
    if (stack[i].current() !== false) {
      consumeKey(e);
      return;
    }
  }
  // A modal box that ignores Escape (a question that must be answered) keeps it from the rest.
  if (topModal() !== undefined) consumeKey(e);
}

/**
 * Calls `handler` on Escape while `active`; the latest handler is used. A handler that returns
 * false leaves the key alone (it was not meant for it); otherwise the key is taken and goes no
 * further, so the terminal the keyboard returns to never sends it to the shell. With `first` the
 * key is heard before anything else on the page: the terminal keeps Escape for the shell, so a
 * menu opened over it would otherwise never hear it.
 */
export function useEscape(active: boolean, handler: Handler, { first = false }: { first?: boolean } = {}): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    if (!active) return;
    if (first) {
      const onKey = (e: KeyboardEvent) => {
        if (e.key !== "Escape" || ref.current() === false) return;
        consumeKey(e);
      };
      window.addEventListener("keydown", onKey, true);
      return () => window.removeEventListener("keydown", onKey, true);
    }
    if (stack.length === 0) document.addEventListener("keydown", onDocumentKey);
    stack.push(ref);
    return () => {
      stack.splice(stack.lastIndexOf(ref), 1);
      if (stack.length === 0) document.removeEventListener("keydown", onDocumentKey);
    };
  }, [active, first]);
}
