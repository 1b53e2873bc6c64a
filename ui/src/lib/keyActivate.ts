import type { KeyboardEvent } from "react";

/**
 * A key handler that runs `action` on Enter or Space, as a button would. Only for keys typed on
 * the element itself: a button or field inside it keeps its own keys.
 */
export function onActivate(action: () => void): (e: KeyboardEvent) => void {
  return (e) => {
    if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
    e.preventDefault();
    action();
  };
}
