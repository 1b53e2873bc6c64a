// A question that opens over typing (by itself, like a server's key, or right after a keystroke,
// like a paste) must not be answered by keys the user typed before seeing it. Until the user
// pauses it is not yet answerable: every key goes to what the user was typing for, kept in
// order, and none presses a button. Once answerable, Tab, Enter and Space work its buttons; the
// keys a shell takes are still kept. The box marks itself `data-answerable` at that point.
import { useEffect, useRef } from "react";
import type { KeyboardEvent as ReactKeyboardEvent, RefObject, TextareaHTMLAttributes } from "react";
import { tabbables } from "../../lib/regions";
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

// What the input method may put in the holder: composed characters, nothing else (no paste, no drop).
const COMPOSED = new Set([
  "insertText",
  "insertCompositionText",
  "insertFromComposition",
  "deleteCompositionText",
  "deleteByComposition",
]);

export interface QuestionKeys {
  /** The question's key handler (on its box). */
  onKeyDown: (e: ReactKeyboardEvent) => void;
  /**
   * Props of the question's keyboard holder, an unseen text field where the keyboard starts: the
   * input method composes only in an editable place, so an accent typed with a dead key or a
   * Compose sequence reaches the holder, which hands it on at once and never shows or keeps it.
   */
  holder: TextareaHTMLAttributes<HTMLTextAreaElement> & { ref: RefObject<HTMLTextAreaElement> };
}

/**
 * The keys of a question (`box`: an element of it; its modal box is marked): hands what the user
 * typed for elsewhere to `keep`, in order, composed characters too. `answered` tells whether
 * the question's answer is under way; `start`: the keyboard starts on the holder.
 */
export function useQuestionKeys(
  box: RefObject<HTMLElement>,
  keep: (text: string) => void,
  { answered = () => false, start = true }: { answered?: () => boolean; start?: boolean } = {},
): QuestionKeys {
  const answerable = useRef(false);
  const holder = useRef<HTMLTextAreaElement>(null);
  const composing = useRef(false);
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

  useEffect(() => {
    const el = holder.current;
    const modal = el?.closest('[aria-modal="true"]');
    if (!el || !modal) return;
    const refuse = (e: InputEvent) => {
      if (!COMPOSED.has(e.inputType)) e.preventDefault();
    };
    // A press on the question's text puts the keyboard on the box: it belongs in the holder.
    const toHolder = (e: Event) => {
      if (e.target === modal) el.focus();
    };
    el.addEventListener("beforeinput", refuse);
    modal.addEventListener("focusin", toHolder);
    return () => {
      el.removeEventListener("beforeinput", refuse);
      modal.removeEventListener("focusin", toHolder);
    };
  }, []);

  // What the input method has committed to the holder goes on, and the holder is empty again.
  const drain = () => {
    const el = holder.current;
    if (!el || composing.current || el.value === "") return;
    const text = el.value;
    el.value = "";
    keep(text);
  };

  const onKeyDown = (e: ReactKeyboardEvent) => {
    // The input method's own keys (a dead key, a key of a sequence it composes): what they make
    // arrives in the holder as text.
    const composed =
      e.nativeEvent.isComposing || composing.current || e.key === "Dead" || e.key === "Process" || e.keyCode === 229;
    if (composed && e.target === holder.current) return;
    drain();
    const onButton = e.target instanceof Element && e.target.closest("button") !== null;
    const outcome = questionKey(e, answerable.current, answered(), onButton);
    if (outcome === "answer" && e.key === "Tab") {
      // Tab goes round the question's controls; the holder is none of them.
      const modal = e.currentTarget.closest('[aria-modal="true"]') ?? e.currentTarget;
      const items = tabbables(modal).filter((el) => el !== holder.current);
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const step = e.shiftKey ? -1 : 1;
      const next = at < 0 ? (e.shiftKey ? items.length - 1 : 0) : (at + step + items.length) % items.length;
      consumeKey(e);
      items[next].focus();
      return;
    }
    if (outcome === "answer" || outcome === "pass") return;
    consumeKey(e);
    if (outcome !== "take") keep(outcome.keep);
  };

  return {
    onKeyDown,
    holder: {
      ref: holder,
      className: "kd-question-keys",
      tabIndex: -1,
      rows: 1,
      spellCheck: false,
      autoComplete: "off",
      autoCorrect: "off",
      autoCapitalize: "off",
      "data-autofocus": start ? "" : undefined,
      onCompositionStart: () => {
        composing.current = true;
      },
      onCompositionEnd: () => {
        composing.current = false;
        // The input method may commit its text just after the composition ends.
        setTimeout(drain);
      },
      onInput: (e) => {
        const type = (e.nativeEvent as InputEvent).inputType;
        if (type !== undefined && !COMPOSED.has(type)) e.currentTarget.value = "";
        else if (!(e.nativeEvent as InputEvent).isComposing) drain();
      },
      onDrop: (e) => e.preventDefault(),
    } as QuestionKeys["holder"],
  };
}
