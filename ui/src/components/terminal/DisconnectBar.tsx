import { WarningIcon } from "../Icons";

export interface DisconnectBarProps {
  status: "disconnected" | "error";
  onReconnect: () => void;
  onClose: () => void;
}

export function DisconnectBar({ status, onReconnect, onClose }: DisconnectBarProps) {
  const isError = status === "error";
  return (
    <div className={`disconnect-bar${isError ? " disconnect-bar--error" : ""}`} role="status">
      <WarningIcon />
      <span className="disconnect-bar__text">
        {isError ? "Connection error" : "Session disconnected"} · press <kbd className="disconnect-bar__key">R</kbd> to
        reconnect
      </span>
      <button type="button" className="btn btn-primary btn-sm" onClick={onReconnect}>
        Reconnect
      </button>
      <button type="button" className="btn btn-sm" onClick={onClose}>
        Close
      </button>
    </div>
  );
}
