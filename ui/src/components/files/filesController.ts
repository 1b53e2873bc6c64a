// One tab's file browser outside React: the SFTP connection, the listing and its history, the
// selection, the clipboard, the typed names and the transfers. Views read its snapshot through
// useSyncExternalStore and call its methods; it touches the page only through FilesViewHooks.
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
import { STORAGE_KEYS, storageGet, storageSet } from "../../lib/storageKeys";
import type { SftpEntry, TransferProgress } from "../../lib/types";
import { onFileDrop, openDialog, saveDialog } from "../../platform";
import { useSettingsStore } from "../../stores/settingsStore";
import { useTabStore } from "../../stores/tabStore";
import {
  arrowTarget,
  isNotFoundError,
  isValidName,
  joinRemote,
  lastSegment,
  listFailureText,
  localBaseName,
  parentOf,
  rangeBetween,
  shownEntries,
  typeAheadTarget,
} from "./browserModel";
import { acceptsWindowDrop } from "./dropGuard";
import { isEditable } from "./editorRules";
import {
  applyProgress,
  ERROR_TEXT_MS,
  interruptRows,
  removalDelay,
  unexplainedFailedDownload,
  uploadRunning,
  type TransferRow,
  type TransferRows,
} from "./transfers";

export type SftpState = "closed" | "opening" | "ready" | "error" | "disconnected";
export type ViewMode = "list" | "grid";
export type Clipboard = { paths: string[]; mode: "copy" | "cut" };
export type Menu = { x: number; y: number; entry: SftpEntry | null };

export interface FilesSnapshot {
  /** The open view is shown (after Connect SFTP, until Close). */
  active: boolean;
  conn: SftpState;
  openError: string;
  currentPath: string;
  /** Folders Back returns to, the latest last. */
  history: string[];
  entries: SftpEntry[];
  /** The entries the search lets through, in the order drawn. */
  shown: SftpEntry[];
  loading: boolean;
  /** In the order of selection: the last one has the focus. */
  selection: string[];
  anchor: string | null;
  clipboard: Clipboard | null;
  viewMode: ViewMode;
  searchOpen: boolean;
  searchText: string;
  toast: string | null;
  flash: string | null;
  pendingDelete: SftpEntry[] | null;
  renamePath: string | null;
  createMode: boolean;
  /** The text of the new-folder or rename field. */
  nameText: string;
  menu: Menu | null;
  editingFile: string | null;
  rows: TransferRows;
  dropActive: boolean;
}

/** What the controller asks of the view that draws it. */
export interface FilesViewHooks {
  /** A listing of another folder arrives: start it at the top. */
  scrollToTop(): void;
  /** Bring an entry chosen by the keyboard into view. */
  reveal(path: string): void;
}

/** The keys the list reacts to, read from a keyboard event. */
export interface ListKey {
  key: string;
  mod: boolean;
  alt: boolean;
}

const INVALID_FOLDER = "Invalid folder name: must not contain /, \\, .., or be empty";
const INVALID_NAME = "Invalid name: must not contain /, \\, .., or be empty";
const FELL_BACK = "Previous directory no longer exists. Showing /.";

type Timer = ReturnType<typeof setTimeout>;
type MessageKind = "toast" | "flash";
// How long a message (toast) and a confirmation (flash) stay.
const MESSAGE_MS: Record<MessageKind, number> = { toast: 4000, flash: 2000 };

const tabStatusNow = (tabId: string) => useTabStore.getState().tabs.find((t) => t.id === tabId)?.status;
const isCancel = (e: unknown) => errorText(e).includes("cancelled");
export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

function readViewMode(): ViewMode {
  return storageGet(STORAGE_KEYS.sftpView) === "grid" ? "grid" : "list";
}

export class FilesController {
  private state: FilesSnapshot;
  private readonly listeners = new Set<() => void>();
  // Bumped by every open, reset and detach: work started under an older one drops its result.
  private gen = 0;
  private ready = false;
  private opening = false;
  // The user wants the browser open: a reconnected tab opens it again.
  private reopenWish = false;
  private sessionId: string | null = null;
  private listSeq = 0;
  private readonly skippedShown = new Map<string, number>();
  private readonly timers = new Set<Timer>();
  private readonly messageTimers: Record<MessageKind, Timer | null> = { toast: null, flash: null };
  private attached = false;
  private stopListening: (() => void) | null = null;
  private view: FilesViewHooks | null = null;

  /** `preloadEditor` loads the file editor's code ahead of its first use. */
  constructor(
    private readonly tabId: string,
    private readonly preloadEditor: () => Promise<unknown> = () => Promise.resolve(),
  ) {
    this.state = {
      active: false,
      conn: "closed",
      openError: "",
      currentPath: "/",
      history: [],
      entries: [],
      shown: [],
      loading: false,
      selection: [],
      anchor: null,
      clipboard: null,
      viewMode: readViewMode(),
      searchOpen: false,
      searchText: "",
      toast: null,
      flash: null,
      pendingDelete: null,
      renamePath: null,
      createMode: false,
      nameText: "",
      menu: null,
      editingFile: null,
      rows: new Map(),
      dropActive: false,
    };
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getSnapshot = (): FilesSnapshot => this.state;

  private set(patch: Partial<FilesSnapshot>) {
    const next = { ...this.state, ...patch };
    if (patch.entries !== undefined || patch.searchText !== undefined) {
      next.shown = shownEntries(next.entries, next.searchText);
    }
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  /** Lets a view take the controller's requests to the page until the returned function is called. */
  bindView(view: FilesViewHooks): () => void {
    this.view = view;
    return () => {
      if (this.view === view) this.view = null;
    };
  }

  /**
   * Hears the tab's status and the page events while a view shows the controller; the returned
   * function stops that and drops whatever is under way.
   */
  attach(): () => void {
    const tabId = this.tabId;
    let remembered = tabStatusNow(tabId);
    const unsubscribe = useTabStore.subscribe(() => {
      const status = tabStatusNow(tabId);
      if (status === remembered) return;
      remembered = status;
      this.reset();
      if (status === "connected" && this.reopenWish) void this.open();
    });
    const offDisconnected = onPageEvent("keldarion:sftp-disconnected", (d) => {
      if (d?.tabId === tabId) this.reset();
    });
    const offCwd = onPageEvent("keldarion:terminal-cwd", (d) => {
      if (!d || d.tabId !== tabId || !d.path || d.path === this.state.currentPath) return;
      void this.list(d.path, true, { fromFollow: true });
    });
    this.attached = true;
    this.syncListeners();
    this.startMessageTimer("toast");
    this.startMessageTimer("flash");
    return () => {
      unsubscribe();
      offDisconnected();
      offCwd();
      this.attached = false;
      this.gen++;
      this.sessionId = null;
      this.ready = false;
      this.opening = false;
      for (const timer of this.timers) clearTimeout(timer);
      this.timers.clear();
      this.stopMessageTimer("toast");
      this.stopMessageTimer("flash");
      this.syncListeners();
    };
  }

  /** Progress events and window drops are heard while the open view is shown. */
  private syncListeners() {
    const wanted = this.attached && this.state.active;
    if (wanted && !this.stopListening) {
      let stopped = false;
      const offs: Array<() => void> = [];
      const keep = (p: Promise<() => void>) =>
        p.then(
          (off) => (stopped ? off() : offs.push(off)),
          (e) => console.error("Listening failed:", e),
        );
      keep(listenTo(sftpUploadProgressEvent(this.tabId), (p) => this.onProgress(p)));
      keep(listenTo(sftpDownloadProgressEvent(this.tabId), (p) => this.onProgress(p)));
      keep(onFileDrop((paths) => this.onWindowDrop(paths)));
      this.stopListening = () => {
        stopped = true;
        for (const off of offs) off();
      };
    } else if (!wanted && this.stopListening) {
      this.stopListening();
      this.stopListening = null;
    }
  }

  private check(gen: number): boolean {
    return gen === this.gen && this.ready && tabStatusNow(this.tabId) === "connected";
  }

  /** The browser can be worked with now: open and its tab connected. */
  usable(): boolean {
    return this.state.conn === "ready" && tabStatusNow(this.tabId) === "connected";
  }

  private later(fn: () => void, ms: number) {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      fn();
    }, ms);
    this.timers.add(timer);
  }

  // ---- messages ----

  private setToast(text: string | null) {
    this.setMessage("toast", text);
  }

  private setFlash(text: string | null) {
    this.setMessage("flash", text);
  }

  /** Shows a message for a while; the same text again keeps its running time. */
  private setMessage(kind: MessageKind, text: string | null) {
    if (text === this.state[kind]) return;
    this.set({ [kind]: text });
    this.startMessageTimer(kind);
  }

  private startMessageTimer(kind: MessageKind) {
    this.stopMessageTimer(kind);
    if (this.state[kind] === null) return;
    this.messageTimers[kind] = setTimeout(() => {
      this.messageTimers[kind] = null;
      this.set({ [kind]: null });
    }, MESSAGE_MS[kind]);
  }

  private stopMessageTimer(kind: MessageKind) {
    const timer = this.messageTimers[kind];
    if (timer !== null) clearTimeout(timer);
    this.messageTimers[kind] = null;
  }

  dismissToast() {
    this.setToast(null);
  }

  // ---- listing and connection ----

  async list(path: string, push = true, opts: { recover?: boolean; fromFollow?: boolean; keepToast?: boolean } = {}) {
    const gen = this.gen;
    if (!this.check(gen)) return;
    const seq = ++this.listSeq;
    const current = () => this.check(gen) && seq === this.listSeq;
    this.set({ loading: true });
    let target = path;
    let fellBack = false;
    let result: SftpEntry[] | null = null;
    let failure: unknown = null;
    let failedPath = path;
    try {
      result = await sftp_list_dir(this.tabId, path);
    } catch (e) {
      if (!current()) return;
      failure = e;
      if (opts.recover && path !== "/" && isNotFoundError(errorText(e))) {
        try {
          result = await sftp_list_dir(this.tabId, "/");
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
      if (fellBack) this.setToast(FELL_BACK);
      else if (!opts.keepToast) this.setToast(null);
      const from = this.state.currentPath;
      const history = push && target !== from ? [...this.state.history, from] : this.state.history;
      if (
        !opts.fromFollow &&
        target !== from &&
        useSettingsStore.getState().settings.follow_terminal_from_sftp &&
        !hasControlCharacters(target)
      ) {
        dispatchPageEvent("keldarion:sftp-navigate", { tabId: this.tabId, path: target });
      }
      if (target !== from) this.view?.scrollToTop();
      this.set({ entries: result, history, currentPath: target, selection: [], loading: false });
    } else {
      console.error("Listing failed:", failure);
      this.setToast(listFailureText(failedPath, errorText(failure)));
      this.set({ loading: false });
    }
  }

  /** Lists a folder the user chose, remembering the one left for Back. */
  goTo(path: string) {
    void this.list(path, true);
  }

  refresh() {
    void this.list(this.state.currentPath, false);
  }

  goBack() {
    const { history } = this.state;
    const prev = history[history.length - 1];
    if (prev === undefined) return;
    this.set({ history: history.slice(0, -1) });
    void this.list(prev, false);
  }

  async open() {
    if (this.opening || tabStatusNow(this.tabId) !== "connected") return;
    this.reopenWish = true;
    this.opening = true;
    this.sessionId = null;
    this.ready = false;
    const gen = ++this.gen;
    this.set({ active: true, conn: "opening", openError: "" });
    this.syncListeners();
    try {
      const sessionId = await sftp_open(this.tabId);
      if (gen !== this.gen) return;
      this.sessionId = sessionId;
      this.ready = true;
      this.set({ conn: "ready" });
      // The browser is in use: load the editor while the user looks around, not at the first click.
      this.later(() => void this.preloadEditor().catch((e) => console.error("Loading the editor failed:", e)), 1000);
      void this.list(this.state.currentPath, false, { recover: true, fromFollow: true });
    } catch (e) {
      if (gen !== this.gen) return;
      console.error("SFTP open failed:", e);
      this.set({ conn: "error", openError: errorText(e) });
    } finally {
      if (gen === this.gen) this.opening = false;
    }
  }

  private reset() {
    this.gen++;
    this.sessionId = null;
    this.ready = false;
    this.opening = false;
    this.set({
      loading: false,
      menu: null,
      pendingDelete: null,
      dropActive: false,
      rows: interruptRows(this.state.rows),
      ...(this.reopenWish ? { conn: "disconnected" as const } : {}),
    });
  }

  close() {
    this.reopenWish = false;
    this.reset();
    this.set({ active: false, conn: "closed" });
    this.syncListeners();
  }

  // ---- transfers ----

  private updateRows(change: (rows: TransferRows) => TransferRows) {
    this.set({ rows: change(this.state.rows) });
  }

  private onProgress(p: TransferProgress) {
    if (!this.check(this.gen) || !this.sessionId || p.session_id !== this.sessionId) return;
    const now = Date.now();
    // Every event repeats the whole list: a dismissed toast comes back only when it grows.
    const skipped = p.skipped_paths ?? [];
    if (skipped.length > (this.skippedShown.get(p.transfer_id) ?? 0)) {
      this.skippedShown.set(p.transfer_id, skipped.length);
      this.setToast(`Skipped unsupported entries: ${skipped.join(", ")}`);
    }
    if (p.status !== "progress") this.skippedShown.delete(p.transfer_id);
    this.updateRows((r) => applyProgress(r, p, now));
    if (p.status !== "progress") {
      // A row that came to show the back end's reason meanwhile goes on its own later timer.
      const unchanged = (row: TransferRow) => row.status === p.status && row.errorText === undefined;
      this.removeRowLater(p.transfer_id, unchanged, removalDelay(p.status));
    }
  }

  private removeRowLater(transferId: string, still: (row: TransferRow) => boolean, ms: number) {
    this.later(() => {
      this.updateRows((r) => {
        const row = r.get(transferId);
        if (!row || !still(row)) return r;
        const next = new Map(r);
        next.delete(transferId);
        return next;
      });
    }, ms);
  }

  private showDownloadError(fileName: string, text: string) {
    const row = unexplainedFailedDownload(this.state.rows, fileName);
    if (!row) return;
    this.updateRows((r) => new Map(r).set(row.transferId, { ...row, errorText: text }));
    this.removeRowLater(row.transferId, (r) => r.status === "error", ERROR_TEXT_MS);
  }

  /** Uploads one after the other into the current folder; a cancel stops the rest. */
  private async uploadAll(paths: Array<string | null>, gen: number) {
    for (const local of paths) {
      if (!local) continue;
      try {
        await sftp_upload(this.tabId, local, joinRemote(this.state.currentPath, localBaseName(local)));
      } catch (e) {
        if (!this.check(gen)) return;
        console.error("Upload failed:", e);
        if (isCancel(e)) break;
        this.setToast("Upload failed");
        return;
      }
      if (!this.check(gen)) return;
    }
    void this.list(this.state.currentPath, false);
  }

  async uploadFromPicker() {
    const gen = this.gen;
    if (!this.check(gen) || uploadRunning(this.state.rows)) return;
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({ multiple: false, directory: false });
    } catch (e) {
      console.error("Upload dialog failed:", e);
      if (this.check(gen)) this.setToast("Upload failed");
      return;
    }
    const local = Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
    if (!this.check(gen) || !local) return;
    try {
      await sftp_upload(this.tabId, local, joinRemote(this.state.currentPath, localBaseName(local)));
      if (this.check(gen)) void this.list(this.state.currentPath, false);
    } catch (e) {
      console.error("Upload failed:", e);
      if (this.check(gen) && !isCancel(e)) this.setToast("Upload failed");
    }
  }

  async download(entry: SftpEntry) {
    const gen = this.gen;
    if (!this.check(gen)) return;
    let local: string | null;
    try {
      local = await saveDialog({ defaultPath: entry.is_dir ? `${entry.name}.zip` : entry.name });
    } catch (e) {
      console.error("Download dialog failed:", e);
      if (this.check(gen)) this.setToast("Download failed");
      return;
    }
    if (!this.check(gen) || !local) return;
    try {
      await sftp_download(this.tabId, entry.path, local);
    } catch (e) {
      console.error("Download failed:", e);
      if (this.check(gen) && !isCancel(e)) {
        this.setToast("Download failed");
        this.showDownloadError(lastSegment(entry.path), errorText(e));
      }
    }
  }

  cancelTransfer(transferId: string) {
    sftp_cancel_transfer(transferId).catch((e) => console.error("Cancel failed:", e));
  }

  private onWindowDrop(paths: string[]) {
    const gen = this.gen;
    const state = {
      usable: this.check(gen),
      activeTab: useTabStore.getState().activeTabId === this.tabId,
      uploading: uploadRunning(this.state.rows),
    };
    if (acceptsWindowDrop(state)) void this.uploadAll(paths, gen);
  }

  /** Files dragged over the list from the page. */
  dragOver() {
    if (this.check(this.gen)) this.set({ dropActive: true });
  }

  dragLeave() {
    this.set({ dropActive: false });
  }

  /** Whether a drop on the list is the browser's to take; the view then takes it. */
  takesPageDrop(): boolean {
    return this.check(this.gen);
  }

  /** Uploads files dropped from the page; `takesPageDrop` said yes just before. */
  pageDrop(paths: Array<string | null>) {
    const gen = this.gen;
    this.set({ dropActive: false });
    if (uploadRunning(this.state.rows)) return;
    void this.uploadAll(paths, gen);
  }

  // ---- entry operations ----

  openEntry(entry: SftpEntry) {
    if (!this.check(this.gen)) return;
    if (entry.is_dir) {
      this.set({ selection: [] });
      void this.list(entry.path, true);
    } else if (isEditable(entry)) {
      this.set({ editingFile: entry.path });
    } else {
      void this.download(entry);
    }
  }

  closeEditor() {
    this.set({ editingFile: null });
  }

  startCreate() {
    this.set({ renamePath: null, createMode: true, nameText: "" });
  }

  endCreate() {
    this.set({ createMode: false });
  }

  startRename(entry: SftpEntry) {
    this.set({ createMode: false, renamePath: entry.path, nameText: entry.name });
  }

  endRename() {
    this.set({ renamePath: null });
  }

  setNameText(text: string) {
    this.set({ nameText: text });
  }

  /** Checks the typed name and runs the call; success ends the mode and relists, failure keeps the field. */
  private async commitName(
    invalidText: string,
    failText: string,
    end: () => void,
    call: (name: string) => Promise<unknown>,
    unchanged?: string,
  ) {
    const name = this.state.nameText.trim();
    if (name === "" || name === unchanged) {
      end();
      return;
    }
    if (!isValidName(name)) {
      this.setToast(invalidText);
      return;
    }
    const gen = this.gen;
    try {
      await call(name);
    } catch (e) {
      if (!this.check(gen)) return;
      console.error(`${failText}:`, e);
      this.setToast(failText);
      return;
    }
    if (!this.check(gen)) return;
    end();
    void this.list(this.state.currentPath, false);
  }

  commitCreate() {
    return this.commitName(
      INVALID_FOLDER,
      "Failed to create folder",
      () => this.endCreate(),
      (name) => sftp_mkdir(this.tabId, joinRemote(this.state.currentPath, name)),
    );
  }

  commitRename(entry: SftpEntry) {
    return this.commitName(
      INVALID_NAME,
      "Rename failed",
      () => this.endRename(),
      (name) => sftp_rename(this.tabId, entry.path, joinRemote(parentOf(entry.path), name)),
      entry.name,
    );
  }

  askDelete(items: SftpEntry[] | null) {
    this.set({ pendingDelete: items });
  }

  /** Asks to delete the selected entries. */
  askDeleteSelection() {
    this.askDelete(this.selectedEntries());
  }

  async confirmDelete(items: SftpEntry[]) {
    const gen = this.gen;
    for (const entry of items) {
      try {
        await sftp_delete(this.tabId, entry.path);
      } catch (e) {
        if (!this.check(gen)) return;
        console.error("Delete failed:", e);
        this.setToast("Delete failed");
        this.set({ pendingDelete: null });
        return;
      }
      if (!this.check(gen)) return;
    }
    this.set({ pendingDelete: null, selection: [] });
    void this.list(this.state.currentPath, false);
    this.setFlash(`Deleted ${plural(items.length, "item", "items")}`);
  }

  // ---- clipboard ----

  /** Puts the selection on the clipboard to copy or to move. */
  clip(mode: Clipboard["mode"]) {
    const { selection } = this.state;
    if (selection.length > 0) this.set({ clipboard: { paths: [...selection], mode } });
  }

  async paste() {
    const gen = this.gen;
    const clip = this.state.clipboard;
    if (!this.check(gen) || !clip) return;
    let failed = false;
    for (const path of clip.paths) {
      try {
        await (clip.mode === "copy" ? sftp_copy : sftp_move)(this.tabId, path, this.state.currentPath);
      } catch (e) {
        if (!this.check(gen)) return;
        console.error("Paste failed:", e);
        this.setToast("Paste failed");
        failed = true;
      }
      if (!this.check(gen)) return;
    }
    if (clip.mode === "cut") this.set({ clipboard: null });
    // The relisting must not wipe the failure the user has not seen yet.
    void this.list(this.state.currentPath, false, { keepToast: failed });
  }

  copyPath() {
    const path = this.state.currentPath;
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(path))
      .then(
        () => this.setToast("Path copied!"),
        () => this.setToast("Copy failed"),
      );
  }

  // ---- view settings, search and menu ----

  changeView(mode: ViewMode) {
    this.set({ viewMode: mode });
    storageSet(STORAGE_KEYS.sftpView, mode);
  }

  openSearch() {
    this.set({ searchOpen: true });
  }

  closeSearch() {
    this.set({ searchOpen: false, searchText: "" });
  }

  setSearchText(text: string) {
    this.set({ searchText: text });
  }

  entryMenu(entry: SftpEntry, x: number, y: number) {
    if (!this.usable() || this.state.renamePath === entry.path) return;
    if (!this.state.selection.includes(entry.path)) this.selectOnly(entry.path, false);
    this.set({ menu: { x, y, entry } });
  }

  areaMenu(x: number, y: number) {
    if (this.usable()) this.set({ menu: { x, y, entry: null } });
  }

  closeMenu() {
    this.set({ menu: null });
  }

  // ---- selection and keys ----

  private selectedEntries(): SftpEntry[] {
    const { selection, entries } = this.state;
    return selection.map((p) => entries.find((e) => e.path === p)).filter((e): e is SftpEntry => e !== undefined);
  }

  private focused(): string | null {
    const { selection } = this.state;
    return selection.length > 0 ? selection[selection.length - 1] : null;
  }

  private selectOnly(path: string, reveal: boolean) {
    this.set({ selection: [path], anchor: path });
    if (reveal) this.view?.reveal(path);
  }

  clearSelection() {
    this.set({ selection: [] });
  }

  /** A click on an entry: Ctrl/Cmd toggles it, Shift takes the range from the anchor. */
  click(entry: SftpEntry, keys: { toggle: boolean; range: boolean }) {
    const { selection, anchor, shown } = this.state;
    if (keys.toggle) {
      const next = selection.includes(entry.path)
        ? selection.filter((p) => p !== entry.path)
        : [...selection, entry.path];
      this.set({ selection: next, anchor: entry.path });
    } else if (keys.range && anchor !== null) {
      const range = rangeBetween(shown, anchor, entry.path);
      if (range) this.set({ selection: range });
    } else {
      this.selectOnly(entry.path, false);
    }
  }

  /** A key pressed on the list; true when it was used. */
  listKey({ key, mod, alt }: ListKey): boolean {
    const { shown, selection, pendingDelete } = this.state;
    // While the delete question shows, it has the keys: Enter answers yes, Escape no, and
    // nothing else acts on the list (Enter would open the file behind it).
    if (pendingDelete) {
      if (key === "Enter") {
        // Answered once: a held Enter does not delete again.
        this.askDelete(null);
        void this.confirmDelete(pendingDelete);
      } else if (key === "Escape") this.askDelete(null);
      else return false;
      return true;
    }
    const focused = this.focused();
    const focusedShown = shown.find((x) => x.path === focused) ?? null;
    if (key === "Escape") {
      this.askDelete(null);
    } else if (mod && key.toLowerCase() === "c") {
      this.clip("copy");
    } else if (mod && key.toLowerCase() === "x") {
      this.clip("cut");
    } else if (mod && key.toLowerCase() === "v") {
      void this.paste();
    } else if (mod && key.toLowerCase() === "a") {
      this.set({ selection: shown.map((x) => x.path) });
    } else if (key === "ArrowDown" || key === "ArrowUp") {
      const target = arrowTarget(shown, focused, key === "ArrowDown");
      if (target) this.selectOnly(target.path, true);
    } else if (key === "Enter") {
      if (focusedShown) this.openEntry(focusedShown);
    } else if (key === "Delete" || key === "Backspace") {
      if (selection.length > 1) this.askDeleteSelection();
      else if (focusedShown) this.askDelete([focusedShown]);
    } else if (key.length === 1 && !mod && !alt) {
      const target = typeAheadTarget(shown, focused, key);
      if (target) this.selectOnly(target.path, true);
    } else {
      return false;
    }
    return true;
  }
}
