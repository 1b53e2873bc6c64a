import { openExternal } from "../../platform";
import { Dialog } from "../dialogs/Dialog";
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
  return (
    <Dialog titleId="link-confirm-title" title="Open URL in browser?" onClose={onClose} className="kd-dialog--460">
      <div className="dialog-body">
        <p className="kd-dialog-text">
          This link will open in your default browser. Verify the host before continuing.
        </p>
        <div className="kd-caption">Host</div>
        <code className="link-confirm__host">{link.host}</code>
        <div className="kd-caption">Full URL</div>
        <div className="link-confirm__url">{link.uri}</div>
      </div>
      <div className="dialog-footer">
        {/* The terminal keeps the keys it handles to itself, so Escape only reaches the dialog
            when the focus is here: the safe button takes it. */}
        <button type="button" className="btn" data-cancel data-autofocus onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn btn-primary" onClick={onOpen}>
          Open
        </button>
      </div>
    </Dialog>
  );
}

/** The question for a link waiting to open; "Open" hands it to the system's browser. */
export function PendingLinkDialog({ link, onDone }: { link: LinkTarget; onDone: () => void }) {
  return (
    <LinkConfirmDialog
      link={link}
      onClose={onDone}
      onOpen={() => {
        onDone();
        openExternal(link.uri).catch((e) => console.error("Could not open link:", e));
      }}
    />
  );
}
