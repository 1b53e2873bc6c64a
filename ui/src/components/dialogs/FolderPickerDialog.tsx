import { useDataStore } from "../../stores/dataStore";
import { flattenFolders } from "../../lib/folderTree";
import { Dialog } from "./Dialog";

export interface FolderPickerDialogProps {
  sessionName: string;
  /** The folder to mark as current: an id, null for the root, undefined for none. */
  currentFolderId?: string | null;
  onSelect: (folderId: string | null) => void;
  onClose: () => void;
}

export function FolderPickerDialog({ sessionName, currentFolderId, onSelect, onClose }: FolderPickerDialogProps) {
  const folders = useDataStore((s) => s.folders);
  const rootIsCurrent = currentFolderId === null;

  return (
    <Dialog
      titleId="folder-picker-title"
      title={
        <>
          Move <span className="folder-picker__name">{sessionName}</span> to…
        </>
      }
      onClose={onClose}
      className="kd-dialog--420"
    >
      <div className="dialog-body folder-picker__list" role="listbox" aria-label="Folders">
        <button
          type="button"
          role="option"
          aria-selected={false}
          aria-disabled={rootIsCurrent}
          className="folder-picker__entry"
          style={{ paddingLeft: 8 }}
          disabled={rootIsCurrent}
          onClick={() => onSelect(null)}
        >
          <svg
            width="14"
            height="14"
            viewBox="0 0 24 24"
            fill="none"
            stroke="currentColor"
            strokeWidth={2}
            aria-hidden="true"
          >
            <circle cx="12" cy="12" r="8" />
          </svg>
          <span className="folder-picker__label">Root (no folder)</span>
          {rootIsCurrent && <span className="folder-picker__badge">Current</span>}
        </button>
        <hr className="folder-picker__rule" />
        {flattenFolders(folders).map(({ folder, depth }) => {
          const current = currentFolderId === folder.id;
          return (
            <button
              key={folder.id}
              type="button"
              role="option"
              aria-selected={false}
              aria-disabled={current}
              className="folder-picker__entry"
              style={{ paddingLeft: 28 + 20 * depth }}
              disabled={current}
              onClick={() => onSelect(folder.id)}
            >
              <span className="folder-dot" style={{ background: folder.color || "#8b949e" }} />
              <span className="folder-picker__label">{folder.name}</span>
              {current && <span className="folder-picker__badge">Current</span>}
            </button>
          );
        })}
      </div>
      <div className="dialog-footer">
        <button type="button" className="btn" onClick={onClose}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}
