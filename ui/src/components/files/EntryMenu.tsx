// The context menu of an entry, or of the empty list area when `menu.entry` is null.
import { useEffect } from "react";
import { moveInMenu, useMenuPlacement } from "../../hooks/contextMenu";
import { useEscape } from "../dialogs/useEscape";
import { menuShortcut } from "../../lib/shortcutKeys";
import { isEditable } from "./editorRules";
import type { Clipboard, FilesController, Menu } from "./filesController";

export function EntryMenu({
  ctl,
  menu,
  hasSelection,
  clipboard,
  origin,
}: {
  ctl: FilesController;
  menu: Menu;
  hasSelection: boolean;
  clipboard: Clipboard | null;
  /** The listing it was opened on: what its items stand for once it is gone. */
  origin: HTMLElement | null;
}) {
  // A click anywhere else closes it, and so does Escape, which goes no further: a menu takes
  // its key, as a dialog does.
  useEffect(() => {
    const closeMenu = () => ctl.closeMenu();
    document.addEventListener("click", closeMenu);
    return () => document.removeEventListener("click", closeMenu);
  }, [ctl, menu]);
  useEscape(true, () => ctl.closeMenu(), { first: true });

  const item = (label: string, action: () => void, extra?: { hint?: string; danger?: boolean }) => (
    <button
      type="button"
      role="menuitem"
      data-control={`files-menu-${label.toLowerCase()}`}
      className={extra?.danger ? "sftp-menu-item sftp-menu-item--danger" : "sftp-menu-item"}
      onClick={() => {
        ctl.closeMenu();
        action();
      }}
    >
      <span>{label}</span>
      {extra?.hint && <span className="sftp-menu-hint">{extra.hint}</span>}
    </button>
  );

  const { ref, style } = useMenuPlacement(menu.x, menu.y, origin);
  const entry = menu.entry;
  return (
    // The click handler only keeps a click inside the menu from closing it; the items are buttons.
    <div
      ref={ref}
      className="sftp-menu"
      role="menu"
      tabIndex={-1}
      style={style}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={moveInMenu}
    >
      {entry ? (
        <>
          {isEditable(entry) && item("Edit", () => ctl.openEntry(entry))}
          {item("Download", () => void ctl.transfers.download(entry))}
          {item("Rename", () => ctl.names.startRename(entry))}
          <div className="sftp-menu-sep" />
          {hasSelection && item("Copy", () => ctl.clipboard.clip("copy"), { hint: menuShortcut("C") })}
          {hasSelection && item("Cut", () => ctl.clipboard.clip("cut"), { hint: menuShortcut("X") })}
          {clipboard && item("Paste", () => void ctl.clipboard.paste(), { hint: menuShortcut("V") })}
          <div className="sftp-menu-sep" />
          {item("Delete", () => ctl.names.askDelete([entry]), { danger: true })}
        </>
      ) : (
        <>
          {clipboard && item("Paste", () => void ctl.clipboard.paste(), { hint: menuShortcut("V") })}
          {clipboard && <div className="sftp-menu-sep" />}
          {item("New Folder", () => ctl.names.startCreate())}
          {item("Upload File", () => void ctl.transfers.uploadFromPicker())}
        </>
      )}
    </div>
  );
}
