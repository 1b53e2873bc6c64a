import { useEffect, useRef } from "react";
import { Dialog } from "./Dialog";
import { consumeKey } from "./keyRelease";

export interface PasteQuestionProps {
  /** What is pasted, for the text: "The pasted text", "This command". */
  subject: string;
  lines: number;
  /**
   * The user's answer, with the characters typed while the question showed: they were meant for
   * the shell and are typed there after the paste (or without it).
   */
  onAnswer: (run: boolean, typed: string) => void;
}

/**
 * Whether pasting lines that the shell runs at once goes ahead. It has the keyboard: Enter
 * pastes, Escape cancels, and other characters typed meanwhile wait for the shell.
 */
export function PasteQuestionDialog({ subject, lines, onAnswer }: PasteQuestionProps) {
  const typed = useRef("");
  const answered = useRef(false);
  const answer = (run: boolean) => {
    if (answered.current) return;
    answered.current = true;
    onAnswer(run, typed.current);
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || e.isComposing || [...e.key].length !== 1) return;
      consumeKey(e);
      typed.current += e.key;
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  return (
    <Dialog
      titleId="paste-question-title"
      title="Paste several lines?"
      onClose={() => answer(false)}
      className="kd-dialog--400"
      overlayClassName="kd-overlay--top"
      role="alertdialog"
      closeOnEscape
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
