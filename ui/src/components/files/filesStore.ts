// The one snapshot the file browser's views read, its messages and its timers. Every part of
// the controller (connection, listing, transfers, clipboard, names) writes through it.
import { STORAGE_KEYS, storageGet } from "../../lib/storageKeys";
import type { SftpEntry } from "../../lib/types";
import { shownEntries } from "./browserModel";
import type { TransferRows } from "./transfers";

export type SftpState = "closed" | "opening" | "ready" | "error" | "disconnected";
export type ViewMode = "list" | "grid";
export type Clipboard = { paths: string[]; mode: "copy" | "cut" };
export type Menu = { x: number; y: number; entry: SftpEntry | null };
/** A name that an upload or paste would replace, waiting for the user's answer. */
export type ReplaceQuestion = { name: string; folder: string; more: number };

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
  /**
   * Why files dropped on the window were not uploaded: said over the whole window, since the
   * panel may be hidden or behind the dialog that was in the way.
   */
  dropNote: string | null;
  /** The uploads a lost connection stopped, named: it stays until the user dismisses it. */
  lostUploads: string | null;
  pendingDelete: SftpEntry[] | null;
  renamePath: string | null;
  createMode: boolean;
  /** The text of the new-folder or rename field. */
  nameText: string;
  menu: Menu | null;
  editingFile: string | null;
  rows: TransferRows;
  /**
   * Uploads started here and not ended (a drop's files, a picked file): one is under way before
   * the back end gives it a row, and between the files of a drop.
   */
  uploadsGoing: number;
  dropActive: boolean;
  replaceQuestion: ReplaceQuestion | null;
}

type Timer = ReturnType<typeof setTimeout>;
type MessageKind = "toast" | "flash" | "dropNote";
// How long a message (toast and drop note) and a confirmation (flash) stay.
const MESSAGE_MS: Record<MessageKind, number> = { toast: 4000, flash: 2000, dropNote: 4000 };
const MESSAGE_KINDS = Object.keys(MESSAGE_MS) as MessageKind[];

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

function readViewMode(): ViewMode {
  return storageGet(STORAGE_KEYS.sftpView) === "grid" ? "grid" : "list";
}

export class FilesStore {
  private state: FilesSnapshot;
  private readonly listeners = new Set<() => void>();
  private readonly timers = new Set<Timer>();
  private readonly messageTimers: Record<MessageKind, Timer | null> = { toast: null, flash: null, dropNote: null };

  constructor() {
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
      dropNote: null,
      lostUploads: null,
      pendingDelete: null,
      renamePath: null,
      createMode: false,
      nameText: "",
      menu: null,
      editingFile: null,
      rows: new Map(),
      uploadsGoing: 0,
      dropActive: false,
      replaceQuestion: null,
    };
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getSnapshot = (): FilesSnapshot => this.state;

  set(patch: Partial<FilesSnapshot>) {
    const next = { ...this.state, ...patch };
    if (patch.entries !== undefined || patch.searchText !== undefined) {
      next.shown = shownEntries(next.entries, next.searchText);
    }
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  later(fn: () => void, ms: number) {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      fn();
    }, ms);
    this.timers.add(timer);
  }

  /** Starts the messages' timers again once a view shows the store. */
  resumeMessages() {
    for (const kind of MESSAGE_KINDS) this.startMessageTimer(kind);
  }

  /** Drops every timer while no view shows the store. */
  stopTimers() {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    for (const kind of MESSAGE_KINDS) this.stopMessageTimer(kind);
  }

  // ---- messages ----

  setToast(text: string | null) {
    this.setMessage("toast", text);
  }

  setFlash(text: string | null) {
    this.setMessage("flash", text);
  }

  setDropNote(text: string | null) {
    this.setMessage("dropNote", text);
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
}
