import { useRef } from "react";

/**
 * A question acts once: the first answer wraps up the question, and a second press (a double
 * click, another of its buttons) while that answer runs does nothing. An answer that returns a
 * promise holds the question until it settles, so a question still shown after a failed
 * answer can be answered again.
 */
export function actOnce(): <A extends unknown[]>(answer: (...args: A) => unknown) => (...args: A) => void {
  let answering = false;
  return (answer) =>
    (...args) => {
      if (answering) return;
      answering = true;
      let result: unknown;
      try {
        result = answer(...args);
      } catch (e) {
        answering = false;
        throw e;
      }
      if (result instanceof Promise) result.finally(() => (answering = false)).catch(() => {});
    };
}

export type ActOnce = ReturnType<typeof actOnce>;

/**
 * The same actOnce across renders while `key` stays the same, and a fresh one when it changes:
 * keyed by the question shown, each question takes its own one answer.
 */
export function useActOnce(key?: unknown): ActOnce {
  const held = useRef<{ key: unknown; once: ActOnce } | null>(null);
  if (held.current === null || held.current.key !== key) held.current = { key, once: actOnce() };
  return held.current.once;
}
