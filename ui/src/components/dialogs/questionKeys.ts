// A question that opens over typing (by itself, like a server's key, or right after a keystroke,
// like a paste) must not be answered by keys the user typed before seeing it. Until the user
// pauses it is not yet answerable: every key goes to what the user was typing for, kept in
// order, and none presses a button. Once answerable, Tab, Enter and Space work its buttons; the
// keys a shell takes are still kept. The box marks itself `data-answerable` at that point.
import { useEffect, useRef } from "react";
import type { KeyboardEvent as ReactKeyboardEvent, RefObject } from "react";
import { consumeKey, keyIsDown } from "./keyRelease";

/** How long the keyboard must rest before the question takes keys as answers. */
export const QUIET_MS = 600;

export const ANSWERABLE = "data-answerable";

// Keys other than characters that the shell gets as they are typed (the cursor keys in the
// terminal's normal mode: the terminal rewrites them when the shell asked for its other mode).
const SHELL_KEYS: Record<string, string> = {
  Backspace: "\x7f",
  Delete: "\x1b[3~",
  ArrowUp: "\x1b[A",
  ArrowDown: "\x1b[B",
  ArrowRight: "\x1b[C",
  ArrowLeft: "\x1b[D",
  Home: "\x1b[H",
  End: "\x1b[F",
  Tab: "\t",
  Enter: "\r",
};

type Key = Pick<KeyboardEvent, "key" | "ctrlKey" | "altKey" | "metaKey" | "shiftKey">;

/** What a shell gets for this key: a character, an editing key, Ctrl with a letter; else null. */
export function shellText(e: Key): string | null {
  if (e.metaKey || e.altKey) return null;
  if (e.ctrlKey) {
    const letter = e.key.length === 1 ? e.key.toLowerCase() : "";
    return !e.shiftKey && letter >= "a" && letter <= "z" ? String.fromCharCode(letter.charCodeAt(0) - 96) : null;
  }
  if ([...e.key].length === 1) return e.key;
  if (e.shiftKey && e.key !== "Enter") return null;
  return SHELL_KEYS[e.key] ?? null;
}

export type QuestionKeyOutcome = { keep: string } | "answer" | "take" | "pass";

/**
 * What a key typed in a question does. `answerable`: the user has seen it; `answered`: its
 * answer is under way (keys then wait for where they were going); `onButton`: the keyboard is
 * on one of its buttons. "answer": the question's own handling (Tab, a button's Enter or Space);
 * "take": swallowed; "pass": left alone (Escape, keys the page handles).
 */
export function questionKey(e: Key, answerable: boolean, answered: boolean, onButton: boolean): QuestionKeyOutcome {
  if (e.key === "Escape") return "pass";
  const text = shellText(e);
  if (answerable && !answered) {
    if (e.key === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey) return "answer";
    if ((e.key === "Enter" || e.key === " ") && !e.ctrlKey && !e.altKey && !e.metaKey) {
      // Enter on the box itself answers nothing and is no line for the shell either.
      if (onButton) return "answer";
      if (e.key === "Enter") return "take";
    }
  }
  if (text !== null) return { keep: text };
  // While typed ahead, no key moves the keyboard off the box or out of the window's regions.
  return !answerable || answered ? "take" : "pass";
}

/**
 * The keys of a question (`box`: an element of it; its modal box is marked): returns its key handler, which hands what the user
 * typed for elsewhere to `keep`. `answered` tells whether the question's answer is under way.
 */
export function useQuestionKeys(
  box: RefObject<HTMLElement>,
  keep: (text: string) => void,
  answered: () => boolean = () => false,
): (e: ReactKeyboardEvent) => void {
  const answerable = useRef(false);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const rest = () => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        // A key still held is typing, not a pause.
        if (keyIsDown()) {
          rest();
          return;
        }
        timer = null;
        answerable.current = true;
        const el = box.current;
        (el?.closest('[aria-modal="true"]') ?? el)?.setAttribute(ANSWERABLE, "");
        window.removeEventListener("keydown", rest, true);
      }, QUIET_MS);
    };
    rest();
    window.addEventListener("keydown", rest, true);
    return () => {
      if (timer !== null) clearTimeout(timer);
      window.removeEventListener("keydown", rest, true);
    };
  }, [box]);

  return (e) => {
    if (e.nativeEvent.isComposing) return;
    const onButton = e.target instanceof Element && e.target.closest("button") !== null;
    const outcome = questionKey(e, answerable.current, answered(), onButton);
    if (outcome === "answer" || outcome === "pass") return;
    consumeKey(e);
    if (outcome !== "take") keep(outcome.keep);
  };
}
