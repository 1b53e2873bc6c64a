// The row above the list: upload, new folder, the view switch, running transfers and the counts.
import type { SftpEntry } from "../../lib/types";
import { PlusIcon, UploadIcon } from "../Icons";
import { countsText } from "./browserModel";
import type { FilesController, ViewMode } from "./filesController";
import { TransferStrip } from "./TransferStrip";
import type { TransferRows } from "./transfers";

const VIEW_MODES: ReadonlyArray<{ mode: ViewMode; label: string }> = [
  { mode: "list", label: "List" },
  { mode: "grid", label: "Grid" },
];

export function FilesToolbar({
  ctl,
  usable,
  uploading,
  viewMode,
  rows,
  entries,
  loading,
}: {
  ctl: FilesController;
  usable: boolean;
  uploading: boolean;
  viewMode: ViewMode;
  rows: TransferRows;
  entries: SftpEntry[];
  loading: boolean;
}) {
  return (
    <div className="sftp-toolbar">
      <div className="sftp-toolbar-buttons">
        <button
          type="button"
          data-control="files-upload"
          className="btn sftp-tool-btn"
          title="Upload file"
          disabled={!usable || uploading}
          onClick={() => void ctl.transfers.uploadFromPicker()}
        >
          <UploadIcon size={13} />
          <span className="sftp-tool-label">Upload</span>
        </button>
        <button
          type="button"
          data-control="files-new-folder"
          className="btn sftp-tool-btn"
          title="New folder"
          disabled={!usable}
          onClick={() => ctl.names.startCreate()}
        >
          <PlusIcon size={13} />
          <span className="sftp-tool-label">New Folder</span>
        </button>
        {VIEW_MODES.map(({ mode, label }) => (
          <button
            key={mode}
            type="button"
            data-control={`files-view-${mode}`}
            className={`btn-icon${viewMode === mode ? " sftp-view--on" : ""}`}
            title={`${label} view`}
            aria-pressed={viewMode === mode}
            disabled={!usable}
            onClick={() => ctl.changeView(mode)}
          >
            {label}
          </button>
        ))}
      </div>
      {rows.size > 0 && <TransferStrip rows={rows} onCancel={(id) => ctl.transfers.cancelTransfer(id)} />}
      <span className="sftp-counts">{countsText(entries, loading)}</span>
    </div>
  );
}
