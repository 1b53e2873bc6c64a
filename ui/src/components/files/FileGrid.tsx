// The grid view: the tiles of the drawn window, as many to a row as fit.
import type { SftpEntry } from "../../lib/types";
import type { RowWindow } from "../../hooks/windowedRows";
import { GridItem, type EntryActions } from "./EntryViews";

export function FileGrid({
  visible,
  rowWindow,
  columns,
  selected,
  cut,
  renamePath,
  actions,
}: {
  visible: SftpEntry[];
  rowWindow: RowWindow;
  columns: number;
  selected: ReadonlySet<string>;
  cut: ReadonlySet<string>;
  renamePath: string | null;
  actions: EntryActions;
}) {
  return (
    <div
      className="sftp-grid"
      role="listbox"
      aria-multiselectable="true"
      aria-label="Remote files"
      style={{
        gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
        paddingTop: rowWindow.padTop + 8,
        paddingBottom: rowWindow.padBottom + 8,
      }}
    >
      {visible.map((entry) => (
        <GridItem
          key={entry.path}
          entry={entry}
          selected={selected.has(entry.path)}
          cut={cut.has(entry.path)}
          renaming={renamePath === entry.path}
          actions={actions}
        />
      ))}
    </div>
  );
}
