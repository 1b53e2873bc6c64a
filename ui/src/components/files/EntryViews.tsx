// One row of the list view and one tile of the grid view. Memoised: a folder may hold tens of
// thousands of entries, and a hover or a selection change should redraw only the rows it touches.
import { memo } from "react";
import type { MouseEvent, ReactNode } from "react";
import type { SftpEntry } from "../../lib/types";
import { DownloadIcon, EditIcon, FileIcon, FolderIcon, TrashIcon } from "../Icons";
import { formatModified, formatSize } from "./browserModel";

/** Stable across renders: the panel builds it once over its controller. */
export interface EntryActions {
  click(e: MouseEvent, entry: SftpEntry): void;
  open(entry: SftpEntry): void;
  menu(e: MouseEvent, entry: SftpEntry): void;
  hover(path: string | null): void;
  rename(entry: SftpEntry): void;
  download(entry: SftpEntry): void;
  remove(entry: SftpEntry): void;
}

function metaLine(entry: SftpEntry): string {
  const parts = [entry.is_dir ? "Folder" : formatSize(entry.size)];
  if (entry.permissions) parts.push(entry.permissions);
  let text = parts.join(" ");
  if (entry.modified !== null && entry.modified !== undefined) text += ` · ${formatModified(entry.modified)}`;
  return text;
}

const classes = (...names: Array<string | false>) => names.filter(Boolean).join(" ");

/** What a row and a tile share: selection state, the path to scroll to, and the mouse. */
function entryProps(
  base: string,
  entry: SftpEntry,
  selected: boolean,
  cut: boolean,
  renaming: boolean,
  actions: EntryActions,
) {
  return {
    className: classes(base, selected && `${base}--selected`, cut && `${base}--cut`),
    role: "option",
    "aria-selected": selected,
    "data-path": entry.path,
    "data-folder-row": entry.is_dir || undefined,
    onClick: (e: MouseEvent) => (renaming ? e.stopPropagation() : actions.click(e, entry)),
    onDoubleClick: () => !renaming && actions.open(entry),
    onContextMenu: (e: MouseEvent) => actions.menu(e, entry),
  };
}

const EntryIcon = ({ entry, size }: { entry: SftpEntry; size: number }) =>
  entry.is_dir ? <FolderIcon size={size} /> : <FileIcon size={size} />;

function RowButton({
  control,
  title,
  label,
  danger,
  onClick,
}: {
  control: string;
  title: string;
  label: ReactNode;
  danger?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      data-control={control}
      className={danger ? "btn-icon sftp-danger" : "btn-icon"}
      title={title}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      {label}
    </button>
  );
}

/** The buttons a row shows while hovered or selected. */
function EntryRowActions({ entry, actions }: { entry: SftpEntry; actions: EntryActions }) {
  return (
    <span className="sftp-row-actions">
      <RowButton
        control={`files-rename:${entry.path}`}
        title="Rename"
        label={<EditIcon size={13} />}
        onClick={() => actions.rename(entry)}
      />
      <RowButton
        control={`files-download:${entry.path}`}
        title="Download"
        label={<DownloadIcon size={13} />}
        onClick={() => actions.download(entry)}
      />
      <RowButton
        control={`files-delete:${entry.path}`}
        title="Delete"
        label={<TrashIcon size={13} />}
        danger
        onClick={() => actions.remove(entry)}
      />
    </span>
  );
}

export const EntryRow = memo(function EntryRow({
  entry,
  selected,
  cut,
  showButtons,
  nameEditor,
  actions,
}: {
  entry: SftpEntry;
  selected: boolean;
  cut: boolean;
  showButtons: boolean;
  /** The rename field, while this row is in rename mode. */
  nameEditor: ReactNode;
  actions: EntryActions;
}) {
  const renaming = nameEditor !== null;
  return (
    <div
      {...entryProps("sftp-entry", entry, selected, cut, renaming, actions)}
      onMouseEnter={() => actions.hover(entry.path)}
      onMouseLeave={() => actions.hover(null)}
    >
      <span className="sftp-entry-icon">
        <EntryIcon entry={entry} size={16} />
      </span>
      <span className="sftp-entry-main">
        {renaming ? (
          nameEditor
        ) : (
          <span className="sftp-entry-name" title={entry.name}>
            {entry.name}
          </span>
        )}
        <span className="sftp-entry-meta">{metaLine(entry)}</span>
      </span>
      {!renaming && showButtons && <EntryRowActions entry={entry} actions={actions} />}
    </div>
  );
});

export const GridItem = memo(function GridItem({
  entry,
  selected,
  cut,
  renaming,
  actions,
}: {
  entry: SftpEntry;
  selected: boolean;
  cut: boolean;
  renaming: boolean;
  actions: EntryActions;
}) {
  return (
    <div {...entryProps("sftp-grid-item", entry, selected, cut, renaming, actions)}>
      <span className="sftp-grid-icon">
        <EntryIcon entry={entry} size={32} />
      </span>
      <span className="sftp-grid-name" title={entry.name}>
        {entry.name}
      </span>
      {!entry.is_dir && <span className="sftp-entry-meta">{formatSize(entry.size)}</span>}
    </div>
  );
});
