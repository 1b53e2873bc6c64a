export interface DisconnectBarProps {
  status: "disconnected" | "error";
  onReconnect: () => void;
  onClose: () => void;
}

export function DisconnectBar({ status, onReconnect, onClose }: DisconnectBarProps) {
  const isError = status === "error";
  return (
    <div className={`disconnect-bar${isError ? " disconnect-bar--error" : ""}`} role="status">
      <svg
        width="16"
        height="16"
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth={2}
        aria-hidden="true"
      >
        <path d="M12 3 2 21h20Z" />
        <path d="M12 10v5M12 18v.01" />
      </svg>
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
