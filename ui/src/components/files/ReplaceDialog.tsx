// The question before an upload or paste replaces a name that exists in the target folder.
import { useState } from "react";
import { createPortal } from "react-dom";
import { Dialog } from "../dialogs/Dialog";
import { useActOnce } from "../dialogs/actOnce";
import type { ReplaceQuestion } from "./filesController";
import type { ReplaceChoice } from "./filesReplace";

/**
 * Drawn over the whole window, not inside the panel: a file dropped while another right-panel
 * tab is shown still goes to this browser and must be asked about where the user can see it.
 */
export function ReplaceDialog({
  question,
  onAnswer,
}: {
  question: ReplaceQuestion;
  onAnswer: (choice: ReplaceChoice, all: boolean) => void;
}) {
  const [all, setAll] = useState(false);
  // Each question takes one answer: a double click on Replace must not answer the next name too.
  const answer = useActOnce(question)(onAnswer);
  const titleId = "sftp-replace-title";
  return createPortal(
    <Dialog
      titleId={titleId}
      title="Replace existing file?"
      onClose={() => answer("cancel", false)}
      className="kd-dialog--420 sftp-replace"
      overlayClassName="kd-overlay--top"
      role="alertdialog"
    >
      <p className="kd-dialog-text">
        <strong>"{question.name}"</strong> already exists in {question.folder}. Replace it?
      </p>
      <p className="kd-dialog-text sftp-replace-help">
        Skip leaves this one out and goes on with the others; Cancel stops here and nothing more is written.
      </p>
      {question.more > 0 && (
        <label className="sftp-replace-all">
          <input type="checkbox" checked={all} onChange={(e) => setAll(e.target.checked)} />
          Apply to all ({question.more} more {question.more === 1 ? "name exists" : "names exist"} there)
        </label>
      )}
      <div className="dialog-footer">
        {/* Cancel first, and the keyboard's start: Enter alone must not replace anything. */}
        <button type="button" className="btn" data-cancel onClick={() => answer("cancel", false)}>
          Cancel
        </button>
        <button type="button" className="btn" onClick={() => answer("skip", all)}>
          Skip
        </button>
        <button type="button" className="btn btn-danger" onClick={() => answer("replace", all)}>
          Replace
        </button>
      </div>
    </Dialog>,
    document.body,
  );
}
