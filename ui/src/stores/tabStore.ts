import { create } from "zustand";
import { v4 as uuidv4 } from "uuid";
import { ai_clear } from "../lib/commands";
import { STORAGE_KEYS, storageGet, storageRemove, storageSet } from "../lib/storageKeys";
import type { Session } from "../lib/types";
import { useDataStore } from "./dataStore";
import { useSettingsStore } from "./settingsStore";

export type TabStatus = "connecting" | "connected" | "disconnected" | "error";

export interface Tab {
  id: string;
  session_id: string;
  session_name: string;
  status: TabStatus;
  host: string;
  username: string;
  error_message?: string;
  /** The saved session the tab was opened from is gone (deleted): the tab cannot reconnect. */
  session_gone?: boolean;
}

export interface TabState {
  tabs: Tab[];
  activeTabId: string | null;
  openTab: (session: Session) => string;
  closeTab: (tabId: string) => void;
  setActiveTab: (tabId: string) => void;
  updateTabStatus: (tabId: string, status: TabStatus, message?: string) => void;
  clearTabError: (tabId: string) => void;
  restoreTabs: (sessions: Session[]) => void;
  /** Open tabs take their session's current name (after a rename). */
  followSessionNames: (sessions: Session[]) => void;
  /** Marks the tabs whose session is not among `sessions` (a loaded list) as gone, and the others not. */
  followSessionsGone: (sessions: Session[]) => void;
}

function withoutError(tab: Tab): Tab {
  if (!("error_message" in tab)) return tab;
  const copy = { ...tab };
  delete copy.error_message;
  return copy;
}

export const useTabStore = create<TabState>((set, get) => ({
  tabs: [],
  activeTabId: null,

  openTab: (session) => {
    const tab: Tab = {
      id: uuidv4(),
      session_id: session.id,
      session_name: session.name,
      status: "connecting",
      host: session.host,
      username: session.username,
    };
    set((s) => ({ tabs: [...s.tabs, tab], activeTabId: tab.id }));
    return tab.id;
  },

  closeTab: (tabId) => {
    // The conversation goes with the tab; nobody waits for it.
    try {
      ai_clear(tabId).catch(() => {});
    } catch {
      /* ignored */
    }
    set((s) => {
      const index = s.tabs.findIndex((t) => t.id === tabId);
      if (index < 0) return s;
      const tabs = s.tabs.filter((t) => t.id !== tabId);
      let activeTabId = s.activeTabId;
      if (s.activeTabId === tabId) {
        activeTabId = tabs.length === 0 ? null : tabs[Math.min(index, tabs.length - 1)].id;
      }
      return { tabs, activeTabId };
    });
  },

  setActiveTab: (tabId) => set({ activeTabId: tabId }),

  updateTabStatus: (tabId, status, message) =>
    set((s) => ({
      tabs: s.tabs.map((t) => {
        if (t.id !== tabId) return t;
        if (status === "error") {
          return message === undefined ? { ...t, status } : { ...t, status, error_message: message };
        }
        return withoutError({ ...t, status });
      }),
    })),

  clearTabError: (tabId) => set((s) => ({ tabs: s.tabs.map((t) => (t.id === tabId ? withoutError(t) : t)) })),

  followSessionNames: (sessions) => {
    const names = new Map(sessions.map((x) => [x.id, x.name]));
    const renamed = (t: Tab) => {
      const name = names.get(t.session_id);
      return name !== undefined && name !== t.session_name;
    };
    if (!get().tabs.some(renamed)) return;
    set((s) => ({ tabs: s.tabs.map((t) => (renamed(t) ? { ...t, session_name: names.get(t.session_id)! } : t)) }));
  },

  followSessionsGone: (sessions) => {
    const ids = new Set(sessions.map((x) => x.id));
    const changed = (t: Tab) => (t.session_gone === true) === ids.has(t.session_id);
    if (!get().tabs.some(changed)) return;
    set((s) => ({ tabs: s.tabs.map((t) => (changed(t) ? { ...t, session_gone: !ids.has(t.session_id) } : t)) }));
  },

  restoreTabs: (sessions) => {
    if (get().tabs.length > 0) return;
    const raw = storageGet(STORAGE_KEYS.openTabs);
    if (raw === null) return;
    let ids: unknown;
    try {
      ids = JSON.parse(raw);
    } catch {
      return;
    }
    if (!Array.isArray(ids)) return;
    for (const id of ids) {
      const session = sessions.find((s) => s.id === id);
      if (session) get().openTab(session);
    }
  },
}));

/** Whether a tab has no live connection (connecting, reconnecting, dropped or failed): what its tools
 * show is from before, and they cannot act on the host. A tab not in the store counts as live. */
export function useTabOffline(tabId: string): boolean {
  return useTabStore((s) => {
    const status = s.tabs.find((t) => t.id === tabId)?.status;
    return status === "disconnected" || status === "error" || status === "connecting";
  });
}

useDataStore.subscribe((state, prev) => {
  if (state.sessions === prev.sessions) return;
  useTabStore.getState().followSessionNames(state.sessions);
  // Only a list the back end gave: one kept after a failed load says nothing of what is gone.
  if (state.loaded && state.loadError === null) useTabStore.getState().followSessionsGone(state.sessions);
});

// The open tabs are remembered only while the user wants them restored.
useTabStore.subscribe((state) => {
  if (useSettingsStore.getState().settings.restore_tabs) {
    storageSet(STORAGE_KEYS.openTabs, JSON.stringify(state.tabs.map((t) => t.session_id)));
  } else {
    storageRemove(STORAGE_KEYS.openTabs);
  }
});
