import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { KeyboardEvent as ReactKeyboardEvent, MouseEvent as ReactMouseEvent, ReactNode } from "react";
import { stakesOfTab } from "../../lib/closeQuestion";
import * as cmd from "../../lib/commands";
import { onPageEvent } from "../../lib/events";
import { enterRegion } from "../../lib/regions";
import type { Folder, Session } from "../../lib/types";
import { useDataStore } from "../../stores/dataStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { focusFirstItem, moveInMenu, useMenuPlacement } from "../../hooks/contextMenu";
import { useViewport } from "../../hooks/windowedRows";
import { useTabStore } from "../../stores/tabStore";
import { ConfirmDialog, type ConfirmRequest } from "../dialogs/ConfirmDialog";
import { Dialog } from "../dialogs/Dialog";
import { giveKeyboardBack } from "../dialogs/keyboardRule";
import { useEscape } from "../dialogs/useEscape";
import { FolderDialog } from "../dialogs/FolderDialog";
import { FolderPickerDialog } from "../dialogs/FolderPickerDialog";
import { PasswordPromptDialog } from "../dialogs/PasswordPromptDialog";
import { SessionDialog } from "../dialogs/SessionDialog";
import { ImportDialog } from "../import/ImportDialog";
import { SearchIcon } from "../Icons";
import { PanelHideButton } from "../PanelHideButton";
import * as actions from "./sidebarActions";
import { isMenuKey, SessionTree, TREE_ROW_HEIGHT, type MenuTarget, type TreeActions } from "./SessionTree";
import {
  folderChain,
  isSearching,
  matchesSearch,
  treeIndex,
  visibleRows,
  type DragItem,
  type DropTarget,
  type TreeRow,
} from "./tree";
import "../dialogs/dialogs.css";
import "./sidebar.css";

type SessionDialogState = { session: Session | null; folderId: string | null };
type FolderDialogState = { folder: Folder | null; parentId: string | null };
type PickerState = { kind: "one"; session: Session } | { kind: "selection" };
// `from`: the row whose menu was opened from the keyboard, which takes the keyboard back after.
type MenuState = { x: number; y: number; target: MenuTarget; from?: HTMLElement };

/** What becomes of a deleted folder's subfolders, whichever way its sessions go; null with none. */
export function subfoldersFate(subfolders: number): string | null {
  if (subfolders === 0) return null;
  return subfolders === 1
    ? "Its subfolder and the sessions in it are kept: they move to the top level."
    : `Its ${subfolders} subfolders and the sessions in them are kept: they move to the top level.`;
}

/** The question before a folder is deleted with its sessions: which sessions go and which stay. */
export function deleteWithSessionsText(folder: Folder, subfolders: number): string {
  const fate = subfoldersFate(subfolders);
  return fate === null
    ? `This will permanently delete all sessions in "${folder.name}". Continue?`
    : `This will permanently delete the sessions directly in "${folder.name}". ${fate} Continue?`;
}

/**
 * What deleting sessions `ids` means for their open tabs, said after the question: nothing with
 * none open; else the tabs stay but cannot reconnect, and what they hold unsaved is named.
 */
export function openTabsNote(ids: readonly string[]): string {
  const open = useTabStore.getState().tabs.filter((t) => ids.includes(t.session_id));
  if (open.length === 0) return "";
  const names = [...new Set(open.map((t) => `"${t.session_name}"`))].join(", ");
  const count = open.length === 1 ? "1 tab" : `${open.length} tabs`;
  let text = ` Open in ${count} (${names}): they stay open but cannot reconnect.`;
  const stakes = open.flatMap((t) => stakesOfTab(t.id));
  if (stakes.length > 0) text += ` Still unsaved there: ${stakes.join("; ")}.`;
  return text;
}

function FolderDeleteDialog({
  folder,
  subfolders,
  onKeep,
  onDeleteAll,
  onClose,
}: {
  folder: Folder;
  subfolders: number;
  onKeep: () => void;
  onDeleteAll: () => void;
  onClose: () => void;
}) {
  const fate = subfoldersFate(subfolders);
  return (
    <Dialog titleId="folder-delete-title" title="Delete Folder" onClose={onClose} className="kd-dialog--400">
      <p className="kd-dialog-text">
        What would you like to do with the sessions inside <strong>“{folder.name}”</strong>?
      </p>
      {fate !== null && <p className="kd-dialog-text">{fate}</p>}
      <div className="folder-delete__choices">
        <button type="button" className="btn" onClick={onKeep}>
          Keep sessions (move to root)
        </button>
        <button type="button" className="btn btn-danger" onClick={onDeleteAll}>
          Delete sessions too
        </button>
      </div>
    </Dialog>
  );
}

interface ExportMessage {
  text: string;
  failed: boolean;
}

function ExportAlert({ message, onClose }: { message: ExportMessage; onClose: () => void }) {
  return (
    <Dialog
      titleId="export-alert-title"
      title="Export"
      onClose={onClose}
      className="kd-dialog--400"
      overlayClassName="kd-overlay--top"
      role="alertdialog"
    >
      <p className={message.failed ? "kd-error-line" : "kd-dialog-text"}>{message.text}</p>
      <div className="dialog-footer">
        <button type="button" className="btn btn-primary" onClick={onClose}>
          OK
        </button>
      </div>
    </Dialog>
  );
}

function MenuItem({ label, onClick, danger }: { label: string; onClick: () => void; danger?: boolean }) {
  return (
    <button
      type="button"
      role="menuitem"
      className={`context-menu-item${danger ? " context-menu-item--danger" : ""}`}
      onClick={onClick}
    >
      {label}
    </button>
  );
}

function FooterButton({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className="btn-icon" title={label} aria-label={label} onClick={onClick}>
      <svg
        width="15"
        height="15"
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth={2}
        aria-hidden="true"
      >
        {children}
      </svg>
    </button>
  );
}

const Rule = () => <div className="context-menu-rule" role="separator" />;

/** The menu, kept inside the window; opened from the keyboard, it takes the keyboard. */
function MenuBox({ menu, children }: { menu: MenuState; children: ReactNode }) {
  const { ref, style } = useMenuPlacement(menu.x, menu.y, menu.from);
  const fromKeyboard = menu.from !== undefined;
  useEffect(() => {
    if (fromKeyboard) focusFirstItem(ref.current);
  }, [fromKeyboard, ref]);
  return (
    <div
      ref={ref}
      className="context-menu"
      role="menu"
      tabIndex={-1}
      style={style}
      onKeyDown={moveInMenu}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      {children}
    </div>
  );
}

export function Sidebar() {
  const searchQuery = useDataStore((s) => s.searchQuery);
  const loadError = useDataStore((s) => s.loadError);
  // A search that finds nothing says so instead of showing every folder open and empty.
  const noMatch = useDataStore(
    (s) => isSearching(s.searchQuery) && !s.sessions.some((x) => matchesSearch(x, s.searchQuery)),
  );

  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  // Kept in the order of selection: deletions and moves run in that order.
  const [selection, setSelection] = useState<string[]>([]);
  const [credentialStatuses, setCredentialStatuses] = useState<Record<string, boolean>>({});
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [dragItem, setDragItem] = useState<DragItem | null>(null);
  const [dropTarget, setDropTarget] = useState<DropTarget | null>(null);
  const [sessionDialog, setSessionDialog] = useState<SessionDialogState | null>(null);
  const [folderDialog, setFolderDialog] = useState<FolderDialogState | null>(null);
  const [importOpen, setImportOpen] = useState(false);
  const [picker, setPicker] = useState<PickerState | null>(null);
  const [folderToDelete, setFolderToDelete] = useState<Folder | null>(null);
  const [exportPromptOpen, setExportPromptOpen] = useState(false);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [exportAlert, setExportAlert] = useState<ExportMessage | null>(null);

  const selectionMode = selection.length > 0;
  const data = () => useDataStore.getState();

  const refreshStatuses = useCallback(() => {
    cmd
      .get_credential_statuses()
      .then((statuses) => setCredentialStatuses(statuses ?? {}))
      .catch((e) => console.error("get_credential_statuses error:", e));
  }, []);

  // Any reload of the sessions (a save from the dialog or a password stored after a prompted
  // connect) can change which sessions have a password.
  const sessions = useDataStore((s) => s.sessions);
  const folders = useDataStore((s) => s.folders);
  const index = useMemo(() => treeIndex(sessions, folders), [sessions, folders]);
  const selectionSet = useMemo(() => new Set(selection), [selection]);
  const rows = useMemo(() => visibleRows(index, expanded, searchQuery), [index, expanded, searchQuery]);
  const treeRef = useRef<HTMLDivElement>(null);
  // Followed here, not in the tree: the element is this view's, and drawn before the tree's effects.
  const view = useViewport(treeRef, true);
  // The row the arrow keys moved to, focused once it is drawn (it may be out of view first).
  const [focusKey, setFocusKey] = useState<string | null>(null);
  const backgroundPressed = useRef(false);
  // The tree is one Tab stop, the row last focused (the first row until then); the arrow keys
  // move inside it.
  const [activeKey, setActiveKey] = useState<string | null>(null);
  const current = useMemo(() => {
    const at = activeKey === null ? -1 : rows.findIndex((r) => r.key === activeKey);
    return at >= 0 || rows.length === 0 ? at : 0;
  }, [rows, activeKey]);
  useEffect(() => refreshStatuses(), [refreshStatuses, sessions]);
  useEffect(() => onPageEvent("keldarion:open-import", () => setImportOpen(true)), []);

  const menuOpen = menu !== null;
  useEffect(() => {
    if (!menuOpen) return;
    const close = () => setMenu(null);
    document.addEventListener("click", close);
    return () => document.removeEventListener("click", close);
  }, [menuOpen]);
  // Taken before the terminal, which would send it to the shell; it ends selection mode too.
  useEscape(
    menuOpen,
    () => {
      const from = menu?.from;
      setMenu(null);
      setSelection([]);
      // A menu opened from the keyboard gives it back to its row; left on a row that was
      // right-clicked, Enter would open the session once more: that keyboard goes home.
      giveKeyboardBack(from ?? null);
    },
    { first: true },
  );
  useEscape(selectionMode, () => setSelection([]));

  const openMenu = (e: ReactMouseEvent, target: MenuTarget) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY, target });
  };

  const openKeyboardMenu = (row: HTMLElement, target: MenuTarget) => {
    const r = row.getBoundingClientRect();
    setMenu({ x: r.left + 16, y: r.bottom, target, from: row });
  };

  const onBackgroundMenu = (e: ReactMouseEvent) => {
    const el = e.target as HTMLElement;
    if (el !== e.currentTarget && !el.classList.contains("sidebar__tree")) return;
    openMenu(e, { kind: "empty" });
  };

  const toggleFolder = useCallback(
    (id: string) =>
      setExpanded((prev) => {
        const next = new Set(prev);
        if (!next.delete(id)) next.add(id);
        return next;
      }),
    [],
  );
  // The keys of a tree: Up and Down go row by row, Home and End to the ends, Right opens a
  // folder and then enters it, Left closes it and then goes up to the folder above.
  const onTreeKey = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const el = e.target as HTMLElement;
    // On the tree's background, as a right click there: the menu that makes a top-level folder.
    if (el === e.currentTarget && isMenuKey(e)) {
      e.preventDefault();
      openKeyboardMenu(el, { kind: "empty" });
      return;
    }
    if (el.getAttribute("role") !== "treeitem" || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const at = rows.findIndex((r) => r.key === el.dataset.rowKey);
    if (at < 0) return;
    const row = rows[at];
    let to: TreeRow | undefined;
    switch (e.key) {
      case "ArrowDown":
        to = rows[at + 1];
        break;
      case "ArrowUp":
        to = rows[at - 1];
        break;
      case "Home":
        to = rows[0];
        break;
      case "End":
        to = rows[rows.length - 1];
        break;
      case "ArrowRight":
        if (row.kind === "folder" && !row.open) toggleFolder(row.folder.id);
        else if (row.kind === "folder" && rows[at + 1]?.depth > row.depth) to = rows[at + 1];
        break;
      case "ArrowLeft":
        if (row.kind === "folder" && row.open && !isSearching(searchQuery)) toggleFolder(row.folder.id);
        else to = [...rows.slice(0, at)].reverse().find((r) => r.kind === "folder" && r.depth === row.depth - 1);
        break;
      default:
        return;
    }
    e.preventDefault();
    if (to) focusRow(to);
  };

  // The view is scrolled to the row first, so that the rows around it are drawn too.
  const focusRow = (to: TreeRow) => {
    const tree = treeRef.current;
    const top = rows.indexOf(to) * TREE_ROW_HEIGHT;
    if (tree && top < tree.scrollTop) tree.scrollTop = top;
    else if (tree && top + TREE_ROW_HEIGHT > tree.scrollTop + tree.clientHeight)
      tree.scrollTop = top + TREE_ROW_HEIGHT - tree.clientHeight;
    setActiveKey(to.key);
    setFocusKey(to.key);
  };

  // Down goes to the first result (or into the tree where the user left it); Escape clears the
  // search, and goes no further.
  const onSearchKey = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    if (e.key === "ArrowDown") {
      const to = isSearching(searchQuery) ? rows.find((r) => r.kind === "session") : rows[current];
      if (!to) return;
      e.preventDefault();
      focusRow(to);
    } else if (e.key === "Escape" && searchQuery !== "") {
      e.preventDefault();
      e.stopPropagation();
      data().setSearchQuery("");
    }
  };

  const showFolder = (folderId: string | null) => {
    const chain = folderChain(data().folders, folderId);
    if (chain.length > 0) setExpanded((prev) => new Set([...prev, ...chain]));
  };
  const toggleSelection = useCallback(
    (id: string) => setSelection((prev) => (prev.includes(id) ? prev.filter((x) => x !== id) : [...prev, id])),
    [],
  );
  const openSession = useCallback((session: Session) => {
    useTabStore.getState().openTab(session);
  }, []);

  // Read by the drag handlers, which are made once: the rows never redraw for a new handler.
  const dragRef = useRef<DragItem | null>(null);
  dragRef.current = dragItem;
  const menuRef = useRef({ openMenu, openKeyboardMenu });
  menuRef.current = { openMenu, openKeyboardMenu };
  const treeActions = useMemo<TreeActions>(() => {
    const setDrop = (target: DropTarget | null) =>
      setDropTarget((prev) => (prev?.kind === target?.kind && prev?.id === target?.id ? prev : target));
    return {
      toggleFolder,
      openMenu: (e, target) => menuRef.current.openMenu(e, target),
      keyboardMenu: (row, target) => menuRef.current.openKeyboardMenu(row, target),
      openSession,
      toggleSelection,
      rowFocused: setActiveKey,
      dragStart: (e, item) => {
        e.dataTransfer.effectAllowed = "move";
        try {
          e.dataTransfer.setData("text/plain", item.id);
        } catch {
          /* some engines refuse data here; the item is kept in state anyway */
        }
        setDragItem(item);
      },
      dragEnd: () => {
        setDragItem(null);
        setDropTarget(null);
      },
      dragOver: (e, target) => {
        if (!dragRef.current) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = "move";
        setDrop(target);
      },
      dragLeave: () => setDropTarget(null),
      drop: (e, target) => {
        e.preventDefault();
        e.stopPropagation();
        const item = dragRef.current;
        setDragItem(null);
        setDropTarget(null);
        if (item) void actions.dropInTree(item, target);
      },
    };
  }, [toggleFolder, openSession, toggleSelection]);

  const exportCsv = async () => {
    const outcome = await actions.exportCsv(selectionMode ? selection : null);
    if (outcome.kind === "empty") setExportAlert({ text: "No sessions to export.", failed: true });
    if (outcome.kind !== "written") return;
    setExportAlert({ text: actions.exportedText(outcome), failed: false });
    if (selectionMode) setSelection([]);
  };

  const exportNative = async (password: string) => {
    setExportPromptOpen(false);
    const outcome = await actions.exportNative(password);
    if (outcome.kind === "failed") setExportAlert({ text: outcome.text, failed: true });
    if (outcome.kind === "written") setExportAlert({ text: actions.exportedText(outcome), failed: false });
  };

  const deleteSession = (session: Session) =>
    setConfirm({
      title: "Delete Session",
      message: `Delete session "${session.name}"?${openTabsNote([session.id])}`,
      confirmLabel: "Delete",
      action: () => actions.deleteSession(session.id),
    });

  const deleteSelection = () => {
    const ids = [...selection];
    setConfirm({
      title: "Delete Sessions",
      message: `Delete ${ids.length} selected sessions?${openTabsNote(ids)}`,
      confirmLabel: "Delete",
      action: async () => {
        if (!(await actions.deleteSessions(ids))) return;
        refreshStatuses();
        setSelection([]);
      },
    });
  };

  const deleteFolder = async (folder: Folder, deleteSessions: boolean) => {
    await actions.deleteFolder(folder.id, deleteSessions);
    setFolderToDelete(null);
  };

  const moveTo = async (folderId: string | null) => {
    if (!picker) return;
    const ids = picker.kind === "one" ? [picker.session.id] : [...selection];
    if (!(await actions.moveSessions(ids, folderId))) return;
    if (picker.kind === "selection") setSelection([]);
    setPicker(null);
  };

  const menuItems = (target: MenuTarget) => {
    const run = (fn: () => void) => () => {
      setMenu(null);
      fn();
    };
    if (target.kind === "empty") {
      return (
        <>
          <MenuItem label="New Folder" onClick={run(() => setFolderDialog({ folder: null, parentId: null }))} />
          <MenuItem label="New Session" onClick={run(() => setSessionDialog({ session: null, folderId: null }))} />
          <Rule />
          <MenuItem label="Import Sessions" onClick={run(() => setImportOpen(true))} />
          <MenuItem label="Export as CSV" onClick={run(() => void exportCsv())} />
          <MenuItem label="Export with Passwords (.keldarion)" onClick={run(() => setExportPromptOpen(true))} />
        </>
      );
    }
    if (target.kind === "folder") {
      const { folder } = target;
      return (
        <>
          <MenuItem label="Add Session" onClick={run(() => setSessionDialog({ session: null, folderId: folder.id }))} />
          <MenuItem label="Add Subfolder" onClick={run(() => setFolderDialog({ folder: null, parentId: folder.id }))} />
          <Rule />
          <MenuItem
            label="Rename"
            onClick={run(() => setFolderDialog({ folder, parentId: folder.parent_id ?? null }))}
          />
          <MenuItem label="Delete" danger onClick={run(() => setFolderToDelete(folder))} />
        </>
      );
    }
    const { session } = target;
    if (selectionMode && selection.includes(session.id)) {
      const n = selection.length;
      return (
        <>
          <MenuItem
            label="Select All"
            onClick={run(() =>
              setSelection((prev) => [
                ...prev,
                ...data()
                  .sessions.map((s) => s.id)
                  .filter((id) => !prev.includes(id)),
              ]),
            )}
          />
          <MenuItem label="Deselect All" onClick={run(() => setSelection([]))} />
          <Rule />
          <MenuItem label={`Move to Folder (${n})`} onClick={run(() => setPicker({ kind: "selection" }))} />
          <MenuItem label={`Export (${n})`} onClick={run(() => void exportCsv())} />
          <Rule />
          <MenuItem label={`Delete (${n})`} danger onClick={run(deleteSelection)} />
        </>
      );
    }
    return (
      <>
        <MenuItem label="Connect" onClick={run(() => openSession(session))} />
        <Rule />
        <MenuItem label="Edit" onClick={run(() => setSessionDialog({ session, folderId: session.folder_id }))} />
        <MenuItem label="Move to Folder" onClick={run(() => setPicker({ kind: "one", session }))} />
        <MenuItem label="Select" onClick={run(() => toggleSelection(session.id))} />
        <Rule />
        <MenuItem label="Delete" danger onClick={run(() => deleteSession(session))} />
      </>
    );
  };

  const retryLoad = () =>
    void data()
      .loadData()
      .then(() => {
        // A load that worked takes the Retry button away with the keyboard on it.
        const active = document.activeElement;
        if (!active || active === document.body) enterRegion("sidebar");
      });

  const subfoldersOfDeleted = folderToDelete ? data().getSubfolders(folderToDelete.id).length : 0;

  return (
    <div className="sidebar" onContextMenu={onBackgroundMenu}>
      <div className="sidebar__header">
        <span className="sidebar__brand">Keldarion</span>
      </div>
      <div className="sidebar__search">
        <SearchIcon size={14} />
        <input
          type="text"
          placeholder="Search sessions..."
          aria-label="Search sessions"
          spellCheck={false}
          value={searchQuery}
          onChange={(e) => data().setSearchQuery(e.target.value)}
          onKeyDown={onSearchKey}
        />
      </div>
      {/* Outside the tree, whose rows are placed by its scroll position; any old rows stay below. */}
      {loadError !== null && (
        <div className="sidebar__no-match sidebar__load-error" role="alert">
          <div>Could not load the saved sessions: {loadError}</div>
          <button type="button" className="btn btn-sm" onClick={retryLoad}>
            Retry
          </button>
        </div>
      )}
      <div
        ref={treeRef}
        className="sidebar__tree"
        data-region-entry
        role="tree"
        aria-label="Sessions"
        // Reached by Tab itself only while it has no rows to take the keyboard.
        tabIndex={rows.length === 0 ? 0 : -1}
        onContextMenu={onBackgroundMenu}
        onKeyDown={onTreeKey}
        // Given back to the tree itself (a dialog opened from its background has ended), the
        // keyboard goes on to its row, where the arrow keys work; a press on the background
        // leaves it there, for the background's menu.
        onMouseDown={() => (backgroundPressed.current = true)}
        onFocus={(e) => {
          const pressed = backgroundPressed.current;
          backgroundPressed.current = false;
          if (!pressed && e.target === e.currentTarget && rows.length > 0) focusRow(rows[current]);
        }}
      >
        {noMatch && (
          <div className="sidebar__no-match" role="status">
            No sessions match
          </div>
        )}
        {!noMatch && (
          <SessionTree
            rows={rows}
            view={view}
            current={current}
            focusKey={focusKey}
            onFocused={() => setFocusKey(null)}
            actions={treeActions}
            dragItem={dragItem}
            dropTarget={dropTarget}
            credentialStatuses={credentialStatuses}
            selection={selectionSet}
            selectionMode={selectionMode}
          />
        )}
      </div>
      {selectionMode && (
        <div className="sidebar__selection">
          <span className="sidebar__selection-count">{selection.length} selected</span>
          <button
            type="button"
            className="btn btn-sm"
            title="Move to Folder"
            onClick={() => setPicker({ kind: "selection" })}
          >
            Move
          </button>
          <button type="button" className="btn btn-sm btn-danger" title="Delete selected" onClick={deleteSelection}>
            Delete
          </button>
          <button
            type="button"
            className="btn btn-sm btn-ghost"
            title="Cancel selection"
            aria-label="Cancel selection"
            onClick={() => setSelection([])}
          >
            ×
          </button>
        </div>
      )}
      <div className="sidebar__footer">
        <button
          type="button"
          className="btn btn-sm sidebar__add"
          onClick={() => setSessionDialog({ session: null, folderId: null })}
        >
          + Add Server
        </button>
        <FooterButton label="Import Sessions" onClick={() => setImportOpen(true)}>
          <path d="M12 3v12M7 10l5 5 5-5M4 20h16" />
        </FooterButton>
        <FooterButton label="Export Sessions" onClick={() => void exportCsv()}>
          <path d="M12 15V3M7 8l5-5 5 5M4 20h16" />
        </FooterButton>
        <FooterButton label="Settings" onClick={() => useSettingsStore.getState().toggleSettings()}>
          <circle cx="12" cy="12" r="3" />
          <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1Z" />
        </FooterButton>
        <PanelHideButton side="left" />
      </div>

      {menu && <MenuBox menu={menu}>{menuItems(menu.target)}</MenuBox>}
      {sessionDialog && (
        <SessionDialog
          session={sessionDialog.session}
          folderId={sessionDialog.folderId}
          onSaved={(saved) => {
            // A new session in a closed folder would not be seen: open the way to it.
            if (sessionDialog.session === null) showFolder(saved.folder_id);
          }}
          onClose={() => {
            setSessionDialog(null);
            refreshStatuses();
          }}
        />
      )}
      {folderDialog && (
        <FolderDialog
          folder={folderDialog.folder}
          parentId={folderDialog.parentId}
          onClose={() => setFolderDialog(null)}
        />
      )}
      {importOpen && (
        <ImportDialog
          onClose={() => setImportOpen(false)}
          onImportComplete={() => {
            void data().loadData();
            refreshStatuses();
          }}
        />
      )}
      {picker && (
        <FolderPickerDialog
          sessionName={picker.kind === "one" ? picker.session.name : `${selection.length} sessions`}
          currentFolderId={picker.kind === "one" ? (picker.session.folder_id ?? null) : undefined}
          onSelect={(folderId) => void moveTo(folderId)}
          onClose={() => setPicker(null)}
        />
      )}
      {folderToDelete && (
        <FolderDeleteDialog
          folder={folderToDelete}
          subfolders={subfoldersOfDeleted}
          onClose={() => setFolderToDelete(null)}
          onKeep={() => void deleteFolder(folderToDelete, false)}
          onDeleteAll={() =>
            setConfirm({
              title: "Delete Folder & Sessions",
              message:
                deleteWithSessionsText(folderToDelete, subfoldersOfDeleted) +
                openTabsNote(sessions.filter((x) => x.folder_id === folderToDelete.id).map((x) => x.id)),
              confirmLabel: "Delete",
              action: () => void deleteFolder(folderToDelete, true),
            })
          }
        />
      )}
      <PasswordPromptDialog
        isOpen={exportPromptOpen}
        title="Export Password"
        description="Choose a password to protect the exported file. Minimum 8 characters."
        minLength={8}
        confirmLabel="Export"
        requireConfirmation
        onClose={() => setExportPromptOpen(false)}
        onConfirm={(password) => void exportNative(password)}
      />
      {confirm && <ConfirmDialog request={confirm} onClose={() => setConfirm(null)} />}
      {exportAlert !== null && <ExportAlert message={exportAlert} onClose={() => setExportAlert(null)} />}
    </div>
  );
}
