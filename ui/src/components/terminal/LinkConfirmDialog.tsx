import { useEscape } from "../dialogs/useEscape";
import type { LinkTarget } from "./terminalText";
import "../dialogs/dialogs.css";

export function LinkConfirmDialog({
  link,
  onOpen,
  onClose,
}: {
  link: LinkTarget;
  onOpen: () => void;
  onClose: () => void;
}) {
  useEscape(true, onClose);
  return (
    <div
      className="dialog-overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="dialog kd-dialog--460" role="dialog" aria-modal="true" aria-labelledby="link-confirm-title">
        <div className="dialog-header">
          <h2 className="dialog-title" id="link-confirm-title">
            Open URL in browser?
          </h2>
          <button type="button" className="btn-icon" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="dialog-body">
          <p className="kd-dialog-text">This link will open in your default browser. Verify the host before continuing.</p>
          <div className="kd-caption">Host</div>
          <code className="link-confirm__host">{link.host}</code>
          <div className="kd-caption">Full URL</div>
          <div className="link-confirm__url">{link.uri}</div>
        </div>
        <div className="dialog-footer">
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" onClick={onOpen}>
            Open
          </button>
        </div>
      </div>
    </div>
  );
}
