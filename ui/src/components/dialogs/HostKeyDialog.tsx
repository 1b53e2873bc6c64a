import { useEffect, useRef, useState } from "react";
import { respond_host_key } from "../../lib/commands";
import { errorText } from "../../lib/errors";
import { dispatchPageEvent } from "../../lib/events";
import type { HostKeyPrompt } from "../../lib/types";
import { WarningIcon } from "../Icons";
import { DialogFrame } from "./DialogFrame";
import { useActOnce } from "./actOnce";
import { afterKeysEnd, consumeKey } from "./keyRelease";
import { useQuestionKeys } from "./questionKeys";

export interface HostKeyDialogProps {
  event: HostKeyPrompt;
  onDone: () => void;
}

function KeyRows({ type, fingerprint }: { type: string | null; fingerprint: string | null }) {
  return (
    <dl className="host-key__rows">
      <dt>Type</dt>
      <dd className="host-key__value">{type}</dd>
      <dt>Fingerprint</dt>
      <dd className="host-key__value">{fingerprint}</dd>
    </dl>
  );
}

/** The tab whose terminal has the keyboard now, if one has. */
function typingTab(): string | null {
  const active = document.activeElement;
  if (!active?.classList.contains("xterm-helper-textarea")) return null;
  return active.closest("[data-tab-id]")?.getAttribute("data-tab-id") ?? null;
}

/**
 * The user must choose: no close button, presses outside are ignored, Escape rejects. The
 * question opens by itself, often while the user types: a new key's question starts on itself
 * and a changed key's on "Reject", so no typed key accepts, and no key answers it until the
 * typing pauses (see questionKeys). What was typed for a terminal meanwhile goes to it once the
 * question ends. Enter never accepts a changed key: only a deliberate press of the danger button does.
 */
export function HostKeyDialog({ event, onDone }: HostKeyDialogProps) {
  const [sending, setSending] = useState(false);
  const [error, setError] = useState("");
  const changed = event.status === "changed";
  const hasOld = changed && event.old_key_type != null && event.old_fingerprint != null;
  const once = useActOnce(event);

  const answer = once(async (accepted: boolean) => {
    setSending(true);
    setError("");
    try {
      // The fingerprint ties the answer to the key the user actually saw.
      await respond_host_key(event.host, event.port, accepted, event.fingerprint);
      onDone();
    } catch (e) {
      setError(`Failed to send host key decision: ${errorText(e)}. Please try again.`);
      setSending(false);
    }
  });

  // Keys typed for a terminal while the question shows, sent to it once the question ends.
  const title = useRef<HTMLHeadingElement>(null);
  const [typed] = useState(() => ({ tabId: typingTab(), text: "" }));
  useEffect(
    () => () => {
      if (typed.tabId === null || typed.text === "") return;
      const { tabId, text } = typed;
      typed.text = "";
      afterKeysEnd(() => dispatchPageEvent("keldarion:type-ahead", { tabId, text }));
    },
    [typed],
  );
  // A changed key's question starts on "Reject" instead.
  const keys = useQuestionKeys(
    title,
    (text) => {
      if (typed.tabId !== null) typed.text += text;
    },
    { start: !changed },
  );

  return (
    <DialogFrame
      className="host-key"
      overlayClassName="host-key-overlay"
      role="alertdialog"
      labelledBy="host-key-title"
      describedBy="host-key-desc"
      layer="question"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          consumeKey(e);
          answer(false);
          return;
        }
        keys.onKeyDown(e);
      }}
    >
      {changed ? (
        <div className="host-key__warning">
          <WarningIcon />
          <span>WARNING: HOST KEY HAS CHANGED</span>
        </div>
      ) : (
        <div className="host-key__caption">Host Verification</div>
      )}
      <h2 className="dialog-title" id="host-key-title" ref={title}>
        {changed ? "Server Identity Changed" : "Unknown Server"}
      </h2>
      <p className="kd-dialog-text" id="host-key-desc">
        {changed
          ? `The host key for ${event.host}:${event.port} has changed since the last connection. This could indicate a man-in-the-middle attack, or the server may have been legitimately reconfigured.`
          : `This is your first connection to ${event.host}:${event.port}. Please verify the server's fingerprint before continuing.`}
      </p>
      <div className="host-key__details">
        {hasOld && (
          <>
            <div className="host-key__section">Previously Trusted Key</div>
            <KeyRows type={event.old_key_type} fingerprint={event.old_fingerprint} />
            <hr className="host-key__rule" />
          </>
        )}
        <div className="host-key__section">{changed ? "New Key Presented" : "Server Key"}</div>
        <KeyRows type={event.key_type} fingerprint={event.fingerprint} />
      </div>
      {changed && (
        <p className="host-key__danger">
          If you did not expect this change, do NOT accept. Someone may be intercepting your connection.
        </p>
      )}
      {error && (
        <div className="kd-error-line" role="alert">
          {error}
        </div>
      )}
      <div className="dialog-footer">
        <button type="button" className="btn" data-cancel disabled={sending} onClick={() => answer(false)}>
          Reject
        </button>
        <button
          type="button"
          className={changed ? "btn btn-danger" : "btn btn-primary"}
          disabled={sending}
          onKeyDown={(e) => {
            if (changed && e.key === "Enter") consumeKey(e);
          }}
          onClick={() => answer(true)}
        >
          {changed ? "Accept Changed Key" : "Accept & Connect"}
        </button>
      </div>
      <textarea {...keys.holder} aria-labelledby="host-key-title" aria-describedby="host-key-desc" />
    </DialogFrame>
  );
}
