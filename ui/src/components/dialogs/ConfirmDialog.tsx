import { Dialog } from "./Dialog";
import { useActOnce } from "./actOnce";

export interface ConfirmRequest {
  title: string;
  message: string;
  confirmLabel: string;
  action: () => void;
}

/**
 * A question that destroys something: the keyboard starts on Cancel, Escape cancels, and the
 * confirm button closes first, then runs the action.
 */
export function ConfirmDialog({
  request,
  onClose,
  className = "kd-dialog--400",
}: {
  request: ConfirmRequest;
  onClose: () => void;
  className?: string;
}) {
  const once = useActOnce();
  return (
    <Dialog
      titleId="confirm-dialog-title"
      title={request.title}
      onClose={onClose}
      className={className}
      overlayClassName="kd-overlay--top"
      role="alertdialog"
    >
      <p className="kd-dialog-text">{request.message}</p>
      <div className="dialog-footer">
        <button type="button" className="btn" data-cancel onClick={onClose}>
          Cancel
        </button>
        <button
          type="button"
          className="btn btn-danger"
          onClick={once(() => {
            onClose();
            request.action();
          })}
        >
          {request.confirmLabel}
        </button>
      </div>
    </Dialog>
  );
}
