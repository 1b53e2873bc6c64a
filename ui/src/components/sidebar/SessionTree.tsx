import { memo, useLayoutEffect, useRef } from "react";
import type { DragEvent, KeyboardEvent, MouseEvent, ReactNode } from "react";
import type { Folder, Session } from "../../lib/types";
import { FolderIcon } from "../Icons";
import { onActivate } from "../../lib/keyActivate";
import { drawnRows, windowRange, type Viewport } from "../../hooks/windowedRows";
import type { DragItem, DropTarget, TreeRow } from "./tree";

export type MenuTarget = { kind: "empty" } | { kind: "folder"; folder: Folder } | { kind: "session"; session: Session };

/**
 * What the rows do, one object for the sidebar's whole life: rows drawn again only when their own
 * data changes, so a search key redraws the levels, not every row.
 */
export interface TreeActions {
  toggleFolder: (id: string) => void;
  openMenu: (e: MouseEvent, target: MenuTarget) => void;
  /** Shift+F10 or the menu key on a row: its menu, opened from the keyboard. */
  keyboardMenu: (row: HTMLElement, target: MenuTarget) => void;
  openSession: (session: Session) => void;
  toggleSelection: (id: string) => void;
  /** A row took the keyboard (by key or pointer): it becomes the tree's one Tab stop. */
  rowFocused: (key: string) => void;
  dragStart: (e: DragEvent, item: DragItem) => void;
  dragEnd: () => void;
  dragOver: (e: DragEvent, target: DropTarget) => void;
  dragLeave: () => void;
  drop: (e: DragEvent, target: DropTarget) => void;
}

export interface SessionTreeProps {
  rows: TreeRow[];
  /** The scroll position and size of the element that holds the rows. */
  view: Viewport;
  actions: TreeActions;
  dragItem: DragItem | null;
  dropTarget: DropTarget | null;
  credentialStatuses: Record<string, boolean>;
  selection: ReadonlySet<string>;
  selectionMode: boolean;
  /**
   * The index of the tree's one Tab stop (-1: none); drawn wherever the view is, so a wheel that
   * scrolls it away does not take the keyboard from it.
   */
  current: number;
  /** The row (its key) that takes the keyboard once it is drawn; cleared by `onFocused`. */
  focusKey: string | null;
  onFocused: () => void;
}

/** The pitch of a row (sidebar.css keeps rows at this height). */
export const TREE_ROW_HEIGHT = 28;

const iconProps = {
  width: 14,
  height: 14,
  viewBox: "0 0 24 24",
  fill: "none",
  stroke: "currentColor",
  strokeWidth: 2,
  strokeLinecap: "round" as const,
  strokeLinejoin: "round" as const,
  "aria-hidden": true,
};

function Mark({ label, unset, children }: { label: string; unset?: boolean; children: ReactNode }) {
  return (
    <span className={unset ? "cred-mark cred-mark--unset" : "cred-mark"} title={label} aria-label={label} role="img">
      <svg {...iconProps}>{children}</svg>
    </span>
  );
}

function CredentialMark({ session, saved }: { session: Session; saved: boolean }) {
  if (session.auth_method.type === "PrivateKey") {
    return (
      <Mark label="Key authentication">
        <circle cx="7.5" cy="15.5" r="4.5" />
        <path d="m10.7 12.3 9.3-9.3M16 7l3 3M14 9l2 2" />
      </Mark>
    );
  }
  return saved ? (
    <Mark label="Password saved">
      <rect x="4" y="11" width="16" height="10" rx="2" />
      <path d="M8 11V7a4 4 0 0 1 8 0v4" />
    </Mark>
  ) : (
    <Mark label="Password not set" unset>
      <rect x="4" y="11" width="16" height="10" rx="2" />
      <path d="M8 11V7a4 4 0 0 1 7.8-1.2" />
    </Mark>
  );
}

/** Whether a key asks for the focused element's context menu. */
export const isMenuKey = (e: Pick<KeyboardEvent, "key" | "shiftKey" | "ctrlKey" | "altKey" | "metaKey">): boolean =>
  e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey);

function rowKeys(actions: TreeActions, target: MenuTarget, activate: () => void) {
  const onEnter = onActivate(activate);
  return (e: KeyboardEvent<HTMLElement>) => {
    if (e.target === e.currentTarget && isMenuKey(e)) {
      e.preventDefault();
      actions.keyboardMenu(e.currentTarget, target);
      return;
    }
    onEnter(e);
  };
}

const indentOf = (depth: number) => 10 + 14 * depth;

const FolderRow = memo(function FolderRow({
  folder,
  depth,
  open,
  dragKind,
  dragging,
  dropInto,
  dropLine,
  tabStop,
  actions,
}: {
  folder: Folder;
  depth: number;
  open: boolean;
  dragKind: DragItem["kind"] | null;
  dragging: boolean;
  dropInto: boolean;
  dropLine: boolean;
  tabStop: boolean;
  actions: TreeActions;
}) {
  const target: DropTarget = { kind: dragKind === "folder" ? "folder" : "folder-into", id: folder.id };
  const classes = [
    "tree-row",
    "tree-row--folder",
    dragging ? "tree-row--dragging" : "",
    dropInto ? "tree-row--drop-into" : "",
    dropLine ? "tree-row--drop-line" : "",
  ];
  return (
    <div
      className={classes.filter(Boolean).join(" ")}
      style={{ paddingLeft: indentOf(depth) }}
      role="treeitem"
      aria-level={depth + 1}
      aria-expanded={open}
      aria-selected={false}
      data-folder-id={folder.id}
      data-row-key={`f:${folder.id}`}
      tabIndex={tabStop ? 0 : -1}
      draggable
      onFocus={(e) => {
        if (e.target === e.currentTarget) actions.rowFocused(`f:${folder.id}`);
      }}
      onClick={() => actions.toggleFolder(folder.id)}
      onKeyDown={rowKeys(actions, { kind: "folder", folder }, () => actions.toggleFolder(folder.id))}
      onContextMenu={(e) => actions.openMenu(e, { kind: "folder", folder })}
      onDragStart={(e) => actions.dragStart(e, { kind: "folder", id: folder.id })}
      onDragEnd={actions.dragEnd}
      onDragOver={(e) => actions.dragOver(e, target)}
      onDragLeave={actions.dragLeave}
      onDrop={(e) => actions.drop(e, target)}
    >
      <span className="folder-dot" style={{ background: folder.color || "#8b949e" }} />
      <FolderIcon size={14} />
      <span className="tree-row__name tree-row__name--folder" title={folder.name}>
        {folder.name}
      </span>
      <span className="tree-row__chevron" aria-hidden="true">
        {open ? "▾" : "▸"}
      </span>
    </div>
  );
});

const SessionRow = memo(function SessionRow({
  session,
  depth,
  selected,
  selectionMode,
  saved,
  dragging,
  dropLine,
  tabStop,
  actions,
}: {
  session: Session;
  depth: number;
  selected: boolean;
  selectionMode: boolean;
  saved: boolean;
  dragging: boolean;
  dropLine: boolean;
  tabStop: boolean;
  actions: TreeActions;
}) {
  const target: DropTarget = { kind: "session", id: session.id };
  const classes = [
    "tree-row",
    "tree-row--session",
    selected ? "tree-row--selected" : "",
    dragging ? "tree-row--dragging" : "",
    dropLine ? "tree-row--drop-line" : "",
  ];
  return (
    <div
      className={classes.filter(Boolean).join(" ")}
      style={{ paddingLeft: indentOf(depth) }}
      role="treeitem"
      aria-level={depth + 1}
      aria-selected={selectionMode ? selected : undefined}
      data-session-id={session.id}
      data-row-key={`s:${session.id}`}
      draggable
      onClick={() => {
        if (selectionMode) actions.toggleSelection(session.id);
      }}
      onDoubleClick={() => actions.openSession(session)}
      tabIndex={tabStop ? 0 : -1}
      onFocus={(e) => {
        if (e.target === e.currentTarget) actions.rowFocused(`s:${session.id}`);
      }}
      onKeyDown={rowKeys(actions, { kind: "session", session }, () =>
        selectionMode ? actions.toggleSelection(session.id) : actions.openSession(session),
      )}
      onContextMenu={(e) => actions.openMenu(e, { kind: "session", session })}
      onDragStart={(e) => actions.dragStart(e, { kind: "session", id: session.id })}
      onDragEnd={actions.dragEnd}
      onDragOver={(e) => actions.dragOver(e, target)}
      onDragLeave={actions.dragLeave}
      onDrop={(e) => actions.drop(e, target)}
    >
      {selectionMode && (
        <span className={`tree-check${selected ? " tree-check--on" : ""}`} aria-hidden="true">
          {selected ? "✓" : ""}
        </span>
      )}
      <svg {...iconProps} className="tree-row__icon">
        <rect x="3" y="4" width="18" height="16" rx="2" />
        <path d="m7 9 3 3-3 3M12 15h5" />
      </svg>
      <CredentialMark session={session} saved={saved} />
      <span className="tree-row__name" title={session.name}>
        {session.name}
      </span>
      <span className="tree-row__host" title={session.host}>
        {session.host}
      </span>
    </div>
  );
});

/**
 * The shown rows of the tree, only those near the visible part drawn: a search opens every folder
 * at once, and a thousand rows drawn at every key would make typing lag.
 */
export function SessionTree(props: SessionTreeProps) {
  const { rows, view, actions, dragItem, dropTarget, selection, selectionMode, current, focusKey, onFocused } = props;
  const range = windowRange(rows.length, 1, TREE_ROW_HEIGHT, view.top, view.height);
  const at = (kind: DropTarget["kind"], id: string) => dropTarget?.kind === kind && dropTarget.id === id;
  const box = useRef<HTMLDivElement>(null);

  // A row the keys moved to gets the keyboard once it is drawn.
  useLayoutEffect(() => {
    if (focusKey === null) return;
    const drawn = box.current?.querySelectorAll<HTMLElement>("[data-row-key]") ?? [];
    const el = [...drawn].find((r) => r.dataset.rowKey === focusKey);
    if (el) {
      el.focus();
      onFocused();
    }
  });

  const drawRow = (row: TreeRow, i: number) =>
    row.kind === "folder" ? (
      <FolderRow
        key={row.key}
        folder={row.folder}
        depth={row.depth}
        open={row.open}
        dragKind={dragItem?.kind ?? null}
        dragging={dragItem?.kind === "folder" && dragItem.id === row.folder.id}
        dropInto={at("folder-into", row.folder.id)}
        dropLine={at("folder", row.folder.id)}
        tabStop={i === current}
        actions={actions}
      />
    ) : (
      <SessionRow
        key={row.key}
        session={row.session}
        depth={row.depth}
        selected={selection.has(row.session.id)}
        selectionMode={selectionMode}
        saved={props.credentialStatuses[row.session.id] === true}
        dragging={dragItem?.kind === "session" && dragItem.id === row.session.id}
        dropLine={at("session", row.session.id)}
        tabStop={i === current}
        actions={actions}
      />
    );
  const drawn = drawnRows(rows.length, range, TREE_ROW_HEIGHT, current).map((d) =>
    "gap" in d ? <div key={d.key} aria-hidden="true" style={{ height: d.gap }} /> : drawRow(rows[d.index], d.index),
  );
  return <div ref={box}>{drawn}</div>;
}
