import { useEffect, useMemo, useRef, useState } from "react";
import type { DragEvent, KeyboardEvent as ReactKeyboardEvent, MouseEvent as ReactMouseEvent, ReactNode } from "react";
import { listenTo, sftpDownloadProgressEvent, sftpUploadProgressEvent } from "../../lib/backendEvents";
import {
  sftp_cancel_transfer,
  sftp_copy,
  sftp_delete,
  sftp_download,
  sftp_list_dir,
  sftp_mkdir,
  sftp_move,
  sftp_open,
  sftp_rename,
  sftp_upload,
} from "../../lib/sftpCommands";
import { hasControlCharacters } from "../../lib/controlCharacters";
import { errorText } from "../../lib/errors";
import { dispatchPageEvent, onPageEvent } from "../../lib/events";
import { menuShortcut } from "../../lib/shortcutKeys";
import { STORAGE_KEYS, storageGet, storageSet } from "../../lib/storageKeys";
import type { SftpEntry, TransferProgress } from "../../lib/types";
import { onFileDrop, openDialog, saveDialog } from "../../platform";
import { useSettingsStore } from "../../stores/settingsStore";
import { useTabStore } from "../../stores/tabStore";
import { CopyIcon, FolderIcon, PlusIcon, RefreshIcon, SearchIcon, UploadIcon } from "../Icons";
import {
  QUICK_PATHS,
  arrowTarget,
  breadcrumbs,
  countsText,
  dirTooltip,
  isNotFoundError,
  isValidName,
  joinRemote,
  lastSegment,
  listFailureText,
  localBaseName,
  normalizeTypedPath,
  parentOf,
  rangeBetween,
  shownEntries,
  typeAheadTarget,
  upPath,
} from "./sftp/browserModel";
import { isDisplayed } from "../../lib/displayed";
import { acceptsWindowDrop } from "./sftp/dropGuard";
import { EntryRow, GridItem, type EntryActions } from "./sftp/EntryViews";
import { isEditable } from "./sftp/editorRules";
import { FileEditorDialog, preloadEditor } from "./sftp/FileEditorDialog";
import { MessageBar } from "./sftp/MessageBar";
import {
  GRID_ROW_HEIGHT,
  LIST_ROW_HEIGHT,
  gridColumns,
  useViewport,
  windowRange,
} from "../../hooks/windowedRows";
import { TransferStrip } from "./sftp/TransferStrip";
import {
  applyProgress,
  ERROR_TEXT_MS,
  interruptRows,
  removalDelay,
  unexplainedFailedDownload,
  uploadRunning,
  type TransferRow,
  type TransferRows,
} from "./sftp/transfers";
import "./sftp/sftp.css";

export type SftpState = "closed" | "opening" | "ready" | "error" | "disconnected";
type ViewMode = "list" | "grid";
type Clipboard = { paths: string[]; mode: "copy" | "cut" };
type Menu = { x: number; y: number; entry: SftpEntry | null };

const VIEW_MODES: ReadonlyArray<{ mode: ViewMode; label: string }> = [
  { mode: "list", label: "List" },
  { mode: "grid", label: "Grid" },
];
const TOAST_MS = 4000;
const FLASH_MS = 2000;
const INVALID_FOLDER = "Invalid folder name: must not contain /, \\, .., or be empty";
const INVALID_NAME = "Invalid name: must not contain /, \\, .., or be empty";
const FELL_BACK = "Previous directory no longer exists. Showing /.";

const tabStatusNow = (tabId: string) => useTabStore.getState().tabs.find((t) => t.id === tabId)?.status;
const isCancel = (e: unknown) => errorText(e).includes("cancelled");
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

function readViewMode(): ViewMode {
  return storageGet(STORAGE_KEYS.sftpView) === "grid" ? "grid" : "list";
}

function typingTarget(target: EventTarget | null): boolean {
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement;
}

/** The path a dropped page file carries, when the web view gives one. */
const droppedFilePath = (file: File): string | null => {
  const path = (file as File & { path?: unknown }).path;
  return typeof path === "string" && path !== "" ? path : null;
};

export function SftpPanel({ tabId }: { tabId: string }) {
  const tabStatus = useTabStore((s) => s.tabs.find((t) => t.id === tabId)?.status);
  const tabConnected = tabStatus === "connected";

  // Control state read after awaits lives in a ref; what is drawn lives in React state.
  const ctl = useRef({
    gen: 0,
    ready: false,
    opening: false,
    reopenWish: false,
    sessionId: null as string | null,
    listSeq: 0,
    path: "/",
    history: [] as string[],
    rows: new Map() as TransferRows,
    skippedShown: new Map<string, number>(),
    timers: new Set<ReturnType<typeof setTimeout>>(),
  }).current;

  const [active, setActive] = useState(false);
  const [conn, setConn] = useState<SftpState>("closed");
  const [openError, setOpenError] = useState("");
  const [currentPath, setCurrentPath] = useState("/");
  const [history, setHistory] = useState<string[]>([]);
  const [entries, setEntries] = useState<SftpEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [selection, setSelection] = useState<string[]>([]);
  const [anchor, setAnchor] = useState<string | null>(null);
  const [clipboard, setClipboard] = useState<Clipboard | null>(null);
  const [viewMode, setViewMode] = useState<ViewMode>(readViewMode);
  const [searchOpen, setSearchOpen] = useState(false);
  const [searchText, setSearchText] = useState("");
  const [searchFocus, setSearchFocus] = useState(0);
  const [toast, setToast] = useState<string | null>(null);
  const [flash, setFlash] = useState<string | null>(null);
  const [pendingDelete, setPendingDelete] = useState<SftpEntry[] | null>(null);
  const [renamePath, setRenamePath] = useState<string | null>(null);
  const [createMode, setCreateMode] = useState(false);
  const [nameText, setNameText] = useState("");
  const [pathEditing, setPathEditing] = useState(false);
  const [pathText, setPathText] = useState("");
  const [menu, setMenu] = useState<Menu | null>(null);
  const [editingFile, setEditingFile] = useState<string | null>(null);
  const [rows, setRows] = useState<TransferRows>(ctl.rows);
  const [dropActive, setDropActive] = useState(false);
  const [hovered, setHovered] = useState<string | null>(null);

  const rootRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);

  const usable = conn === "ready" && tabConnected;
  const shown = useMemo(() => shownEntries(entries, searchText), [entries, searchText]);
  const selectedSet = useMemo(() => new Set(selection), [selection]);
  const cutSet = useMemo(() => new Set(clipboard?.mode === "cut" ? clipboard.paths : []), [clipboard]);
  const focused = selection.length > 0 ? selection[selection.length - 1] : null;
  const viewport = useViewport(listRef, active);
  const grid = viewMode === "grid";
  const columns = grid ? gridColumns(viewport.width - 16) : 1;
  const pitch = grid ? GRID_ROW_HEIGHT : LIST_ROW_HEIGHT;
  // What sits above the first entry inside the scrolled area: the grid's padding or the new-folder row.
  const rowOffset = grid ? 8 : createMode ? LIST_ROW_HEIGHT : 0;
  const rowWindow = windowRange(shown.length, columns, pitch, Math.max(0, viewport.top - rowOffset), viewport.height);
  const visible = shown.slice(rowWindow.start, rowWindow.end);
  const uploading = uploadRunning(rows);

  const check = (gen: number) => gen === ctl.gen && ctl.ready && tabStatusNow(tabId) === "connected";

  const updateRows = (change: (rows: TransferRows) => TransferRows) => {
    ctl.rows = change(ctl.rows);
    setRows(ctl.rows);
  };

  const later = (fn: () => void, ms: number) => {
    const timer = setTimeout(() => {
      ctl.timers.delete(timer);
      fn();
    }, ms);
    ctl.timers.add(timer);
  };

  const setPath = (path: string) => {
    ctl.path = path;
    setCurrentPath(path);
  };

  const setHistoryStack = (next: string[]) => {
    ctl.history = next;
    setHistory(next);
  };

  // ---- listing and connection ----

  async function list(
    path: string,
    push = true,
    opts: { recover?: boolean; fromFollow?: boolean; keepToast?: boolean } = {},
  ) {
    const gen = ctl.gen;
    if (!check(gen)) return;
    const seq = ++ctl.listSeq;
    const current = () => check(gen) && seq === ctl.listSeq;
    setLoading(true);
    let target = path;
    let fellBack = false;
    let result: SftpEntry[] | null = null;
    let failure: unknown = null;
    let failedPath = path;
    try {
      result = await sftp_list_dir(tabId, path);
    } catch (e) {
      if (!current()) return;
      failure = e;
      if (opts.recover && path !== "/" && isNotFoundError(errorText(e))) {
        try {
          result = await sftp_list_dir(tabId, "/");
          target = "/";
          fellBack = true;
        } catch (e2) {
          failure = e2;
          failedPath = "/";
        }
      }
    }
    if (!current()) return;
    if (result) {
      if (fellBack) setToast(FELL_BACK);
      else if (!opts.keepToast) setToast(null);
      setEntries(result);
      if (push && target !== ctl.path) setHistoryStack([...ctl.history, ctl.path]);
      if (
        !opts.fromFollow &&
        target !== ctl.path &&
        useSettingsStore.getState().settings.follow_terminal_from_sftp &&
        !hasControlCharacters(target)
      ) {
        dispatchPageEvent("keldarion:sftp-navigate", { tabId, path: target });
      }
      if (target !== ctl.path && listRef.current) listRef.current.scrollTop = 0;
      setPath(target);
      setSelection([]);
    } else {
      console.error("Listing failed:", failure);
      setToast(listFailureText(failedPath, errorText(failure)));
    }
    setLoading(false);
  }

  async function open() {
    if (ctl.opening || tabStatusNow(tabId) !== "connected") return;
    ctl.reopenWish = true;
    ctl.opening = true;
    ctl.sessionId = null;
    ctl.ready = false;
    const gen = ++ctl.gen;
    setActive(true);
    setConn("opening");
    setOpenError("");
    try {
      const sessionId = await sftp_open(tabId);
      if (gen !== ctl.gen) return;
      ctl.sessionId = sessionId;
      ctl.ready = true;
      setConn("ready");
      // The browser is in use: load the editor while the user looks around, not at the first click.
      later(() => void preloadEditor().catch((e) => console.error("Loading the editor failed:", e)), 1000);
      void list(ctl.path, false, { recover: true, fromFollow: true });
    } catch (e) {
      if (gen !== ctl.gen) return;
      console.error("SFTP open failed:", e);
      setConn("error");
      setOpenError(errorText(e));
    } finally {
      if (gen === ctl.gen) ctl.opening = false;
    }
  }

  function reset() {
    ctl.gen++;
    ctl.sessionId = null;
    ctl.ready = false;
    ctl.opening = false;
    setLoading(false);
    setMenu(null);
    setPendingDelete(null);
    setDropActive(false);
    updateRows(interruptRows);
    if (ctl.reopenWish) setConn("disconnected");
  }

  function close() {
    ctl.reopenWish = false;
    reset();
    setActive(false);
    setConn("closed");
  }

  // ---- transfers ----

  function onProgress(p: TransferProgress) {
    if (!check(ctl.gen) || !ctl.sessionId || p.session_id !== ctl.sessionId) return;
    const now = Date.now();
    // Every event repeats the whole list: a dismissed toast comes back only when it grows.
    const skipped = p.skipped_paths ?? [];
    if (skipped.length > (ctl.skippedShown.get(p.transfer_id) ?? 0)) {
      ctl.skippedShown.set(p.transfer_id, skipped.length);
      setToast(`Skipped unsupported entries: ${skipped.join(", ")}`);
    }
    if (p.status !== "progress") ctl.skippedShown.delete(p.transfer_id);
    updateRows((r) => applyProgress(r, p, now));
    if (p.status !== "progress") {
      // A row that came to show the back end's reason meanwhile goes on its own later timer.
      const unchanged = (row: TransferRow) => row.status === p.status && row.errorText === undefined;
      removeRowLater(p.transfer_id, unchanged, removalDelay(p.status));
    }
  }

  function removeRowLater(transferId: string, still: (row: TransferRow) => boolean, ms: number) {
    later(() => {
      updateRows((r) => {
        const row = r.get(transferId);
        if (!row || !still(row)) return r;
        const next = new Map(r);
        next.delete(transferId);
        return next;
      });
    }, ms);
  }

  function showDownloadError(fileName: string, text: string) {
    const row = unexplainedFailedDownload(ctl.rows, fileName);
    if (!row) return;
    updateRows((r) => new Map(r).set(row.transferId, { ...row, errorText: text }));
    removeRowLater(row.transferId, (r) => r.status === "error", ERROR_TEXT_MS);
  }

  /** Uploads one after the other into the current folder; a cancel stops the rest. */
  async function uploadAll(paths: Array<string | null>, gen: number) {
    for (const local of paths) {
      if (!local) continue;
      try {
        await sftp_upload(tabId, local, joinRemote(ctl.path, localBaseName(local)));
      } catch (e) {
        if (!check(gen)) return;
        console.error("Upload failed:", e);
        if (isCancel(e)) break;
        setToast("Upload failed");
        return;
      }
      if (!check(gen)) return;
    }
    void list(ctl.path, false);
  }

  async function uploadFromPicker() {
    const gen = ctl.gen;
    if (!check(gen) || uploadRunning(ctl.rows)) return;
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({ multiple: false, directory: false });
    } catch (e) {
      console.error("Upload dialog failed:", e);
      if (check(gen)) setToast("Upload failed");
      return;
    }
    const local = Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
    if (!check(gen) || !local) return;
    try {
      await sftp_upload(tabId, local, joinRemote(ctl.path, localBaseName(local)));
      if (check(gen)) void list(ctl.path, false);
    } catch (e) {
      console.error("Upload failed:", e);
      if (check(gen) && !isCancel(e)) setToast("Upload failed");
    }
  }

  async function download(entry: SftpEntry) {
    const gen = ctl.gen;
    if (!check(gen)) return;
    let local: string | null;
    try {
      local = await saveDialog({ defaultPath: entry.is_dir ? `${entry.name}.zip` : entry.name });
    } catch (e) {
      console.error("Download dialog failed:", e);
      if (check(gen)) setToast("Download failed");
      return;
    }
    if (!check(gen) || !local) return;
    try {
      await sftp_download(tabId, entry.path, local);
    } catch (e) {
      console.error("Download failed:", e);
      if (check(gen) && !isCancel(e)) {
        setToast("Download failed");
        showDownloadError(lastSegment(entry.path), errorText(e));
      }
    }
  }

  function cancelTransfer(transferId: string) {
    sftp_cancel_transfer(transferId).catch((e) => console.error("Cancel failed:", e));
  }

  function onWindowDrop(paths: string[]) {
    const gen = ctl.gen;
    const state = {
      usable: check(gen),
      activeTab: useTabStore.getState().activeTabId === tabId,
      uploading: uploadRunning(ctl.rows),
    };
    if (acceptsWindowDrop(state)) void uploadAll(paths, gen);
  }

  function onPageDragOver(e: DragEvent) {
    e.preventDefault();
    if (check(ctl.gen)) setDropActive(true);
  }

  function onPageDrop(e: DragEvent) {
    const gen = ctl.gen;
    if (!check(gen)) return;
    e.preventDefault();
    setDropActive(false);
    if (uploadRunning(ctl.rows)) return;
    void uploadAll([...e.dataTransfer.files].map(droppedFilePath), gen);
  }

  // ---- entry operations ----

  function openEntry(entry: SftpEntry) {
    if (!check(ctl.gen)) return;
    if (entry.is_dir) {
      setSelection([]);
      void list(entry.path, true);
    } else if (isEditable(entry)) {
      setEditingFile(entry.path);
    } else {
      void download(entry);
    }
  }

  function startCreate() {
    setRenamePath(null);
    setCreateMode(true);
    setNameText("");
  }

  function startRename(entry: SftpEntry) {
    setCreateMode(false);
    setRenamePath(entry.path);
    setNameText(entry.name);
  }

  /** Checks a typed name and runs the call; success ends the mode and relists, failure keeps the field. */
  async function commitName(
    invalidText: string,
    failText: string,
    end: () => void,
    call: (name: string) => Promise<unknown>,
    unchanged?: string,
  ) {
    const name = nameText.trim();
    if (name === "" || name === unchanged) {
      end();
      return;
    }
    if (!isValidName(name)) {
      setToast(invalidText);
      return;
    }
    const gen = ctl.gen;
    try {
      await call(name);
    } catch (e) {
      if (!check(gen)) return;
      console.error(`${failText}:`, e);
      setToast(failText);
      return;
    }
    if (!check(gen)) return;
    end();
    void list(ctl.path, false);
  }

  const commitCreate = () =>
    commitName(INVALID_FOLDER, "Failed to create folder", () => setCreateMode(false), (name) =>
      sftp_mkdir(tabId, joinRemote(ctl.path, name)),
    );

  const commitRename = (entry: SftpEntry) =>
    commitName(
      INVALID_NAME,
      "Rename failed",
      () => setRenamePath(null),
      (name) => sftp_rename(tabId, entry.path, joinRemote(parentOf(entry.path), name)),
      entry.name,
    );

  async function confirmDelete(items: SftpEntry[]) {
    const gen = ctl.gen;
    for (const entry of items) {
      try {
        await sftp_delete(tabId, entry.path);
      } catch (e) {
        if (!check(gen)) return;
        console.error("Delete failed:", e);
        setToast("Delete failed");
        setPendingDelete(null);
        return;
      }
      if (!check(gen)) return;
    }
    setPendingDelete(null);
    setSelection([]);
    void list(ctl.path, false);
    setFlash(`Deleted ${plural(items.length, "item", "items")}`);
  }

  async function paste() {
    const gen = ctl.gen;
    const clip = clipboard;
    if (!check(gen) || !clip) return;
    let failed = false;
    for (const path of clip.paths) {
      try {
        await (clip.mode === "copy" ? sftp_copy : sftp_move)(tabId, path, ctl.path);
      } catch (e) {
        if (!check(gen)) return;
        console.error("Paste failed:", e);
        setToast("Paste failed");
        failed = true;
      }
      if (!check(gen)) return;
    }
    if (clip.mode === "cut") setClipboard(null);
    // The relisting must not wipe the failure the user has not seen yet.
    void list(ctl.path, false, { keepToast: failed });
  }

  const selectedEntries = () =>
    selection.map((p) => entries.find((e) => e.path === p)).filter((e): e is SftpEntry => e !== undefined);

  function copyPath() {
    const path = ctl.path;
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(path))
      .then(
        () => setToast("Path copied!"),
        () => setToast("Copy failed"),
      );
  }

  function changeView(mode: ViewMode) {
    setViewMode(mode);
    storageSet(STORAGE_KEYS.sftpView, mode);
  }

  function commitTypedPath() {
    const path = normalizeTypedPath(pathText);
    setPathEditing(false);
    if (path !== null) void list(path, true);
  }

  // ---- selection and keys ----

  function selectOnly(path: string, scroll: boolean) {
    setSelection([path]);
    setAnchor(path);
    if (!scroll) return;
    const el = [...(listRef.current?.querySelectorAll("[data-path]") ?? [])].find(
      (node) => node.getAttribute("data-path") === path,
    );
    if (el) {
      el.scrollIntoView?.({ block: "nearest" });
    } else if (listRef.current) {
      // Not drawn yet: scroll its row into the window, which draws it.
      const index = shown.findIndex((e) => e.path === path);
      if (index >= 0) listRef.current.scrollTop = rowOffset + Math.floor(index / columns) * pitch;
    }
  }

  function clickEntry(e: ReactMouseEvent, entry: SftpEntry) {
    e.stopPropagation();
    if (e.ctrlKey || e.metaKey) {
      setSelection((s) => (s.includes(entry.path) ? s.filter((p) => p !== entry.path) : [...s, entry.path]));
      setAnchor(entry.path);
    } else if (e.shiftKey && anchor !== null) {
      const range = rangeBetween(shown, anchor, entry.path);
      if (range) setSelection(range);
    } else {
      selectOnly(entry.path, false);
    }
  }

  function entryMenu(e: ReactMouseEvent, entry: SftpEntry) {
    e.preventDefault();
    e.stopPropagation();
    if (!usable || renamePath === entry.path) return;
    if (!selectedSet.has(entry.path)) selectOnly(entry.path, false);
    setMenu({ x: e.clientX, y: e.clientY, entry });
  }

  function areaMenu(e: ReactMouseEvent) {
    e.preventDefault();
    if (usable) setMenu({ x: e.clientX, y: e.clientY, entry: null });
  }

  function onListKey(e: ReactKeyboardEvent) {
    if (typingTarget(e.target)) return;
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key;
    const focusedShown = shown.find((x) => x.path === focused) ?? null;
    if (key === "Escape") {
      setPendingDelete(null);
    } else if (mod && key.toLowerCase() === "c") {
      if (selection.length > 0) setClipboard({ paths: [...selection], mode: "copy" });
    } else if (mod && key.toLowerCase() === "x") {
      if (selection.length > 0) setClipboard({ paths: [...selection], mode: "cut" });
    } else if (mod && key.toLowerCase() === "v") {
      void paste();
    } else if (mod && key.toLowerCase() === "a") {
      setSelection(shown.map((x) => x.path));
    } else if (key === "ArrowDown" || key === "ArrowUp") {
      const target = arrowTarget(shown, focused, key === "ArrowDown");
      if (target) selectOnly(target.path, true);
    } else if (key === "Enter") {
      if (focusedShown) openEntry(focusedShown);
    } else if (key === "Delete" || key === "Backspace") {
      if (selection.length > 1) setPendingDelete(selectedEntries());
      else if (focusedShown) setPendingDelete([focusedShown]);
    } else if (key.length === 1 && !mod && !e.altKey) {
      const target = typeAheadTarget(shown, focused, key);
      if (target) selectOnly(target.path, true);
    } else {
      return;
    }
    e.preventDefault();
  }

  const actionsRef = useRef<EntryActions>(null!);
  actionsRef.current = {
    click: clickEntry,
    open: openEntry,
    menu: entryMenu,
    hover: (path) => setHovered(path),
    rename: startRename,
    download: (entry) => void download(entry),
    remove: (entry) => setPendingDelete([entry]),
  };
  const entryActions = useMemo<EntryActions>(
    () => ({
      click: (e, entry) => actionsRef.current.click(e, entry),
      open: (entry) => actionsRef.current.open(entry),
      menu: (e, entry) => actionsRef.current.menu(e, entry),
      hover: (path) => actionsRef.current.hover(path),
      rename: (entry) => actionsRef.current.rename(entry),
      download: (entry) => actionsRef.current.download(entry),
      remove: (entry) => actionsRef.current.remove(entry),
    }),
    [],
  );

  // ---- effects ----

  const latest = useRef({ open, reset, list, onProgress, onWindowDrop });
  latest.current = { open, reset, list, onProgress, onWindowDrop };

  useEffect(() => {
    let remembered = tabStatusNow(tabId);
    const unsubscribe = useTabStore.subscribe(() => {
      const status = tabStatusNow(tabId);
      if (status === remembered) return;
      remembered = status;
      latest.current.reset();
      if (status === "connected" && ctl.reopenWish) void latest.current.open();
    });
    const offDisconnected = onPageEvent("keldarion:sftp-disconnected", (d) => {
      if (d?.tabId === tabId) latest.current.reset();
    });
    const offCwd = onPageEvent("keldarion:terminal-cwd", (d) => {
      if (!d || d.tabId !== tabId || !d.path || d.path === ctl.path) return;
      void latest.current.list(d.path, true, { fromFollow: true });
    });
    return () => {
      unsubscribe();
      offDisconnected();
      offCwd();
      ctl.gen++;
      ctl.sessionId = null;
      ctl.ready = false;
      ctl.opening = false;
      for (const timer of ctl.timers) clearTimeout(timer);
      ctl.timers.clear();
    };
  }, [tabId, ctl]);

  // Progress events and window drops are heard while the open view is shown.
  useEffect(() => {
    if (!active) return;
    let stopped = false;
    const offs: Array<() => void> = [];
    const keep = (p: Promise<() => void>) =>
      p.then(
        (off) => (stopped ? off() : offs.push(off)),
        (e) => console.error("Listening failed:", e),
      );
    keep(listenTo(sftpUploadProgressEvent(tabId), (p) => latest.current.onProgress(p)));
    keep(listenTo(sftpDownloadProgressEvent(tabId), (p) => latest.current.onProgress(p)));
    keep(onFileDrop((paths) => latest.current.onWindowDrop(paths)));
    return () => {
      stopped = true;
      for (const off of offs) off();
    };
  }, [active, tabId]);

  // Ctrl/Cmd+F opens this panel's search only while its open view is on screen.
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== "f" || e.altKey) return;
      if (!isDisplayed(rootRef.current)) return;
      e.preventDefault();
      setSearchOpen(true);
      setSearchFocus((n) => n + 1);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [active]);

  useEffect(() => {
    if (searchFocus > 0) searchRef.current?.focus();
  }, [searchFocus]);

  useEffect(() => {
    if (toast === null) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  useEffect(() => {
    if (flash === null) return;
    const timer = setTimeout(() => setFlash(null), FLASH_MS);
    return () => clearTimeout(timer);
  }, [flash]);

  useEffect(() => {
    if (!menu) return;
    const closeMenu = () => setMenu(null);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setMenu(null);
    };
    document.addEventListener("click", closeMenu);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("click", closeMenu);
      document.removeEventListener("keydown", onKey);
    };
  }, [menu]);

  // ---- views ----

  if (!active) {
    return (
      <div className="sftp-panel sftp-panel--closed">
        <div className="sftp-closed-header">Files</div>
        <div className="sftp-closed-body">
          <FolderIcon size={32} />
          <p>Browse remote files</p>
          <button type="button" className="btn btn-primary" disabled={!tabConnected} onClick={() => void open()}>
            Connect SFTP
          </button>
        </div>
      </div>
    );
  }

  const nameField = (placeholder: string | undefined, onCommit: () => void, onCancel: () => void, confirmTitle: string) => (
    <span className="sftp-name-edit">
      <input
        className="sftp-name-input"
        autoFocus
        value={nameText}
        placeholder={placeholder}
        spellCheck={false}
        onFocus={placeholder ? undefined : (e) => e.currentTarget.select()}
        onChange={(e) => setNameText(e.target.value)}
        onClick={(e) => e.stopPropagation()}
        onDoubleClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            onCommit();
          } else if (e.key === "Escape") {
            e.preventDefault();
            onCancel();
          }
        }}
        onBlur={onCancel}
      />
      <button
        type="button"
        className="btn-icon"
        title={confirmTitle}
        onMouseDown={(e) => e.preventDefault()}
        onClick={(e) => {
          e.stopPropagation();
          onCommit();
        }}
      >
        ✓
      </button>
      <button
        type="button"
        className="btn-icon"
        title="Cancel (Esc)"
        onMouseDown={(e) => e.preventDefault()}
        onClick={(e) => {
          e.stopPropagation();
          onCancel();
        }}
      >
        ✕
      </button>
    </span>
  );

  const listView = (
    <div
      className="sftp-list"
      role="listbox"
      aria-multiselectable="true"
      aria-label="Remote files"
      style={{ paddingTop: rowWindow.padTop, paddingBottom: rowWindow.padBottom }}
    >
      {createMode && (
        <div className="sftp-entry sftp-entry--create">
          <span className="sftp-entry-icon">
            <FolderIcon size={16} />
          </span>
          <span className="sftp-entry-main">
            {nameField("New folder name", () => void commitCreate(), () => setCreateMode(false), "Create (Enter)")}
            <span className="sftp-entry-meta">Folder</span>
          </span>
        </div>
      )}
      {visible.map((entry) => {
        const selected = selectedSet.has(entry.path);
        return (
          <EntryRow
            key={entry.path}
            entry={entry}
            selected={selected}
            cut={cutSet.has(entry.path)}
            showButtons={usable && (selected || hovered === entry.path)}
            nameEditor={
              renamePath === entry.path
                ? nameField(undefined, () => void commitRename(entry), () => setRenamePath(null), "Rename (Enter)")
                : null
            }
            actions={entryActions}
          />
        );
      })}
    </div>
  );

  const gridView = (
    <div
      className="sftp-grid"
      role="listbox"
      aria-multiselectable="true"
      aria-label="Remote files"
      style={{
        gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
        paddingTop: rowWindow.padTop + 8,
        paddingBottom: rowWindow.padBottom + 8,
      }}
    >
      {visible.map((entry) => (
        <GridItem
          key={entry.path}
          entry={entry}
          selected={selectedSet.has(entry.path)}
          cut={cutSet.has(entry.path)}
          renaming={renamePath === entry.path}
          actions={entryActions}
        />
      ))}
    </div>
  );

  let body: ReactNode;
  if (loading) body = <div className="sftp-spinner" aria-label="Loading" />;
  else if (shown.length === 0 && !createMode)
    body =
      searchText.trim() !== "" ? (
        <div className="sftp-empty">
          <p>No files match your search</p>
          <p className="sftp-empty-hint">Try a different search term</p>
        </div>
      ) : (
        <div className="sftp-empty">
          <span className="sftp-empty-icon">📂</span>
          <p>This folder is empty</p>
          <p className="sftp-empty-hint">Drag files here or use the Upload button</p>
        </div>
      );
  else body = viewMode === "grid" ? gridView : listView;

  const crumbs = breadcrumbs(currentPath);
  const searchMatches = shown.length;

  const menuItem = (label: string, action: () => void, extra?: { hint?: string; danger?: boolean }) => (
    <button
      type="button"
      role="menuitem"
      className={extra?.danger ? "sftp-menu-item sftp-menu-item--danger" : "sftp-menu-item"}
      onClick={() => {
        setMenu(null);
        action();
      }}
    >
      <span>{label}</span>
      {extra?.hint && <span className="sftp-menu-hint">{extra.hint}</span>}
    </button>
  );

  return (
    <div className="sftp-panel" data-sftp-state={conn} ref={rootRef}>
      <div className="sftp-nav">
        <button
          type="button"
          className="btn-icon"
          title="Go back"
          disabled={!usable || history.length === 0}
          onClick={() => {
            const prev = ctl.history[ctl.history.length - 1];
            if (prev === undefined) return;
            setHistoryStack(ctl.history.slice(0, -1));
            void list(prev, false);
          }}
        >
          ←
        </button>
        <button
          type="button"
          className="btn-icon"
          title="Go to parent folder"
          disabled={!usable || currentPath === "/"}
          onClick={() => void list(upPath(ctl.path), true)}
        >
          ↑
        </button>
        <button type="button" className="btn-icon" title="Go to root" disabled={!usable} onClick={() => void list("/", true)}>
          /
        </button>
        <button type="button" className="btn-icon" title="Refresh" disabled={!usable} onClick={() => void list(ctl.path, false)}>
          <RefreshIcon size={13} />
        </button>
        {pathEditing ? (
          <input
            className="sftp-path-input"
            aria-label="Directory path"
            spellCheck={false}
            autoFocus
            value={pathText}
            onFocus={(e) => e.currentTarget.select()}
            onChange={(e) => setPathText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                commitTypedPath();
              } else if (e.key === "Escape") {
                e.preventDefault();
                setPathEditing(false);
              }
            }}
            onBlur={() => setPathEditing(false)}
          />
        ) : (
          <button
            type="button"
            className="sftp-path-bar"
            title={`${currentPath}\nClick to edit or paste a path`}
            disabled={!usable}
            onClick={() => {
              setPathText(currentPath);
              setPathEditing(true);
            }}
          >
            {lastSegment(currentPath)}
          </button>
        )}
        <button type="button" className="btn-icon" title="Close" onClick={close}>
          ×
        </button>
      </div>

      {conn !== "ready" && (
        <div className={`sftp-banner sftp-banner--${conn}`} role="status">
          <span>
            {conn === "opening"
              ? "Opening SFTP…"
              : conn === "error"
                ? `SFTP connection failed: ${openError}`
                : "SFTP disconnected. Your files and edits are preserved."}
          </span>
          {conn !== "opening" && (
            <button type="button" className="btn" disabled={!tabConnected} onClick={() => void open()}>
              Retry SFTP
            </button>
          )}
        </div>
      )}

      <div className="sftp-quick">
        {QUICK_PATHS.map((q) => (
          <button key={q.label} type="button" className="sftp-quick-btn" title={dirTooltip(q.target)} disabled={!usable}
            onClick={() => void list(q.target, true)}
          >
            {q.label}
          </button>
        ))}
      </div>

      <div className="sftp-breadcrumb">
        <button
          type="button"
          className="sftp-breadcrumb-item"
          title={dirTooltip("/")}
          disabled={!usable}
          onClick={() => void list("/", true)}
        >
          /
        </button>
        {crumbs.map((c, i) => (
          <span key={c.path} className="sftp-breadcrumb-part">
            <span className="sftp-breadcrumb-sep">/</span>
            <button
              type="button"
              className={i === crumbs.length - 1 ? "sftp-breadcrumb-item sftp-breadcrumb-item--active" : "sftp-breadcrumb-item"}
              title={dirTooltip(c.path)}
              disabled={!usable}
              onClick={() => void list(c.path, true)}
            >
              {c.name}
            </button>
          </span>
        ))}
        <button type="button" className="btn-icon" title="Copy path to clipboard" disabled={!usable} onClick={copyPath}>
          <CopyIcon size={13} />
        </button>
      </div>

      <div className="sftp-toolbar">
        <div className="sftp-toolbar-buttons">
          <button
            type="button"
            className="btn sftp-tool-btn"
            title="Upload file"
            disabled={!usable || uploading}
            onClick={() => void uploadFromPicker()}
          >
            <UploadIcon size={13} />
            <span className="sftp-tool-label">Upload</span>
          </button>
          <button type="button" className="btn sftp-tool-btn" title="New folder" disabled={!usable} onClick={startCreate}>
            <PlusIcon size={13} />
            <span className="sftp-tool-label">New Folder</span>
          </button>
          {VIEW_MODES.map(({ mode, label }) => (
            <button
              key={mode}
              type="button"
              className={`btn-icon${viewMode === mode ? " sftp-view--on" : ""}`}
              title={`${label} view`}
              aria-pressed={viewMode === mode}
              disabled={!usable}
              onClick={() => changeView(mode)}
            >
              {label}
            </button>
          ))}
        </div>
        {rows.size > 0 && <TransferStrip rows={rows} onCancel={cancelTransfer} />}
        <span className="sftp-counts">{countsText(entries, loading)}</span>
      </div>

      {searchOpen && (
        <div className="sftp-search">
          <SearchIcon size={12} />
          <input
            ref={searchRef}
            className="sftp-search-input"
            placeholder="Search files..."
            value={searchText}
            spellCheck={false}
            onChange={(e) => setSearchText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                setSearchOpen(false);
                setSearchText("");
              }
            }}
          />
          {searchText !== "" && <span className="sftp-search-count">{plural(searchMatches, "match", "matches")}</span>}
          <button type="button" className="btn-icon" aria-label="Close search" onClick={() => {
            setSearchOpen(false);
            setSearchText("");
          }}
          >
            ✕
          </button>
        </div>
      )}

      {pendingDelete && (
        <div className="sftp-confirm" role="alert">
          <span>
            Delete{" "}
            {pendingDelete.length === 1 ? (
              <strong>"{pendingDelete[0].name}"</strong>
            ) : (
              <strong>{pendingDelete.length} items</strong>
            )}
            ?
          </span>
          <button type="button" className="btn btn-danger" onClick={() => void confirmDelete(pendingDelete)}>
            Delete
          </button>
          <button type="button" className="btn" onClick={() => setPendingDelete(null)}>
            Cancel
          </button>
        </div>
      )}

      {toast !== null && <MessageBar className="sftp-toast" role="status" text={toast} onDismiss={() => setToast(null)} />}
      {flash !== null && <div className="sftp-flash">{flash}</div>}

      <div
        ref={listRef}
        className={dropActive ? "sftp-list-area sftp-drop-active" : "sftp-list-area"}
        tabIndex={0}
        onKeyDown={onListKey}
        onClick={() => setSelection([])}
        onContextMenu={areaMenu}
        onDragOver={onPageDragOver}
        onDragLeave={() => setDropActive(false)}
        onDrop={onPageDrop}
      >
        {body}
        {dropActive && <div className="sftp-drop-overlay">Drop files to upload</div>}
      </div>

      {(selection.length > 0 || clipboard) && (
        <div className="sftp-status">
          {selection.length > 0 && <span>{plural(selection.length, "item selected", "items selected")}</span>}
          {selection.length > 1 && (
            <button type="button" className="btn btn-danger" disabled={!usable} onClick={() => setPendingDelete(selectedEntries())}>
              Delete
            </button>
          )}
          {clipboard && (
            <span className="sftp-clip-badge">
              {clipboard.paths.length} {clipboard.mode === "copy" ? "copied" : "cut"}
            </span>
          )}
        </div>
      )}

      {menu && usable && (
        <div className="sftp-menu" role="menu" style={{ left: menu.x, top: menu.y }} onClick={(e) => e.stopPropagation()}>
          {menu.entry ? (
            <>
              {isEditable(menu.entry) && menuItem("Edit", () => openEntry(menu.entry!))}
              {menuItem("Download", () => void download(menu.entry!))}
              {menuItem("Rename", () => startRename(menu.entry!))}
              <div className="sftp-menu-sep" />
              {selection.length > 0 && menuItem("Copy", () => setClipboard({ paths: [...selection], mode: "copy" }), { hint: menuShortcut("C") })}
              {selection.length > 0 && menuItem("Cut", () => setClipboard({ paths: [...selection], mode: "cut" }), { hint: menuShortcut("X") })}
              {clipboard && menuItem("Paste", () => void paste(), { hint: menuShortcut("V") })}
              <div className="sftp-menu-sep" />
              {menuItem("Delete", () => setPendingDelete([menu.entry!]), { danger: true })}
            </>
          ) : (
            <>
              {clipboard && menuItem("Paste", () => void paste(), { hint: menuShortcut("V") })}
              {clipboard && <div className="sftp-menu-sep" />}
              {menuItem("New Folder", startCreate)}
              {menuItem("Upload File", () => void uploadFromPicker())}
            </>
          )}
        </div>
      )}

      {editingFile !== null && (
        <FileEditorDialog tabId={tabId} filePath={editingFile} connected={usable} onClose={() => setEditingFile(null)} />
      )}
    </div>
  );
}
