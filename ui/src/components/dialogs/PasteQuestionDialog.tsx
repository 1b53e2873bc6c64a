import { useRef } from "react";
import { Dialog } from "./Dialog";
import { useActOnce } from "./actOnce";
import { useQuestionKeys } from "./questionKeys";

export interface PasteQuestionProps {
  /** What is pasted, for the text: "The pasted text", "This command". */
  subject: string;
  lines: number;
  /**
   * The keys typed for the shell while the question shows, also after the answer until the
   * question ends: they are typed there after the paste (or without it).
   */
  typed: { text: string };
  onAnswer: (run: boolean) => void;
}

/**
 * Whether pasting lines that the shell runs at once goes ahead. It opens right after the paste
 * key, so it starts on itself and takes no key as an answer until the typing pauses (see
 * questionKeys); then Tab reaches its buttons and Enter or Space presses them. Escape cancels.
 * Every key the shell would have got waits for it, in order, accents composed by the input method too. The owner ends it once the paste is done.
 */
export function PasteQuestionDialog({ subject, lines, typed, onAnswer }: PasteQuestionProps) {
  const box = useRef<HTMLDivElement>(null);
  const answered = useRef(false);
  const once = useActOnce();
  const answer = once((run: boolean) => {
    answered.current = true;
    onAnswer(run);
  });
  const keys = useQuestionKeys(box, (text) => (typed.text += text), { answered: () => answered.current });
  return (
    <Dialog
      titleId="paste-question-title"
      title="Paste several lines?"
      onClose={() => answer(false)}
      className="kd-dialog--400"
      overlayClassName="kd-overlay--top"
      role="alertdialog"
      returnToTerminal
      onKeyDown={keys.onKeyDown}
    >
      <p className="kd-dialog-text" id="paste-question-text" ref={box}>
        {subject} has {lines} lines. The shell runs every line but the last as soon as it is pasted.
      </p>
      <div className="dialog-footer">
        <button type="button" className="btn" data-cancel onClick={() => answer(false)}>
          Cancel
        </button>
        <button type="button" className="btn btn-primary" onClick={() => answer(true)}>
          Paste and run
        </button>
      </div>
      <textarea {...keys.holder} aria-labelledby="paste-question-title" aria-describedby="paste-question-text" />
    </Dialog>
  );
}
