import { useEffect, useRef, useState } from "react";
import { InlineQuestion } from "../dialogs/InlineQuestion";
import { useActOnce } from "../dialogs/actOnce";
import { cleanPasteText, pasteToTerminal, pasteWouldRun } from "../../lib/terminalPaste";
import { useControlName } from "../../lib/panelKeyboard";
import { isDestructiveCommand } from "./aiPrompts";

const FEEDBACK_MS = 1500;

interface PasteQuestion {
  destructive: boolean;
  /** The terminal runs each line (it does not bracket pastes). */
  runs: boolean;
}

/** A code block of an answer: copy it, or paste it at the tab's prompt behind a guard. */
export function AiCodeBlock({ language, code, tabId }: { language?: string; code: string; tabId: string }) {
  const [copied, setCopied] = useState(false);
  const [pasted, setPasted] = useState(false);
  const [question, setQuestion] = useState<PasteQuestion | null>(null);
  const control = useControlName();
  const questionRef = useRef<PasteQuestion | null>(null);
  const timers = useRef<Set<ReturnType<typeof setTimeout>>>(new Set());
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    const pending = timers.current;
    return () => {
      mounted.current = false;
      pending.forEach(clearTimeout);
      pending.clear();
    };
  }, []);

  const flash = (set: (on: boolean) => void) => {
    set(true);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      set(false);
    }, FEEDBACK_MS);
    timers.current.add(timer);
  };
  const ask = (q: PasteQuestion | null) => {
    questionRef.current = q;
    setQuestion(q);
  };

  const copy = () => {
    navigator.clipboard
      ?.writeText(code)
      .then(() => mounted.current && flash(setCopied))
      .catch(() => {});
  };

  // A second yes while the first is on its way sends nothing more.
  const once = useActOnce();
  const sendOnce = once(() => send());
  const send = async () => {
    // The shell may have left bracketed paste since the question was shown: then say that the
    // lines will run and wait for another yes.
    const confirmRun = async () => {
      const q = questionRef.current;
      if (q?.runs) return true;
      if (q) ask({ ...q, runs: true });
      return false;
    };
    try {
      if ((await pasteToTerminal(tabId, code, confirmRun)) !== "sent" || !mounted.current) return;
      ask(null);
      flash(setPasted);
    } catch {
      /* a failed write changes nothing */
    }
  };

  const paste = async () => {
    const clean = cleanPasteText(code);
    const multiLine = clean.includes("\n");
    const destructive = isDestructiveCommand(code);
    if (!multiLine && !destructive) return send();
    try {
      const runs = await pasteWouldRun(tabId, code);
      if (mounted.current) ask({ destructive, runs });
    } catch {
      /* no terminal to paste into */
    }
  };

  return (
    <div className="ai-codeblock" role="group" aria-label="Code block">
      <div className="ai-codeblock-header">
        <span className="ai-codeblock-lang">{language ? language.toUpperCase() : ""}</span>
        <span className="ai-codeblock-actions">
          <button
            type="button"
            data-control={control("ai-copy")}
            className="ai-codeblock-btn"
            title="Copy to clipboard"
            aria-label="Copy code"
            onClick={copy}
          >
            {copied ? "Copied!" : "Copy"}
          </button>
          <button
            type="button"
            data-control={control("ai-paste")}
            className="ai-codeblock-btn"
            title="Paste to terminal"
            aria-label="Paste to terminal"
            onClick={() => void paste()}
          >
            {pasted ? "Pasted!" : "Paste"}
          </button>
        </span>
      </div>
      <pre>
        <code>{code}</code>
      </pre>
      {question && (
        <InlineQuestion
          className="ai-paste-confirm"
          role="alertdialog"
          aria-label="Confirm paste to terminal"
          onCancel={() => ask(null)}
        >
          <div className={question.destructive ? "ai-paste-confirm__head--danger" : "ai-paste-confirm__head--warn"}>
            {question.destructive ? "This command looks destructive." : "This block has multiple lines."}
          </div>
          <div className="ai-paste-confirm__text">
            {question.runs
              ? "The following will be sent to the terminal and each line will run:"
              : "The following will be sent to the terminal (as pasted text, not auto-run):"}
          </div>
          <pre className="ai-paste-confirm__code">{code}</pre>
          <div className="ai-paste-confirm__actions">
            <button type="button" className="btn btn-sm" data-cancel onClick={() => ask(null)}>
              Cancel
            </button>
            <button type="button" className="btn btn-sm btn-danger" onClick={sendOnce}>
              Send to terminal
            </button>
          </div>
        </InlineQuestion>
      )}
    </div>
  );
}
