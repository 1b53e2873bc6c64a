// Pure helpers of the file browser: remote paths, names, display texts, order and the
// keyboard's choice of entry.
import { errorText } from "../../lib/errors";
import type { SftpEntry } from "../../lib/types";

export const DIR_DESCRIPTIONS: Readonly<Record<string, string>> = {
  "/": "Root directory — top of the file system",
  "/home": "User home directories",
  "/etc": "System configuration files",
  "/var": "Variable data — logs, caches, spool",
  "/var/log": "System and application logs",
  "/tmp": "Temporary files — cleared on reboot",
  "/opt": "Third-party / optional software",
  "/usr": "User programs and libraries",
  "/usr/bin": "Common user commands",
  "/usr/local": "Locally installed software",
  "/root": "Root user's home directory",
  "/srv": "Service data (web, FTP)",
  "/dev": "Device files",
  "/proc": "Process and kernel info (virtual)",
  "/sys": "System hardware info (virtual)",
};

export const QUICK_PATHS: ReadonlyArray<{ label: string; target: string }> = [
  { label: "~", target: "/home" },
  { label: "/etc", target: "/etc" },
  { label: "/var/log", target: "/var/log" },
  { label: "/tmp", target: "/tmp" },
];

export const dirTooltip = (path: string): string => DIR_DESCRIPTIONS[path] ?? path;

/** The path a user typed or pasted, cleaned; null when nothing is left. */
export function normalizeTypedPath(text: string): string | null {
  let t = text.trim();
  if (t.length >= 2 && (t[0] === '"' || t[0] === "'") && t[t.length - 1] === t[0]) t = t.slice(1, -1).trim();
  if (t === "") return null;
  if (!t.startsWith("/") && !t.startsWith("~")) t = `/${t}`;
  t = t.replace(/\/+/g, "/");
  if (t.length > 1) t = t.replace(/\/+$/, "");
  return t;
}

export const joinRemote = (dir: string, name: string): string => (dir === "/" ? `/${name}` : `${dir}/${name}`);

/** The folder above `path`, for the Up button. */
export const upPath = (path: string): string => path.replace(/\/[^/]*\/?$/, "") || "/";

/** The folder that holds the entry at `path`. */
export function parentOf(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut <= 0 ? "/" : path.slice(0, cut);
}

/** What a transfer left out because the user chose Skip for names that exist. */
export const notReplacedText = (names: string[]): string => `Skipped, already there: ${names.join(", ")}`;

/** The local file's name: its part after the last "/" or "\". */
export const localBaseName = (path: string): string => path.split(/[\\/]/).pop() ?? path;

/** Said when the SFTP connection went with uploads still to go. */
export const lostUploadsText = (names: string[]): string =>
  `The SFTP connection was lost. Not uploaded: ${names.join(", ")}`;

export function breadcrumbs(path: string): Array<{ name: string; path: string }> {
  const parts = path.split("/").filter(Boolean);
  return parts.map((name, i) => ({ name, path: `/${parts.slice(0, i + 1).join("/")}` }));
}

export const lastSegment = (path: string): string => path.split("/").filter(Boolean).pop() ?? "/";

/** New folder and rename names: one path segment, no traversal, no NUL. */
export function isValidName(name: string): boolean {
  return name.trim() !== "" && !/[/\\\0]/.test(name) && !name.includes("..");
}

const NOT_FOUND = /SFTP_NOT_FOUND|no such file|not found|nosuchfile/i;
export const isNotFoundError = (text: string): boolean => NOT_FOUND.test(text);

const NOT_FOUND_PREFIX = "SFTP_NOT_FOUND: ";

/** The toast of a failed listing; a missing folder names the path in place of the code. */
export function listFailureText(path: string, failure: string): string {
  const text = failure.startsWith(NOT_FOUND_PREFIX) ? `${path}: ${failure.slice(NOT_FOUND_PREFIX.length)}` : failure;
  return `Failed to load directory: ${text}`;
}

/**
 * A failed operation's toast: the short text, ": " and the back end's cause. A cause that
 * already starts with the short text ("Rename failed: …") is not repeated behind it.
 */
export function failureToast(short: string, cause: string): string {
  if (cause === "") return short;
  return cause.startsWith(`${short}:`) ? cause : `${short}: ${cause}`;
}

/** A failed operation's toast from its rejection. */
export const failedText = (short: string, e: unknown): string => failureToast(short, errorText(e));

/**
 * A transfer's failure that is the user's own cancel, which shows nothing; a cancel that left
 * the remote file partly written (a write in place) is said like any failure.
 */
export const isCancel = (e: unknown): boolean => {
  const text = errorText(e);
  return text.includes("cancelled") && !text.includes("partly written");
};

/** The largest single file a download takes (the back end's own limit, 500 MiB). */
export const MAX_DOWNLOAD_BYTES = 524_288_000;

/** Why a download of `entry` is refused before the save picker, or null when it may go. */
export function downloadRefusal(entry: Pick<SftpEntry, "is_dir" | "size">): string | null {
  if (entry.is_dir || entry.size <= MAX_DOWNLOAD_BYTES) return null;
  // Just above the limit the rounded size reads "500.0 MB": give the bytes there.
  const shown = formatSize(entry.size);
  const size = shown === "500.0 MB" ? `${entry.size.toLocaleString("en-US")} bytes` : shown;
  return `File exceeds the 500 MB download limit (${size})`;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1073741824) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${(bytes / 1073741824).toFixed(1)} GB`;
}

const DATE_OPTIONS: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };
// Building a formatter is costly and a listing may hold thousands of dates: keep one per locale.
const dateFormats = new Map<string, Intl.DateTimeFormat>();

function dateFormat(locale: string | undefined): Intl.DateTimeFormat {
  const key = locale ?? "";
  let format = dateFormats.get(key);
  if (!format) dateFormats.set(key, (format = new Intl.DateTimeFormat(locale, DATE_OPTIONS)));
  return format;
}

export function formatModified(text: string | null, locale?: string): string {
  if (text === null || text === undefined) return "--";
  try {
    const n = Number(text);
    const ms = n < 1_000_000_000_000 ? n * 1000 : n;
    // A text that is no number throws here (RangeError) and is shown as it came.
    return dateFormat(locale).format(ms);
  } catch {
    return text;
  }
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function countsText(entries: SftpEntry[], loading: boolean): string {
  const dirs = entries.filter((e) => e.is_dir).length;
  const files = entries.length - dirs;
  if (dirs === 0 && files === 0) return loading ? "" : "Empty";
  const parts: string[] = [];
  if (dirs > 0) parts.push(plural(dirs, "folder"));
  if (files > 0) parts.push(plural(files, "file"));
  return parts.join(", ");
}

const collator = new Intl.Collator();

/** Folders first, each group in the locale's order of names; only matches of a non-blank search. */
export function shownEntries(entries: SftpEntry[], search: string): SftpEntry[] {
  const needle = search.toLowerCase();
  const kept = search.trim() === "" ? entries.slice() : entries.filter((e) => e.name.toLowerCase().includes(needle));
  return kept.sort((a, b) => (a.is_dir === b.is_dir ? collator.compare(a.name, b.name) : a.is_dir ? -1 : 1));
}

/** Shift-click: the shown paths from the anchor to the target, or null when one is not shown. */
export function rangeBetween(shown: SftpEntry[], anchor: string, target: string): string[] | null {
  const a = shown.findIndex((e) => e.path === anchor);
  const b = shown.findIndex((e) => e.path === target);
  if (a < 0 || b < 0) return null;
  return shown.slice(Math.min(a, b), Math.max(a, b) + 1).map((e) => e.path);
}

/** Arrow keys: the neighbour of the focused entry, not wrapping at the ends. */
export function arrowTarget(shown: SftpEntry[], focused: string | null, down: boolean): SftpEntry | null {
  if (shown.length === 0) return null;
  const i = focused === null ? -1 : shown.findIndex((e) => e.path === focused);
  if (i < 0) return down ? shown[0] : shown[shown.length - 1];
  return shown[down ? Math.min(i + 1, shown.length - 1) : Math.max(i - 1, 0)];
}

/** Type-ahead: the next shown entry starting with `char` after the focused one, wrapping. */
export function typeAheadTarget(shown: SftpEntry[], focused: string | null, char: string): SftpEntry | null {
  const c = char.toLowerCase();
  const matches = shown.filter((e) => e.name.toLowerCase().startsWith(c));
  if (matches.length === 0) return null;
  const i = matches.findIndex((e) => e.path === focused);
  return i < 0 || i === matches.length - 1 ? matches[0] : matches[i + 1];
}
