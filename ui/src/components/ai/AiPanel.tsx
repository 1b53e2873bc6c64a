import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { flushSync } from "react-dom";
import { ai_abort_stream, ai_chat, ai_clear } from "../../lib/commands";
import { aiChunkEvent, aiDoneEvent, aiErrorEvent, listenTo } from "../../lib/backendEvents";
import { errorText } from "../../lib/errors";
import { dispatchPageEvent, onPageEvent, type PageEventDetails } from "../../lib/events";
import { takeExplainRequest } from "../../lib/explainRequests";
import { onDemand } from "../../lib/onDemand";
import type { Unlisten } from "../../platform";
import { useSettingsStore } from "../../stores/settingsStore";
import { ControlRow } from "../../lib/panelKeyboard";
import { StarIcon, StopIcon, TrashIcon } from "../Icons";
import { PendingLinkDialog } from "../terminal/LinkConfirmDialog";
import type { LinkTarget } from "../terminal/terminalText";
import { AiMessageBubble, type AiRole } from "./AiMessageBubble";
import {
  composeMessage,
  CUT_SUFFIX,
  estimateTokens,
  EXPLAIN_SELECTION_PROMPT,
  MAX_MESSAGE_LENGTH,
  STOPPED_SUFFIX,
  TOO_LONG_MESSAGE,
  tooLongWithTemplate,
} from "./aiPrompts";
import "./ai.css";
import { useUnsavedChanges } from "../../hooks/useUnsavedChanges";

interface PanelMessage {
  id: number;
  role: AiRole;
  content: string;
  timestamp: number;
}

const EXPLAIN_NOTE =
  "Explaining selected terminal text — the selection is sent to your AI provider regardless of the Context toggle.";
const CONTEXT_TOOLTIP =
  "When ON, the last 50 terminal lines are attached to your message so the AI can reason about what's on your screen.";
const BOTTOM_SLACK_PX = 40;

// The renderer's module, loaded ahead of the first answer.
const renderer = onDemand(() => import("./AiMarkdown"));

// Chunks can come thousands a second: the view takes the text at most once a frame, since a
// render between frames is never seen. Where there are no frames at all, a timer stands in.
const FRAME_MS = 16;
const nextFrame = (cb: () => void): (() => void) => {
  if (typeof window.requestAnimationFrame === "function") {
    const frame = window.requestAnimationFrame(cb);
    return () => window.cancelAnimationFrame(frame);
  }
  const timer = setTimeout(cb, FRAME_MS);
  return () => clearTimeout(timer);
};

/** The assistant chat of one terminal tab. Its messages live only here. */
export function AiPanel({ tabId }: { tabId: string }) {
  const aiEnabled = useSettingsStore((s) => s.settings.ai_enabled);
  const aiModel = useSettingsStore((s) => s.settings.ai_model);
  const openSettings = useSettingsStore((s) => s.openSettings);

  const [messages, setMessages] = useState<PanelMessage[]>([]);
  const [input, setInput] = useState("");
  // A message typed and not sent is lost by closing the tab or the window: both ask first.
  useUnsavedChanges(tabId, "the message to the assistant", input.trim() !== "");
  const [busy, setBusy] = useState(false);
  const [streamed, setStreamed] = useState("");
  const [contextOn, setContextOn] = useState(false);
  const [tokens, setTokens] = useState(0);
  const [scrolledAway, setScrolledAway] = useState(false);
  const [generation, setGeneration] = useState(0);
  const [pendingLink, setPendingLink] = useState<LinkTarget | null>(null);

  // What the event listeners read and write; kept out of render state so a burst of events
  // sees every earlier one.
  const live = useRef({
    messages: [] as PanelMessage[],
    nextId: 1,
    streamed: "",
    stop: false,
    request: 0,
    finished: new Set<number>(),
  });
  // Work left for the next frame: the streamed text to show, and the scroll to the end. Both are
  // made there, where the page lays out anyway; a scroll made at once lays it out one more time.
  const frame = useRef({
    cancel: null as (() => void) | null,
    running: false,
    text: false,
    scroll: false,
  });
  const anchorRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  // Set by the user's own scrolling (wheel, touch, keys, the scroll bar) and cleared at the
  // bottom: the panel's smooth scroll to a growing end passes through positions far from it,
  // which must not count as the user scrolling away.
  const userScroll = useRef(false);
  const lastTop = useRef(0);

  const setAll = (next: PanelMessage[]) => {
    live.current.messages = next;
    setMessages(next);
  };
  const add = (role: AiRole, content: string) => {
    const s = live.current;
    setAll([...s.messages, { id: s.nextId++, role, content, timestamp: Date.now() }]);
  };
  const runFrame = () => {
    const f = frame.current;
    f.cancel = null;
    f.running = true;
    try {
      if (f.text) {
        f.text = false;
        // Now, in this frame: a render left to a later task may wait for the whole stream.
        flushSync(() => setStreamed(live.current.streamed));
      }
      if (f.scroll) {
        f.scroll = false;
        // The list itself, straight to its end as it stands now. Not smoothly: a smooth scroll
        // still running after the user's wheel would carry the list back to the end, and not
        // through the anchor, whose scrollIntoView moves the panels around it too. Never once
        // the user has scrolled: their scroll holds until they come back to the end.
        // The end is where the user's next scroll is measured from: the scroll event of this move
        // may come after a wheel that starts just above it, which must read as up, not down.
        const list = listRef.current;
        if (list && !userScroll.current) {
          list.scrollTop = list.scrollHeight;
          lastTop.current = list.scrollTop;
        }
      }
    } finally {
      f.running = false;
    }
  };
  const requestFrame = () => {
    const f = frame.current;
    if (!f.running) f.cancel ??= nextFrame(runFrame);
  };
  const clearStreamed = () => {
    frame.current.text = false;
    live.current.streamed = "";
    setStreamed("");
  };
  const appendStreamed = (chunk: string) => {
    live.current.streamed += chunk;
    frame.current.text = true;
    requestFrame();
  };
  // What had arrived stays, marked as cut off, above the error.
  const showError = (text: string) => {
    const s = live.current;
    if (s.streamed !== "") {
      add("assistant", s.streamed + CUT_SUFFIX);
      setTokens(estimateTokens(s.messages.map((m) => m.content)));
    }
    add("error", text);
    clearStreamed();
    setBusy(false);
  };
  const startRequest = (): number => {
    const s = live.current;
    const request = ++s.request;
    setBusy(true);
    s.stop = false;
    return request;
  };
  const finish = (payload: unknown) => {
    const s = live.current;
    s.finished.add(s.request);
    const answer = typeof payload === "string" && payload !== "" ? payload : s.streamed;
    if (answer !== "") {
      add("assistant", s.stop ? answer + STOPPED_SUFFIX : answer);
      setTokens(estimateTokens(s.messages.map((m) => m.content)));
    }
    clearStreamed();
    setBusy(false);
    s.stop = false;
  };
  // `typed`: the question as typed, back in the box when it is refused and the box is still
  // empty, so a refusal never costs the user the text.
  const chat = (request: number, prompt: string, context: string | null, typed?: string) => {
    ai_chat(tabId, prompt, context).catch((e) => {
      if (live.current.finished.has(request)) return;
      showError(errorText(e));
      if (typed !== undefined) setInput((now) => (now === "" ? typed : now));
    });
  };

  useEffect(() => {
    const s = live.current;
    // A subscription may still be on its way when the next generation starts.
    let alive = true;
    const offs: Unlisten[] = [];
    const keep = (p: Promise<Unlisten>) =>
      void p.then((off) => {
        if (alive) offs.push(off);
        else off();
      });
    keep(
      listenTo(aiChunkEvent(tabId), (chunk) => {
        if (!alive || s.stop || s.finished.has(s.request)) return;
        appendStreamed(String(chunk ?? ""));
      }),
    );
    keep(
      listenTo(aiDoneEvent(tabId), (payload) => {
        // Clear ends the question at once; its late answer must not come back.
        if (!alive || s.finished.has(s.request)) return;
        // The finished answer is made now, so the next frame shows it.
        flushSync(() => finish(payload));
      }),
    );
    keep(
      listenTo(aiErrorEvent(tabId), (text) => {
        if (!alive || s.finished.has(s.request) || s.stop) return;
        showError(String(text ?? ""));
      }),
    );
    return () => {
      alive = false;
      offs.forEach((off) => off());
    };
    // The handlers touch only refs and state setters; a new generation registers them anew.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tabId, generation]);

  useEffect(() => () => frame.current.cancel?.(), []);
  useEffect(() => {
    // Not waited for: the answer's own render loads it too, if it is not here by then.
    if (aiEnabled) renderer.load().catch(() => {});
  }, [aiEnabled]);

  const explain = (selectedText: string) => {
    add("system", EXPLAIN_NOTE);
    // The selection goes as context, so the back end's redaction and size limit apply to it.
    chat(startRequest(), EXPLAIN_SELECTION_PROMPT, selectedText);
  };
  const explainRef = useRef(explain);
  explainRef.current = explain;
  useEffect(() => {
    const waiting = takeExplainRequest(tabId);
    if (waiting) explainRef.current(waiting.selectedText);
    return onPageEvent("keldarion:explain-with-ai", (detail) => {
      if (detail?.tabId === tabId) explainRef.current(detail.selectedText);
    });
  }, [tabId]);

  useEffect(() => {
    frame.current.scroll = !scrolledAway;
    if (!scrolledAway) requestFrame();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [messages, streamed, scrolledAway]);

  const send = () => {
    const text = input.trim();
    if (text === "" || busy) return;
    if (text.length > MAX_MESSAGE_LENGTH) {
      add("error", TOO_LONG_MESSAGE);
      return;
    }
    const message = composeMessage(text);
    if (!message) return;
    if (message.prompt.length > MAX_MESSAGE_LENGTH) {
      add("error", tooLongWithTemplate(message.prompt, text));
      return;
    }
    add("user", message.display);
    // A question asked is an answer to be read: the list follows it again.
    userScroll.current = false;
    setScrolledAway(false);
    const request = startRequest();
    setInput("");
    let context: string | null = null;
    if (contextOn) {
      const detail: PageEventDetails["keldarion:get-terminal-context"] = { tabId, result: "" };
      dispatchPageEvent("keldarion:get-terminal-context", detail);
      context = detail.result ? detail.result : null;
    }
    chat(request, message.prompt, context, input);
  };

  const stop = async () => {
    const s = live.current;
    s.stop = true;
    try {
      await ai_abort_stream(tabId);
    } catch {
      s.finished.add(s.request);
      if (s.streamed !== "") add("assistant", s.streamed + STOPPED_SUFFIX);
      clearStreamed();
      setBusy(false);
      s.stop = false;
    }
  };

  const clear = () => {
    const s = live.current;
    setAll([]);
    clearStreamed();
    setBusy(false);
    setTokens(0);
    s.stop = true;
    s.finished.add(s.request);
    setGeneration((g) => g + 1);
    ai_clear(tabId).catch(() => {});
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    }
  };

  const onLink = useCallback((link: LinkTarget) => setPendingLink(link), []);
  useEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const userScrolls = (e: Event) => {
      // A press counts only on the list itself, not on a bubble: that is the scroll bar.
      if (e.type !== "pointerdown" || e.target === list) userScroll.current = true;
    };
    const kinds = ["wheel", "touchmove", "keydown", "pointerdown"] as const;
    for (const kind of kinds) list.addEventListener(kind, userScrolls, { passive: true });
    return () => kinds.forEach((kind) => list.removeEventListener(kind, userScrolls));
  }, [aiEnabled]);

  if (!aiEnabled) {
    return (
      <div className="ai-panel" aria-label="AI Assistant">
        <div className="ai-empty-state">
          <StarIcon size={28} />
          <p>Configure an AI provider in Settings to get started</p>
          <button
            type="button"
            data-control="ai-settings"
            className="btn btn-primary"
            onClick={() => openSettings("ai")}
          >
            Open Settings
          </button>
        </div>
      </div>
    );
  }

  const rows = Math.min(4, input.split("\n").length);
  return (
    <div className="ai-panel" aria-label="AI Assistant">
      <div className="ai-header">
        <span className="ai-model-badge">{aiModel}</span>
        {tokens > 0 && (
          <span className="ai-token-badge" title="Approximate tokens used">
            ~{tokens.toLocaleString()} tokens
          </span>
        )}
        <button
          type="button"
          data-control="ai-clear"
          className="ai-clear-btn btn-icon"
          title="Clear conversation"
          aria-label="Clear conversation"
          disabled={messages.length === 0 && !busy}
          onClick={clear}
        >
          <TrashIcon />
        </button>
      </div>
      <div
        ref={listRef}
        className="ai-messages"
        role="log"
        aria-live="polite"
        onScroll={(e) => {
          const el = e.currentTarget;
          const down = el.scrollTop > lastTop.current;
          lastTop.current = el.scrollTop;
          if (!userScroll.current) return;
          // The user's own scroll: up leaves the end (a wheel's animation starts within a few
          // pixels of it), and only coming back down to it follows the answer again.
          if (!down) setScrolledAway(true);
          else if (el.scrollHeight - el.scrollTop - el.clientHeight < BOTTOM_SLACK_PX) {
            userScroll.current = false;
            setScrolledAway(false);
          }
        }}
      >
        {[
          // A message's links and code blocks are named by the message they stand in.
          ...messages.map((m) => (
            <ControlRow.Provider key={m.id} value={String(m.id)}>
              <AiMessageBubble
                role={m.role}
                content={m.content}
                timestamp={m.timestamp}
                tabId={tabId}
                onLink={onLink}
              />
            </ControlRow.Provider>
          )),
          // The streaming bubble carries the key its message will have, so the finished answer
          // keeps the blocks already rendered instead of parsing the whole text again.
          busy &&
            (streamed !== "" ? (
              <ControlRow.Provider key={live.current.nextId} value={String(live.current.nextId)}>
                <AiMessageBubble role="assistant" content={streamed} streaming tabId={tabId} onLink={onLink} />
              </ControlRow.Provider>
            ) : (
              <div key="thinking" className="ai-bubble ai-bubble--assistant ai-thinking">
                Thinking<span className="ai-thinking-dots">...</span>
              </div>
            )),
        ]}
        <div ref={anchorRef} />
      </div>
      <div className="ai-context-row">
        <button
          type="button"
          data-control="ai-context"
          className={`ai-context-toggle${contextOn ? " ai-context-toggle--active" : ""}`}
          aria-pressed={contextOn}
          aria-label="Toggle terminal context inclusion"
          title={CONTEXT_TOOLTIP}
          onClick={() => setContextOn((on) => !on)}
        >
          {contextOn ? "Context: on (last 50 lines)" : "Context: off"}
        </button>
        <span className="ai-context-hint">attach terminal output to your message</span>
      </div>
      <div className="ai-input-area">
        <textarea
          value={input}
          rows={rows}
          data-control="ai-message"
          aria-label="AI chat message input"
          data-panel-entry
          placeholder={
            busy
              ? "Compose your next message — send when AI finishes..."
              : "# generate command, explain: command, or ask anything..."
          }
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={onKeyDown}
        />
        {busy ? (
          <button
            type="button"
            data-control="ai-stop"
            className="ai-stop-btn"
            title="Stop generating"
            aria-label="Stop generating"
            onClick={() => void stop()}
          >
            <StopIcon /> Stop
          </button>
        ) : (
          <button
            type="button"
            data-control="ai-send"
            className="ai-send-btn"
            title="Send message"
            aria-label="Send message"
            disabled={input.trim() === ""}
            onClick={send}
          >
            Send
          </button>
        )}
      </div>
      {pendingLink && <PendingLinkDialog link={pendingLink} onDone={() => setPendingLink(null)} />}
    </div>
  );
}
