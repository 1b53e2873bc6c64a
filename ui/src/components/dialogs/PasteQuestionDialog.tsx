import { useRef } from "react";
import type { KeyboardEvent } from "react";
import { Dialog } from "./Dialog";
import { consumeKey } from "./keyRelease";

export interface PasteQuestionProps {
  /** What is pasted, for the text: "The pasted text", "This command". */
  subject: string;
  lines: number;
  /**
   * The characters typed while the question shows, also after the answer until the question
   * ends: they were meant for the shell and are typed there after the paste (or without it).
   */
  typed: { text: string };
  onAnswer: (run: boolean) => void;
}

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
};

/**
 * Whether pasting lines that the shell runs at once goes ahead. It has the keyboard: Enter or
 * Space presses the focused button, Escape cancels, and every other key the shell would have got
 * (characters, Backspace, the cursor keys) waits for it, in order. The owner ends it once the paste is done.
 */
export function PasteQuestionDialog({ subject, lines, typed, onAnswer }: PasteQuestionProps) {
  const answered = useRef(false);
  const answer = (run: boolean) => {
    if (answered.current) return;
    answered.current = true;
    onAnswer(run);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey || e.nativeEvent.isComposing) return;
    const onButton = (e.target as Element).closest("button") !== null;
    let text: string;
    if (e.key === "Enter") {
      if (!answered.current) return;
      text = "\r";
    } else if ([...e.key].length === 1) {
      if (e.key === " " && onButton && !answered.current) return;
      text = e.key;
    } else if (SHELL_KEYS[e.key] !== undefined && !e.shiftKey) {
      text = SHELL_KEYS[e.key];
    } else {
      return;
    }
    consumeKey(e);
    typed.text += text;
  };
  return (
    <Dialog
      titleId="paste-question-title"
      title="Paste several lines?"
      onClose={() => answer(false)}
      className="kd-dialog--400"
      overlayClassName="kd-overlay--top"
      role="alertdialog"
      returnToTerminal
      onKeyDown={onKeyDown}
    >
      <p className="kd-dialog-text">
        {subject} has {lines} lines. The shell runs every line but the last as soon as it is pasted.
      </p>
      <div className="dialog-footer">
        <button type="button" className="btn" data-cancel onClick={() => answer(false)}>
          Cancel
        </button>
        <button type="button" className="btn btn-primary" data-autofocus onClick={() => answer(true)}>
          Paste and run
        </button>
      </div>
    </Dialog>
  );
}
