import { useRef } from "react";
import type { ReactNode, RefObject } from "react";
import { isDisplayed } from "../../lib/displayed";
import { hearsKeys } from "../../lib/regions";
import { useKeyboardBox } from "./keyboardRule";
import { useEscape } from "./useEscape";

/**
 * An inline question (a bar or a strip in a panel) takes the keyboard as a dialog does: on its
 * way out when it destroys something, Escape answers no, and the keyboard goes back by the same
 * rule once the question is gone (and its key has ended). `box` holds the question's buttons.
 */
export function useInlineQuestion(box: RefObject<HTMLElement>, onCancel: () => void): void {
  useKeyboardBox(box);
  useEscape(true, () => {
    if (!isDisplayed(box.current) || !hearsKeys(box.current)) return false;
    onCancel();
  });
}

/** An inline question's box: see `useInlineQuestion`. Mark its way out with `data-cancel`. */
export function InlineQuestion({
  as = "div",
  className,
  role,
  "aria-label": label,
  onCancel,
  children,
}: {
  as?: "div" | "span";
  className?: string;
  role?: string;
  "aria-label"?: string;
  onCancel: () => void;
  children: ReactNode;
}) {
  const box = useRef<HTMLElement>(null);
  useInlineQuestion(box, onCancel);
  const Tag = as;
  return (
    <Tag ref={box as RefObject<HTMLDivElement & HTMLSpanElement>} className={className} role={role} aria-label={label}>
      {children}
    </Tag>
  );
}
