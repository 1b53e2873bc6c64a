// The list view: the rows in the drawn window, led by the new-folder row while one is named.
import type { SftpEntry } from "../../lib/types";
import { FolderIcon } from "../Icons";
import type { RowWindow } from "../../hooks/windowedRows";
import { EntryRow, type EntryActions } from "./EntryViews";
import type { FilesController } from "./filesController";
import { NameField } from "./NameField";

export function FileList({
  ctl,
  visible,
  rowWindow,
  selected,
  cut,
  usable,
  createMode,
  renamePath,
  nameText,
  hovered,
  actions,
}: {
  ctl: FilesController;
  visible: SftpEntry[];
  rowWindow: RowWindow;
  selected: ReadonlySet<string>;
  cut: ReadonlySet<string>;
  usable: boolean;
  createMode: boolean;
  renamePath: string | null;
  nameText: string;
  /** The row under the mouse: it shows its buttons. */
  hovered: string | null;
  actions: EntryActions;
}) {
  const setName = (text: string) => ctl.names.setNameText(text);
  return (
    <div
      className="sftp-list"
      role="listbox"
      aria-multiselectable="true"
      aria-label="Remote files"
      style={{ paddingTop: rowWindow.padTop, paddingBottom: rowWindow.padBottom }}
    >
      {createMode && (
        <div className="sftp-entry sftp-entry--create">
          <span className="sftp-entry-icon">
            <FolderIcon size={16} />
          </span>
          <span className="sftp-entry-main">
            <NameField
              control="files-new-folder-name"
              value={nameText}
              placeholder="New folder name"
              confirmTitle="Create (Enter)"
              onChange={setName}
              onCommit={() => void ctl.names.commitCreate()}
              onCancel={() => ctl.names.endCreate()}
            />
            <span className="sftp-entry-meta">Folder</span>
          </span>
        </div>
      )}
      {visible.map((entry) => {
        const isSelected = selected.has(entry.path);
        return (
          <EntryRow
            key={entry.path}
            entry={entry}
            selected={isSelected}
            cut={cut.has(entry.path)}
            showButtons={usable && (isSelected || hovered === entry.path)}
            nameEditor={
              renamePath === entry.path ? (
                <NameField
                  control={`files-rename-name:${entry.path}`}
                  value={nameText}
                  confirmTitle="Rename (Enter)"
                  onChange={setName}
                  onCommit={() => void ctl.names.commitRename(entry)}
                  onCancel={() => ctl.names.endRename()}
                />
              ) : null
            }
            actions={actions}
          />
        );
      })}
    </div>
  );
}
