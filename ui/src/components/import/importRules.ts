// The import wizard's data and selection rules, apart from the view.
import type { ImportCandidate } from "../../lib/types";

export interface ImportFormat {
  value: string;
  title: string;
  subtitle: string;
  icon: string;
  extensions: string[];
  guide: string[];
}

export const IMPORT_FORMATS: readonly ImportFormat[] = [
  {
    value: "MobaXterm",
    title: "MobaXterm",
    subtitle: ".mxtsessions file",
    icon: "M",
    extensions: ["mxtsessions"],
    guide: [
      "Open MobaXterm",
      'Right-click the folder to export (or "User sessions" for all)',
      'Click "Export sessions from this folder"',
      "Save the .mxtsessions file",
    ],
  },
  {
    value: "SecureCRT",
    title: "SecureCRT",
    subtitle: ".xml file",
    icon: "S",
    extensions: ["xml"],
    guide: ["Open SecureCRT", "Go to Tools → Export Settings…", "Choose XML format", "Save the .xml file"],
  },
  {
    value: "SshConfig",
    title: "SSH Config",
    subtitle: "~/.ssh/config",
    icon: "#",
    extensions: ["config", "conf", "cfg", "txt"],
    guide: ["Find your config at ~/.ssh/config", "Copy this file from your server"],
  },
  {
    value: "Csv",
    title: "CSV File",
    subtitle: ".csv spreadsheet",
    icon: ",",
    extensions: ["csv"],
    guide: [
      "The first line names the columns, in any order: name, host (or ip), port, username, auth_type, key_path, folder",
      "A first line that names no column is skipped, and the columns are read in that order",
      'auth_type is the text "password" or "key" (lowercase)',
      "port defaults to 22, username can be blank, key_path only applies when auth_type is key",
      "Passwords are not imported. You'll set them on first connect.",
    ],
  },
  {
    value: "Keldarion",
    title: "Keldarion",
    subtitle: ".keldarion file",
    icon: "KD",
    extensions: ["keldarion"],
    guide: [
      "Get a .keldarion export file (yours or a teammate's)",
      "Enter the export password that was set when creating it",
      "Credentials decrypt and are re-encrypted under your master password",
    ],
  },
];

export const PICKER_EXTENSIONS = ["mxtsessions", "xml", "csv", "conf", "config", "cfg", "txt", "keldarion"];

const SESSION_FILES = { name: "Session Files", extensions: PICKER_EXTENSIONS };
const ALL_FILES = { name: "All Files", extensions: ["*"] };

/**
 * The picker's filters. An SSH configuration is a file named "config" with no extension, which
 * no extension filter shows, so for that card (and with no card chosen, when the content decides)
 * the picker opens on every file; the session-file filter stays one choice away.
 */
export function pickerFilters(format: string | null): Array<{ name: string; extensions: string[] }> {
  return format === null || format === "SshConfig" ? [ALL_FILES, SESSION_FILES] : [SESSION_FILES, ALL_FILES];
}

export const CSV_SAMPLE = [
  "name,host,port,username,auth_type,key_path",
  "Prod API,api.example.com,22,deploy,password,",
  "Staging DB,10.0.1.15,22,admin,password,",
  "Dev VM,192.168.1.100,2222,dev,key,/Users/me/.ssh/id_ed25519",
].join("\n");

export const isNativeFile = (path: string): boolean => path.toLowerCase().endsWith(".keldarion");

export const NOT_AN_EXPORT = "This file is not a Keldarion export file.";

/** Whether a text has the outer shape of an export file (salt and data, as an object or a pair). */
export function looksLikeExport(text: string): boolean {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return false;
  }
  if (Array.isArray(value)) return value.length === 2;
  return typeof value === "object" && value !== null && "salt" in value && "data" in value;
}

export const plural = (n: number, word: string): string => `${n} ${word}${n === 1 ? "" : "s"}`;

/** "Select All" is on when there is a new candidate and every new one is selected. */
export function allNewSelected(candidates: readonly ImportCandidate[]): boolean {
  const fresh = candidates.filter((c) => !c.is_duplicate);
  return fresh.length > 0 && fresh.every((c) => c.selected);
}

/** Flips every new candidate to the opposite of "Select All"; duplicates keep their own state. */
export function toggleAllNew(candidates: readonly ImportCandidate[]): ImportCandidate[] {
  const on = !allNewSelected(candidates);
  return candidates.map((c) => (c.is_duplicate ? c : { ...c, selected: on }));
}

export const toggleOne = (candidates: readonly ImportCandidate[], tempId: string): ImportCandidate[] =>
  candidates.map((c) => (c.temp_id === tempId ? { ...c, selected: !c.selected } : c));

export const folderKey = (c: ImportCandidate): string => c.folder_path.join(" / ");

/** Candidates by folder: the root first, then the folders in locale order; preview order inside. */
export function groupByFolder(
  candidates: readonly ImportCandidate[],
): Array<{ key: string; candidates: ImportCandidate[] }> {
  const groups = new Map<string, ImportCandidate[]>();
  for (const c of candidates) {
    const key = folderKey(c);
    const list = groups.get(key);
    if (list) list.push(c);
    else groups.set(key, [c]);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => (a === "" ? -1 : b === "" ? 1 : a.localeCompare(b)))
    .map(([key, list]) => ({ key, candidates: list }));
}

export const MIN_COLUMN_WIDTH = 50;
export const columnWidth = (start: number, moved: number): number => Math.max(MIN_COLUMN_WIDTH, start + moved);
