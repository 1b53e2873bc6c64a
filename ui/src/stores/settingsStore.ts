import { create } from "zustand";
import { STORAGE_KEYS, storageGet, storageSet } from "../lib/storageKeys";

export type TerminalTheme = "dark" | "solarized-dark" | "monokai" | "aero-light";
export type UiTheme = "deep-terminal" | "aero";

export interface Settings {
  default_username: string;
  default_port: number;
  font_family: string;
  font_size: number;
  terminal_theme: TerminalTheme | string;
  restore_tabs: boolean;
  confirm_close: boolean;
  ui_theme: UiTheme | string;
  ai_provider: string;
  ai_base_url: string;
  ai_model: string;
  ai_max_context_tokens: number;
  ai_temperature: number;
  ai_enabled: boolean;
  follow_sftp_from_terminal: boolean;
  follow_terminal_from_sftp: boolean;
  // Keys written by other versions of the page survive a load and a save.
  [key: string]: unknown;
}

export const OPENAI_BASE_URL = "https://api.openai.com/v1";

export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  default_username: "",
  default_port: 22,
  font_family: "JetBrains Mono",
  font_size: 14,
  terminal_theme: "dark",
  restore_tabs: true,
  confirm_close: true,
  ui_theme: "deep-terminal",
  ai_provider: "openai",
  ai_base_url: OPENAI_BASE_URL,
  ai_model: "gpt-4o",
  ai_max_context_tokens: 128000,
  ai_temperature: 0.3,
  ai_enabled: false,
  follow_sftp_from_terminal: false,
  follow_terminal_from_sftp: false,
});

/** The stored record put over the defaults key by key; the defaults when nothing usable is stored. */
export function loadSettings(): Settings {
  const raw = storageGet(STORAGE_KEYS.settings);
  if (raw === null) return { ...DEFAULT_SETTINGS };
  try {
    const stored: unknown = JSON.parse(raw);
    if (stored && typeof stored === "object" && !Array.isArray(stored)) {
      return { ...DEFAULT_SETTINGS, ...(stored as Record<string, unknown>) };
    }
  } catch {
    /* malformed: defaults */
  }
  return { ...DEFAULT_SETTINGS };
}

export type SettingsTab = "general" | "ai";

export interface SettingsState {
  settings: Settings;
  showSettings: boolean;
  /** The tab the settings dialog shows when it opens. */
  settingsTab: SettingsTab;
  updateSettings: (partial: Partial<Settings>) => void;
  toggleSettings: () => void;
  /** Shows the settings dialog on `tab`. */
  openSettings: (tab: SettingsTab) => void;
}

export const useSettingsStore = create<SettingsState>((set, get) => ({
  settings: loadSettings(),
  showSettings: false,
  settingsTab: "general",
  updateSettings: (partial) => {
    const next: Settings = { ...get().settings, ...partial };
    if (typeof partial.ui_theme === "string" && partial.ui_theme !== "") {
      next.terminal_theme = partial.ui_theme === "aero" ? "aero-light" : "dark";
    }
    storageSet(STORAGE_KEYS.settings, JSON.stringify(next));
    set({ settings: next });
  },
  toggleSettings: () => set((s) => ({ showSettings: !s.showSettings, settingsTab: "general" })),
  openSettings: (tab) => set({ showSettings: true, settingsTab: tab }),
}));
