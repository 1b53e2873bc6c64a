import type { TabStatus } from "../../stores/tabStore";
import { WarningIcon } from "../Icons";

export interface DisconnectBarProps {
  status: TabStatus;
  /** The tab's saved session was deleted: it cannot reconnect, and says so. */
  sessionGone?: boolean;
  onReconnect: () => void;
  onClose: () => void;
}

function lead(status: TabStatus, sessionGone: boolean): string {
  if (status === "error") return "Connection error";
  if (status === "disconnected") return "Session disconnected";
  return sessionGone ? "Saved session deleted" : "";
}

export function DisconnectBar({ status, sessionGone = false, onReconnect, onClose }: DisconnectBarProps) {
  const isError = status === "error";
  const ended = status === "error" || status === "disconnected";
  return (
    <div className={`disconnect-bar${isError ? " disconnect-bar--error" : ""}`} role="status">
      <WarningIcon />
      {sessionGone ? (
        <span className="disconnect-bar__text">
          {lead(status, true)} ·{" "}
          {ended
            ? "its saved session was deleted: it cannot reconnect"
            : "this tab cannot reconnect once its connection ends"}
        </span>
      ) : (
        <span className="disconnect-bar__text">
          {lead(status, false)} · press <kbd className="disconnect-bar__key">R</kbd> to reconnect
        </span>
      )}
      {!sessionGone && (
        <button type="button" className="btn btn-primary btn-sm" onClick={onReconnect}>
          Reconnect
        </button>
      )}
      <button type="button" className="btn btn-sm" onClick={onClose}>
        Close
      </button>
    </div>
  );
}
