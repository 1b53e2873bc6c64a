import { useCallback, useEffect, useRef, useState } from "react";
import "@xterm/xterm/css/xterm.css";
import { dispatchPageEvent } from "../../lib/events";
import { requestTabClose } from "../../stores/tabClose";
import { pasteToTerminal } from "../../lib/terminalPaste";
import { useSettingsStore } from "../../stores/settingsStore";
import { useTabStore } from "../../stores/tabStore";
import { afterKeysEnd } from "../dialogs/keyRelease";
import { PasteQuestionDialog } from "../dialogs/PasteQuestionDialog";
import { PasswordPromptDialog } from "../dialogs/PasswordPromptDialog";
import { DisconnectBar } from "./DisconnectBar";
import { PendingLinkDialog } from "./LinkConfirmDialog";
import { TerminalContextMenu } from "./TerminalContextMenu";
import { TerminalSession } from "./terminalSession";
import type { LinkTarget } from "./terminalText";
import { terminalTheme } from "./themes";
import "./terminal.css";

export interface TerminalViewProps {
  tabId: string;
  sessionId: string;
}

interface PasteQuestion {
  subject: string;
  lines: number;
  answer: (run: boolean) => void;
  /** What was typed while the question showed, for the shell after the paste. */
  typed: { text: string };
}

interface MenuState {
  x: number;
  y: number;
  text: string;
}

function isTypingTarget(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLInputElement) return true;
  // The terminal's own hidden input is a text area too; typing R there is fine.
  if (el instanceof HTMLTextAreaElement) return !el.classList.contains("xterm-helper-textarea");
  return (el as HTMLElement).isContentEditable === true;
}

/** Said when the prompt reopens after the server turned the password down. */
export const PASSWORD_REFUSED = "The server refused the password.";
/** The tab's error after the password prompt was cancelled. */
export const PASSWORD_CANCELLED = "No password was entered.";

export function TerminalView({ tabId, sessionId }: TerminalViewProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const viewRef = useRef<HTMLDivElement>(null);
  const sessionRef = useRef<TerminalSession | null>(null);
  const tab = useTabStore((s) => s.tabs.find((t) => t.id === tabId));
  const themeBackground = useSettingsStore((s) => terminalTheme(s.settings.terminal_theme).background);
  const [hasConnected, setHasConnected] = useState(false);
  const [promptOpen, setPromptOpen] = useState(false);
  // The server refused the password the prompt reopens for.
  const [promptRefused, setPromptRefused] = useState(false);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [pendingLink, setPendingLink] = useState<LinkTarget | null>(null);
  const [pasteQuestion, setPasteQuestion] = useState<PasteQuestion | null>(null);
  const active = useTabStore((s) => s.activeTabId === tabId);

  useEffect(() => {
    // A question still open when the session goes answers no: its paste ends, and whoever
    // handed it over (a saved command) hears that.
    let question: ((run: boolean) => void) | null = null;
    const session = new TerminalSession(hostRef.current!, tabId, sessionId, {
      connected: () => setHasConnected(true),
      passwordNeeded: (refused) => {
        setPromptRefused(refused);
        setPromptOpen(true);
      },
      selectionMenu: (x, y, text) => setMenu({ x, y, text }),
      linkClicked: setPendingLink,
      pasted: (text, subject = "The pasted text") => {
        const typed = { text: "" };
        const confirmRun = (lines: number) =>
          new Promise<boolean>((answer) => {
            question = answer;
            setPasteQuestion({ subject, lines, answer, typed });
          });
        const outcome = pasteToTerminal(tabId, text, confirmRun);
        // The question stays, taking the keys typed, until the paste is done and no key is down;
        // then those keys follow the paste, in order, and the keyboard goes back to the terminal.
        const done = () =>
          afterKeysEnd(() => {
            setPasteQuestion(null);
            session.typeAhead(typed.text);
          });
        outcome.then(done, (e) => {
          console.error("Paste failed:", e);
          done();
        });
        return outcome;
      },
    });
    sessionRef.current = session;
    return () => {
      question?.(false);
      session.dispose();
      if (sessionRef.current === session) sessionRef.current = null;
    };
  }, [tabId, sessionId]);

  // A tab the user switches to, or that is left active when another closes, takes the keys.
  useEffect(() => {
    if (active) sessionRef.current?.focus();
  }, [active]);

  const reconnect = useCallback(() => {
    void sessionRef.current?.connect(true);
  }, []);

  const status = tab?.status;
  const sessionGone = tab?.session_gone === true;
  const ended = status === "disconnected" || status === "error";
  // A connect that failed (the first too) offers another try, unless the session is gone.
  const canReconnect = ended && !sessionGone && (hasConnected || status === "error");
  const barShown = canReconnect || (sessionGone && status !== undefined);

  useEffect(() => {
    if (!canReconnect) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "r" && e.key !== "R") return;
      if (e.metaKey || e.ctrlKey || e.altKey || e.shiftKey) return;
      if (useTabStore.getState().activeTabId !== tabId) return;
      // Heard only where the terminal or its bar has the keyboard: elsewhere R is that place's
      // own key (a letter jump in a list, a field's letter).
      const active = document.activeElement;
      if (!active || !viewRef.current?.contains(active) || active.closest('[aria-modal="true"]')) return;
      if (isTypingTarget(active)) return;
      e.preventDefault();
      reconnect();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [canReconnect, tabId, reconnect]);

  const closeMenu = useCallback(() => setMenu(null), []);

  return (
    <div className="terminal-view" data-tab-id={tabId} ref={viewRef}>
      {status === "error" && tab?.error_message && (
        <div className="terminal-error-banner" role="alert">
          <span className="terminal-error-banner__text">Connection failed: {tab.error_message}</span>
          <button
            type="button"
            className="terminal-error-banner__dismiss"
            aria-label="Dismiss error"
            onClick={() => useTabStore.getState().clearTabError(tabId)}
          >
            ×
          </button>
        </div>
      )}
      <div className="terminal-view__host" ref={hostRef} style={{ background: themeBackground }} />
      {barShown && status && (
        <DisconnectBar
          status={status}
          sessionGone={sessionGone}
          onReconnect={reconnect}
          onClose={() => requestTabClose(tabId, { dropped: ended })}
        />
      )}
      {menu && (
        <TerminalContextMenu
          x={menu.x}
          y={menu.y}
          onClose={closeMenu}
          onExplain={() => {
            setMenu(null);
            dispatchPageEvent("keldarion:explain-with-ai", { tabId, selectedText: menu.text });
          }}
          onCopy={() => {
            setMenu(null);
            navigator.clipboard?.writeText(menu.text).catch((e) => console.error("Copy failed:", e));
          }}
        />
      )}
      {pendingLink && <PendingLinkDialog link={pendingLink} onDone={() => setPendingLink(null)} />}
      {pasteQuestion && (
        <PasteQuestionDialog
          subject={pasteQuestion.subject}
          lines={pasteQuestion.lines}
          typed={pasteQuestion.typed}
          onAnswer={pasteQuestion.answer}
        />
      )}
      <PasswordPromptDialog
        isOpen={promptOpen}
        title="Enter SSH Password"
        description={`Password required for ${tab?.username ?? ""}@${tab?.host ?? ""}`}
        minLength={1}
        confirmLabel="Connect"
        openingError={promptRefused ? PASSWORD_REFUSED : ""}
        returnToTerminal
        onClose={() => {
          setPromptOpen(false);
          useTabStore.getState().updateTabStatus(tabId, "error", PASSWORD_CANCELLED);
        }}
        onConfirm={(password) => {
          setPromptOpen(false);
          void sessionRef.current?.connect(false, password);
        }}
      />
    </div>
  );
}
