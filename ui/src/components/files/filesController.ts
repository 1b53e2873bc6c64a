// One tab's file browser outside React. The parts hold its concerns (the SFTP connection, the
// listing, the transfers, the clipboard and the typed names) and share one store, whose
// snapshot the views read through useSyncExternalStore; this controller makes them, hears the
// page while a view shows it, and keeps what ties them together (opening an entry, the menu,
// the search, the view mode and the list's keys).
import { onPageEvent } from "../../lib/events";
import { STORAGE_KEYS, storageSet } from "../../lib/storageKeys";
import type { SftpEntry } from "../../lib/types";
import { useTabStore } from "../../stores/tabStore";
import { arrowTarget, typeAheadTarget } from "./browserModel";
import { isEditable } from "./editorRules";
import { FilesClipboard } from "./filesClipboard";
import { FilesConnection, tabStatusNow } from "./filesConnection";
import { FilesListing, type FilesViewHooks } from "./filesListing";
import { FilesNames } from "./filesNames";
import { FilesPart } from "./filesPart";
import { FilesReplace } from "./filesReplace";
import { FilesStore, type ViewMode } from "./filesStore";
import { FilesTransfers } from "./filesTransfers";

export type { FilesViewHooks } from "./filesListing";
export {
  plural,
  type Clipboard,
  type FilesSnapshot,
  type Menu,
  type ReplaceQuestion,
  type SftpState,
  type ViewMode,
} from "./filesStore";

/** The keys the list reacts to, read from a keyboard event. */
export interface ListKey {
  key: string;
  mod: boolean;
  alt: boolean;
}

export class FilesController extends FilesPart {
  readonly subscribe: FilesStore["subscribe"];
  readonly getSnapshot: FilesStore["getSnapshot"];
  readonly listing: FilesListing;
  readonly replace: FilesReplace;
  readonly transfers: FilesTransfers;
  readonly clipboard: FilesClipboard;
  readonly names: FilesNames;
  private attached = false;

  /** `preloadEditor` loads the file editor's code ahead of its first use. */
  constructor(
    tabId: string,
    private readonly preloadEditor: () => Promise<unknown> = () => Promise.resolve(),
  ) {
    const store = new FilesStore();
    super(tabId, store, new FilesConnection(tabId, store));
    this.subscribe = store.subscribe;
    this.getSnapshot = store.getSnapshot;
    this.listing = new FilesListing(tabId, store, this.conn);
    this.replace = new FilesReplace(tabId, store, this.conn);
    this.transfers = new FilesTransfers(tabId, store, this.conn, this.listing, this.replace);
    this.clipboard = new FilesClipboard(tabId, store, this.conn, this.listing, this.replace);
    this.names = new FilesNames(tabId, store, this.conn, this.listing);
    this.conn.setHooks({
      opened: () => {
        // The browser is in use: load the editor while the user looks around, not at the first click.
        this.later(() => void this.preloadEditor().catch((e) => console.error("Loading the editor failed:", e)), 1000);
        void this.listing.list(this.state.currentPath, false, { recover: true, fromFollow: true });
      },
      resetting: () => this.replace.answer("cancel", false),
      activeChanged: () => this.syncListeners(),
    });
  }

  /** Lets a view take the controller's requests to the page until the returned function is called. */
  bindView(view: FilesViewHooks): () => void {
    return this.listing.bindView(view);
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
      this.conn.reset();
      if (status === "connected" && this.conn.reopens) void this.conn.open();
    });
    const offDisconnected = onPageEvent("keldarion:sftp-disconnected", (d) => {
      if (d?.tabId === tabId) this.conn.reset();
    });
    const offCwd = onPageEvent("keldarion:terminal-cwd", (d) => {
      if (!d || d.tabId !== tabId || !d.path || d.path === this.state.currentPath) return;
      void this.listing.list(d.path, true, { fromFollow: true });
    });
    this.attached = true;
    this.syncListeners();
    this.store.resumeMessages();
    return () => {
      unsubscribe();
      offDisconnected();
      offCwd();
      this.attached = false;
      this.conn.detach();
      this.store.stopTimers();
      this.replace.answer("cancel", false);
      this.syncListeners();
    };
  }

  /** Progress events and window drops are heard while the open view is shown. */
  private syncListeners() {
    this.transfers.syncListeners(this.attached);
  }

  open() {
    return this.conn.open();
  }

  close() {
    this.conn.close();
  }

  /** Lists a folder the user chose, remembering the one left for Back. */
  goTo(path: string) {
    this.listing.goTo(path);
  }

  dismissToast() {
    this.setToast(null);
  }

  dismissDropNote() {
    this.store.setDropNote(null);
  }

  openEntry(entry: SftpEntry) {
    if (!this.check(this.gen)) return;
    if (entry.is_dir) {
      this.set({ selection: [] });
      void this.listing.list(entry.path, true);
    } else if (isEditable(entry)) {
      this.set({ editingFile: entry.path });
    } else {
      void this.transfers.download(entry);
    }
  }

  closeEditor() {
    this.set({ editingFile: null });
  }

  /** A file the editor saved: its row shows the new size and time without a new listing. */
  entrySaved(entry: SftpEntry) {
    const i = this.state.entries.findIndex((e) => e.path === entry.path);
    if (i < 0) return;
    const entries = this.state.entries.slice();
    entries[i] = entry;
    this.set({ entries });
  }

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
    if (!this.state.selection.includes(entry.path)) this.listing.selectOnly(entry.path, false);
    this.set({ menu: { x, y, entry } });
  }

  areaMenu(x: number, y: number) {
    if (this.usable()) this.set({ menu: { x, y, entry: null } });
  }

  closeMenu() {
    this.set({ menu: null });
  }

  /** A key pressed on the list; true when it was used. */
  listKey({ key, mod, alt }: ListKey): boolean {
    const { shown, selection, pendingDelete } = this.state;
    // While the delete question shows, nothing acts on the list (Enter would open the file
    // behind it) and Enter never deletes: only the question's own Delete button does. Escape
    // answers no.
    if (pendingDelete) {
      if (key === "Escape") this.names.askDelete(null);
      else if (key !== "Enter") return false;
      return true;
    }
    const focused = this.listing.focused();
    const focusedShown = shown.find((x) => x.path === focused) ?? null;
    if (key === "Escape") {
      this.names.askDelete(null);
    } else if (mod && key.toLowerCase() === "c") {
      this.clipboard.clip("copy");
    } else if (mod && key.toLowerCase() === "x") {
      this.clipboard.clip("cut");
    } else if (mod && key.toLowerCase() === "v") {
      void this.clipboard.paste();
    } else if (mod && key.toLowerCase() === "a") {
      this.set({ selection: shown.map((x) => x.path) });
    } else if (key === "ArrowDown" || key === "ArrowUp") {
      const target = arrowTarget(shown, focused, key === "ArrowDown");
      if (target) this.listing.selectOnly(target.path, true);
    } else if (key === "Enter") {
      if (focusedShown) this.openEntry(focusedShown);
    } else if (key === "Delete" || key === "Backspace") {
      if (selection.length > 1) this.names.askDeleteSelection();
      else if (focusedShown) this.names.askDelete([focusedShown]);
    } else if (key.length === 1 && !mod && !alt) {
      const target = typeAheadTarget(shown, focused, key);
      if (target) this.listing.selectOnly(target.path, true);
    } else {
      return false;
    }
    return true;
  }
}
