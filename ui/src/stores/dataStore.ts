import { create } from "zustand";
import * as cmd from "../lib/commands";
import { errorText } from "../lib/errors";
import type { CommandCategory, Folder, SavedCommand, Session } from "../lib/types";

export interface DataState {
  sessions: Session[];
  folders: Folder[];
  savedCommands: SavedCommand[];
  commandCategories: CommandCategory[];
  loaded: boolean;
  /** Why the last load failed (the lists are then as before it); null after a load that worked. */
  loadError: string | null;
  searchQuery: string;
  loadData: () => Promise<void>;
  saveSession: (session: Session, password?: string | null) => Promise<void>;
  deleteSession: (id: string) => Promise<void>;
  /** Deletes one after another; the first failure stops the rest and skips the reload. */
  deleteSessions: (ids: string[]) => Promise<void>;
  /** Moves into the folder (null: the top level); stops at the first failure like deleteSessions. */
  moveSessions: (ids: string[], folderId: string | null) => Promise<void>;
  saveFolder: (folder: Folder) => Promise<void>;
  deleteFolder: (id: string, deleteSessions: boolean) => Promise<void>;
  saveCommand: (command: SavedCommand) => Promise<void>;
  deleteCommand: (id: string) => Promise<void>;
  saveCategory: (category: CommandCategory) => Promise<void>;
  deleteCategory: (id: string) => Promise<void>;
  reorderSessions: (folderId: string | null, orderedIds: string[]) => Promise<void>;
  reorderFolders: (parentId: string | null, orderedIds: string[]) => Promise<void>;
  setSearchQuery: (query: string) => void;
  getSessionsInFolder: (folderId: string | null) => Session[];
  getSubfolders: (parentId: string | null) => Folder[];
}

const bySortOrder = <T extends { sort_order: number }>(a: T, b: T) => a.sort_order - b.sort_order;

export const useDataStore = create<DataState>((set, get) => {
  // A failed write rejects and skips the reload.
  const writeThenReload = async (write: () => Promise<unknown>) => {
    await write();
    await get().loadData();
  };
  return {
    sessions: [],
    folders: [],
    savedCommands: [],
    commandCategories: [],
    loaded: false,
    loadError: null,
    searchQuery: "",

    loadData: async () => {
      try {
        const data = await cmd.get_all_data();
        set({
          sessions: data.sessions ?? [],
          folders: data.folders ?? [],
          savedCommands: data.saved_commands ?? [],
          commandCategories: data.command_categories ?? [],
          loaded: true,
          loadError: null,
        });
      } catch (e) {
        console.error("Failed to load data:", e);
        // Said in the sidebar: an unreadable store must not look like an empty one.
        set({ loaded: true, loadError: errorText(e) });
      }
    },

    saveSession: (session, password) => writeThenReload(() => cmd.save_session_cmd(session, password ?? null)),
    deleteSession: (id) => writeThenReload(() => cmd.delete_session_cmd(id)),
    deleteSessions: (ids) =>
      writeThenReload(async () => {
        for (const id of ids) await cmd.delete_session_cmd(id);
      }),
    moveSessions: (ids, folderId) =>
      writeThenReload(async () => {
        for (const id of ids) {
          const session = get().sessions.find((s) => s.id === id);
          if (session) await cmd.save_session_cmd({ ...session, folder_id: folderId }, null);
        }
      }),
    saveFolder: (folder) => writeThenReload(() => cmd.save_folder_cmd(folder)),
    deleteFolder: (id, deleteSessions) => writeThenReload(() => cmd.delete_folder_cmd(id, deleteSessions)),
    saveCommand: (command) => writeThenReload(() => cmd.save_command_cmd(command)),
    deleteCommand: (id) => writeThenReload(() => cmd.delete_command_cmd(id)),
    saveCategory: (category) => writeThenReload(() => cmd.save_category_cmd(category)),
    deleteCategory: (id) => writeThenReload(() => cmd.delete_category_cmd(id)),

    // Saves go strictly one after another so the back end sees the final order last.
    reorderSessions: (_folderId, orderedIds) =>
      writeThenReload(async () => {
        for (let i = 0; i < orderedIds.length; i++) {
          const session = get().sessions.find((s) => s.id === orderedIds[i]);
          if (session) await cmd.save_session_cmd({ ...session, sort_order: i }, null);
        }
      }),
    reorderFolders: (_parentId, orderedIds) =>
      writeThenReload(async () => {
        for (let i = 0; i < orderedIds.length; i++) {
          const folder = get().folders.find((f) => f.id === orderedIds[i]);
          if (folder) await cmd.save_folder_cmd({ ...folder, sort_order: i });
        }
      }),

    setSearchQuery: (query) => set({ searchQuery: query }),
    getSessionsInFolder: (folderId) =>
      get()
        .sessions.filter((s) => (s.folder_id ?? null) === folderId)
        .sort(bySortOrder),
    getSubfolders: (parentId) =>
      get()
        .folders.filter((f) => (f.parent_id ?? null) === parentId)
        .sort(bySortOrder),
  };
});
