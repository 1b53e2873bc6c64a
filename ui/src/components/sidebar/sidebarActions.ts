// What the session list does to the stored sessions: delete, move, drop in the tree and export.
// Each call reports its outcome and logs its failure; the sidebar decides what to show.
import * as cmd from "../../lib/commands";
import { failureText } from "../../lib/errors";
import type { Session } from "../../lib/types";
import { saveDialog, writeTextFile } from "../../platform";
import { useDataStore } from "../../stores/dataStore";
import { sessionsToCsv } from "./csv";
import { dropAction, type DragItem, type DropTarget } from "./tree";

const data = () => useDataStore.getState();

export async function deleteSession(sessionId: string): Promise<void> {
  try {
    await data().deleteSession(sessionId);
  } catch (e) {
    console.error("delete_session_cmd error:", e);
  }
}

/** Deletes the sessions in the given order; false when the store refused. */
export async function deleteSessions(ids: string[]): Promise<boolean> {
  try {
    await data().deleteSessions(ids);
    return true;
  } catch (e) {
    console.error("delete_session_cmd error:", e);
    return false;
  }
}

/** Deletes a folder; its sessions go with it, or to the root when kept. */
export async function deleteFolder(folderId: string, withSessions: boolean): Promise<void> {
  try {
    await data().deleteFolder(folderId, withSessions);
  } catch (e) {
    console.error("delete_folder_cmd error:", e);
  }
}

/** Moves the sessions into a folder (null: the root); false when the store refused. */
export async function moveSessions(ids: string[], folderId: string | null): Promise<boolean> {
  try {
    await data().moveSessions(ids, folderId);
    return true;
  } catch (e) {
    console.error("Move failed:", e);
    return false;
  }
}

/** Carries out a drop in the tree: a move into a folder or a new order among siblings. */
export async function dropInTree(drag: DragItem, target: DropTarget): Promise<void> {
  const action = dropAction(drag, target, data().sessions, data().folders);
  if (!action) return;
  try {
    if (action.kind === "move") {
      if (!data().sessions.some((s) => s.id === action.sessionId)) return;
      await data().moveSessions([action.sessionId], action.folderId);
    } else if (action.kind === "reorderSessions") {
      await data().reorderSessions(action.folderId, action.ids);
    } else {
      await data().reorderFolders(action.parentId, action.ids);
    }
  } catch (e) {
    console.error("Drop failed:", e);
  }
}

/** What an export did: the file written and how many sessions it holds, or why not. */
export type ExportOutcome =
  | { kind: "written"; path: string; count: number }
  | { kind: "empty" }
  | { kind: "cancelled" }
  | { kind: "failed"; text: string };

/** The text that tells the user where an export went and how many sessions it holds. */
export function exportedText(outcome: { path: string; count: number }): string {
  return `Exported ${outcome.count} ${outcome.count === 1 ? "session" : "sessions"} to ${outcome.path}`;
}

/**
 * Writes the sessions (all of them when `ids` is null) as CSV to a file the user picks; a
 * failed write is only logged ("cancelled").
 */
export async function exportCsv(ids: readonly string[] | null): Promise<ExportOutcome> {
  const chosen = ids ? data().sessions.filter((s: Session) => ids.includes(s.id)) : data().sessions;
  if (chosen.length === 0) return { kind: "empty" };
  const text = sessionsToCsv(chosen, data().folders);
  try {
    const path = await saveDialog({
      defaultPath: "keldarion-sessions.csv",
      filters: [{ name: "CSV Files", extensions: ["csv"] }],
    });
    if (!path) return { kind: "cancelled" };
    await writeTextFile(path, text);
    return { kind: "written", path, count: chosen.length };
  } catch (e) {
    console.error("CSV export failed:", e);
    return { kind: "cancelled" };
  }
}

// The sessions an export file holds, read from the text the back end made.
function sessionsInExport(text: string): number | null {
  try {
    const sessions = (JSON.parse(text) as { data?: { sessions?: unknown } }).data?.sessions;
    return Array.isArray(sessions) ? sessions.length : null;
  } catch {
    return null;
  }
}

/** Writes the password-protected export to a file the user picks. */
export async function exportNative(password: string): Promise<ExportOutcome> {
  try {
    const text = await cmd.export_native_cmd(password);
    const path = await saveDialog({
      defaultPath: "sessions.keldarion",
      filters: [{ name: "Keldarion Export", extensions: ["keldarion"] }],
    });
    if (!path) return { kind: "cancelled" };
    await writeTextFile(path, text);
    return { kind: "written", path, count: sessionsInExport(text) ?? data().sessions.length };
  } catch (e) {
    return { kind: "failed", text: failureText(e, "Export failed. Make sure you've unlocked the app.") };
  }
}
