import { DownloadIcon, UploadIcon } from "../Icons";
import { speedText, transferLabel, transferPercent, type TransferRows } from "./transfers";

/** One row per transfer: direction, name, bar, label, speed and cancel while running. */
export function TransferStrip({ rows, onCancel }: { rows: TransferRows; onCancel: (transferId: string) => void }) {
  return (
    <div className="sftp-transfers">
      {[...rows.values()].map((r) => {
        const running = r.status === "progress" && !r.cancelling;
        const statusClass =
          r.status === "cancelled" || r.status === "error" || r.status === "done"
            ? ` sftp-transfer-row--${r.status}`
            : "";
        return (
          <div
            key={r.transferId}
            className={`sftp-transfer-row sftp-transfer-row--${r.direction}${statusClass}`}
            title={`${r.direction === "upload" ? "Uploading" : "Downloading"} ${r.fileName}`}
          >
            <span className="sftp-transfer-arrow" aria-hidden="true">
              {r.direction === "upload" ? <UploadIcon size={12} /> : <DownloadIcon size={12} />}
            </span>
            <span className="sftp-transfer-name">{r.fileName}</span>
            <span className="sftp-transfer-bar">
              <span className="sftp-transfer-fill" style={{ width: `${transferPercent(r)}%` }} />
            </span>
            <span className="sftp-transfer-label">{transferLabel(r)}</span>
            {r.errorText !== undefined && (
              <span className="sftp-transfer-error" title={r.errorText}>
                {r.errorText}
              </span>
            )}
            {running && r.speedBytesPerSec > 0 && (
              <span className="sftp-transfer-speed">{speedText(r.speedBytesPerSec)}</span>
            )}
            {running && (
              <button
                type="button"
                data-control={`files-transfer-cancel:${r.transferId}`}
                className="btn-icon"
                title="Cancel transfer"
                aria-label={`Cancel ${r.direction} of ${r.fileName}`}
                onClick={() => onCancel(r.transferId)}
              >
                ✕
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}
