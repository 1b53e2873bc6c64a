// Ordering, filtering and drag-and-drop rules of the session tree, kept apart from the view.
import { foldersAt } from "../../lib/folderTree";
import type { Folder, Session } from "../../lib/types";

// Array.prototype.sort is stable, so equal sort orders keep the store's order.
export const sessionsAt = (sessions: Session[], folderId: string | null): Session[] =>
  sessions.filter((s) => (s.folder_id ?? null) === folderId).sort((a, b) => a.sort_order - b.sort_order);

/** Every level's folders and sessions in tree order, by parent (null: the top level). */
export interface TreeIndex {
  folders: Map<string | null, Folder[]>;
  sessions: Map<string | null, Session[]>;
}

/** Built once per change of the data, so drawing a level costs its own rows only. */
export function treeIndex(sessions: Session[], folders: Folder[]): TreeIndex {
  const group = <T>(items: T[], parentOf: (item: T) => string | null, order: (item: T) => number) => {
    const out = new Map<string | null, T[]>();
    for (const item of items) {
      const key = parentOf(item);
      const list = out.get(key);
      if (list) list.push(item);
      else out.set(key, [item]);
    }
    // Array sort is stable: equal sort orders keep the store's order.
    for (const list of out.values()) list.sort((a, b) => order(a) - order(b));
    return out;
  };
  return {
    folders: group(
      folders,
      (f) => f.parent_id ?? null,
      (f) => f.sort_order,
    ),
    sessions: group(
      sessions,
      (s) => s.folder_id ?? null,
      (s) => s.sort_order,
    ),
  };
}

/** One row of the tree as drawn: a folder (open or not) or a session, at its depth. */
export type TreeRow =
  | { kind: "folder"; key: string; folder: Folder; depth: number; open: boolean }
  | { kind: "session"; key: string; session: Session; depth: number };

/**
 * The rows shown, in order: at every level the folders (each followed by its level when open),
 * then the sessions. While searching only matching sessions show, with the folders that hold
 * one, open; a folder without a match would only push the results apart.
 */
export function visibleRows(index: TreeIndex, expanded: ReadonlySet<string>, search: string): TreeRow[] {
  const searching = isSearching(search);
  const rows: TreeRow[] = [];
  const seen = new Set<string>();
  // Adds a level's rows; whether it holds a session row.
  const walk = (parentId: string | null, depth: number): boolean => {
    let any = false;
    for (const folder of index.folders.get(parentId) ?? []) {
      // A parent cycle in damaged data must not hang the page.
      if (seen.has(folder.id)) continue;
      seen.add(folder.id);
      const open = searching || expanded.has(folder.id);
      const at = rows.length;
      rows.push({ kind: "folder", key: `f:${folder.id}`, folder, depth, open });
      const holds = open && walk(folder.id, depth + 1);
      if (searching && !holds) rows.length = at;
      any ||= holds;
    }
    for (const session of index.sessions.get(parentId) ?? []) {
      if (searching && !matchesSearch(session, search)) continue;
      rows.push({ kind: "session", key: `s:${session.id}`, session, depth });
      any = true;
    }
    return any;
  };
  walk(null, 0);
  return rows;
}

/** The folder and the folders above it: what must be open for its contents to show. */
export function folderChain(folders: Folder[], folderId: string | null): string[] {
  const chain: string[] = [];
  for (let id = folderId; id !== null && !chain.includes(id);) {
    chain.push(id);
    id = folders.find((f) => f.id === id)?.parent_id ?? null;
  }
  return chain;
}

/** A query of blanks only is no search at all. */
export const isSearching = (query: string): boolean => query.trim() !== "";

/** Compared in lower case, blanks included, against name, host and user name. */
export function matchesSearch(session: Session, query: string): boolean {
  const q = query.toLowerCase();
  return (
    session.name.toLowerCase().includes(q) ||
    session.host.toLowerCase().includes(q) ||
    session.username.toLowerCase().includes(q)
  );
}

/**
 * The dragged id moved to the target's index, taken before the removal: moving down lands
 * after the target, moving up before it. Null when either is not in the list.
 */
export function reorderIds(ids: string[], draggedId: string, targetId: string): string[] | null {
  const from = ids.indexOf(draggedId);
  const to = ids.indexOf(targetId);
  if (from < 0 || to < 0) return null;
  const next = ids.filter((id) => id !== draggedId);
  next.splice(to, 0, draggedId);
  return next;
}

export type DragItem = { kind: "session" | "folder"; id: string };
export type DropTarget = { kind: "session" | "folder" | "folder-into"; id: string };

export type DropAction =
  | { kind: "move"; sessionId: string; folderId: string }
  | { kind: "reorderSessions"; folderId: string | null; ids: string[] }
  | { kind: "reorderFolders"; parentId: string | null; ids: string[] };

/** What a drop does; null when it does nothing. Folders are never nested by dragging. */
export function dropAction(
  drag: DragItem,
  target: DropTarget,
  sessions: Session[],
  folders: Folder[],
): DropAction | null {
  if (drag.kind === "session") {
    if (target.kind === "folder-into" || target.kind === "folder") {
      return folders.some((f) => f.id === target.id) ? { kind: "move", sessionId: drag.id, folderId: target.id } : null;
    }
    const targetSession = sessions.find((s) => s.id === target.id);
    if (!targetSession) return null;
    const folderId = targetSession.folder_id ?? null;
    const ids = reorderIds(
      sessionsAt(sessions, folderId).map((s) => s.id),
      drag.id,
      target.id,
    );
    return ids ? { kind: "reorderSessions", folderId, ids } : null;
  }
  if (target.kind === "session") return null;
  const targetFolder = folders.find((f) => f.id === target.id);
  if (!targetFolder) return null;
  const parentId = targetFolder.parent_id ?? null;
  const ids = reorderIds(
    foldersAt(folders, parentId).map((f) => f.id),
    drag.id,
    target.id,
  );
  return ids ? { kind: "reorderFolders", parentId, ids } : null;
}
