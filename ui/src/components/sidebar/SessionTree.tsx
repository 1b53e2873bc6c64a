import type { DragEvent, MouseEvent, ReactNode } from "react";
import type { Folder, Session } from "../../lib/types";
import { useDataStore } from "../../stores/dataStore";
import { FolderIcon } from "../Icons";
import { onActivate } from "../../lib/keyActivate";
import { foldersAt, isSearching, matchesSearch, sessionsAt, type DragItem, type DropTarget } from "./tree";

export type MenuTarget = { kind: "empty" } | { kind: "folder"; folder: Folder } | { kind: "session"; session: Session };

export interface SessionTreeProps {
  parentId: string | null;
  depth: number;
  search: string;
  expanded: ReadonlySet<string>;
  onToggleFolder: (id: string) => void;
  onContextMenu: (e: MouseEvent, target: MenuTarget) => void;
  onOpenSession: (session: Session) => void;
  dragItem: DragItem | null;
  setDragItem: (item: DragItem | null) => void;
  dropTarget: DropTarget | null;
  setDropTarget: (target: DropTarget | null) => void;
  onDrop: (drag: DragItem, target: DropTarget) => void;
  credentialStatuses: Record<string, boolean>;
  selection: readonly string[];
  onToggleSelection: (id: string) => void;
  selectionMode: boolean;
}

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

/** One level of the tree: its folders, then its sessions; expanded folders render the next level. */
export function SessionTree(props: SessionTreeProps) {
  const sessions = useDataStore((s) => s.sessions);
  const folders = useDataStore((s) => s.folders);
  const {
    parentId,
    depth,
    search,
    expanded,
    dragItem,
    dropTarget,
    setDragItem,
    setDropTarget,
    selection,
    selectionMode,
  } = props;
  const searching = isSearching(search);
  const indent = 10 + 14 * depth;

  const startDrag = (e: DragEvent, item: DragItem) => {
    e.dataTransfer.effectAllowed = "move";
    try {
      e.dataTransfer.setData("text/plain", item.id);
    } catch {
      /* some engines refuse data here; the item is kept in state anyway */
    }
    setDragItem(item);
  };
  const endDrag = () => {
    setDragItem(null);
    setDropTarget(null);
  };
  const over = (e: DragEvent, target: DropTarget) => {
    if (!dragItem) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "move";
    if (dropTarget?.kind !== target.kind || dropTarget.id !== target.id) setDropTarget(target);
  };
  const drop = (e: DragEvent, target: DropTarget) => {
    e.preventDefault();
    e.stopPropagation();
    const item = dragItem;
    setDragItem(null);
    setDropTarget(null);
    if (item) props.onDrop(item, target);
  };
  const isDropTarget = (kind: DropTarget["kind"], id: string) => dropTarget?.kind === kind && dropTarget.id === id;

  const levelSessions = sessionsAt(sessions, parentId).filter((s) => !searching || matchesSearch(s, search));

  return (
    <>
      {foldersAt(folders, parentId).map((folder) => {
        const open = searching || expanded.has(folder.id);
        const target: DropTarget = { kind: dragItem?.kind === "folder" ? "folder" : "folder-into", id: folder.id };
        const classes = [
          "tree-row",
          "tree-row--folder",
          dragItem?.kind === "folder" && dragItem.id === folder.id ? "tree-row--dragging" : "",
          isDropTarget("folder-into", folder.id) ? "tree-row--drop-into" : "",
          isDropTarget("folder", folder.id) ? "tree-row--drop-line" : "",
        ];
        return (
          <div key={folder.id} className="tree-node">
            <div
              className={classes.filter(Boolean).join(" ")}
              style={{ paddingLeft: indent }}
              role="treeitem"
              aria-expanded={open}
              aria-selected={false}
              tabIndex={0}
              draggable
              onClick={() => props.onToggleFolder(folder.id)}
              onKeyDown={onActivate(() => props.onToggleFolder(folder.id))}
              onContextMenu={(e) => props.onContextMenu(e, { kind: "folder", folder })}
              onDragStart={(e) => startDrag(e, { kind: "folder", id: folder.id })}
              onDragEnd={endDrag}
              onDragOver={(e) => over(e, target)}
              onDragLeave={() => setDropTarget(null)}
              onDrop={(e) => drop(e, target)}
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
            {open && (
              <div role="group">
                <SessionTree {...props} parentId={folder.id} depth={depth + 1} />
              </div>
            )}
          </div>
        );
      })}
      {levelSessions.map((session) => {
        const selected = selection.includes(session.id);
        const target: DropTarget = { kind: "session", id: session.id };
        const classes = [
          "tree-row",
          "tree-row--session",
          selected ? "tree-row--selected" : "",
          dragItem?.kind === "session" && dragItem.id === session.id ? "tree-row--dragging" : "",
          isDropTarget("session", session.id) ? "tree-row--drop-line" : "",
        ];
        return (
          <div
            key={session.id}
            className={classes.filter(Boolean).join(" ")}
            style={{ paddingLeft: indent }}
            role="treeitem"
            aria-selected={selectionMode ? selected : undefined}
            data-session-id={session.id}
            draggable
            onClick={() => {
              if (selectionMode) props.onToggleSelection(session.id);
            }}
            onDoubleClick={() => props.onOpenSession(session)}
            tabIndex={0}
            onKeyDown={onActivate(() =>
              selectionMode ? props.onToggleSelection(session.id) : props.onOpenSession(session),
            )}
            onContextMenu={(e) => props.onContextMenu(e, { kind: "session", session })}
            onDragStart={(e) => startDrag(e, { kind: "session", id: session.id })}
            onDragEnd={endDrag}
            onDragOver={(e) => over(e, target)}
            onDragLeave={() => setDropTarget(null)}
            onDrop={(e) => drop(e, target)}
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
            <CredentialMark session={session} saved={props.credentialStatuses[session.id] === true} />
            <span className="tree-row__name" title={session.name}>
              {session.name}
            </span>
            <span className="tree-row__host">{session.host}</span>
          </div>
        );
      })}
    </>
  );
}
