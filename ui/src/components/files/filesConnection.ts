// The browser's SFTP session: opening it, the reset when the tab or the session drops, Close,
// and the check every step repeats after an await.
import { errorText } from "../../lib/errors";
import { sftp_open } from "./sftpCommands";
import { useTabStore } from "../../stores/tabStore";
import type { FilesStore } from "./filesStore";
import { interruptRows } from "./transfers";

export const tabStatusNow = (tabId: string) => useTabStore.getState().tabs.find((t) => t.id === tabId)?.status;

/** What the other parts do when the session comes or goes. */
export interface ConnectionHooks {
  /** The session is open: show the folder again. */
  opened(): void;
  /** The session is gone: questions still waiting are answered with Cancel. */
  resetting(): void;
  /** The open view came or went. */
  activeChanged(): void;
}

export class FilesConnection {
  // Bumped by every open, reset and detach: work started under an older one drops its result.
  private gen = 0;
  private ready = false;
  private opening = false;
  // The user wants the browser open: a reconnected tab opens it again.
  private reopenWish = false;
  private session: string | null = null;
  private hooks: ConnectionHooks | null = null;

  constructor(
    private readonly tabId: string,
    private readonly store: FilesStore,
  ) {}

  /** The other parts, made after the connection they share. */
  setHooks(hooks: ConnectionHooks) {
    this.hooks = hooks;
  }

  /** The generation a step remembers at its start, for `check`. */
  get generation(): number {
    return this.gen;
  }

  /** The SFTP session id while open; progress events of other sessions are not ours. */
  get sessionId(): string | null {
    return this.session;
  }

  get reopens(): boolean {
    return this.reopenWish;
  }

  check(gen: number): boolean {
    return gen === this.gen && this.ready && tabStatusNow(this.tabId) === "connected";
  }

  /** The browser can be worked with now: open and its tab connected. */
  usable(): boolean {
    return this.store.getSnapshot().conn === "ready" && tabStatusNow(this.tabId) === "connected";
  }

  async open() {
    if (this.opening || tabStatusNow(this.tabId) !== "connected") return;
    this.reopenWish = true;
    this.opening = true;
    this.session = null;
    this.ready = false;
    const gen = ++this.gen;
    this.store.set({ active: true, conn: "opening", openError: "" });
    this.hooks?.activeChanged();
    try {
      const sessionId = await sftp_open(this.tabId);
      if (gen !== this.gen) return;
      this.session = sessionId;
      this.ready = true;
      this.store.set({ conn: "ready" });
      this.hooks?.opened();
    } catch (e) {
      if (gen !== this.gen) return;
      console.error("SFTP open failed:", e);
      this.store.set({ conn: "error", openError: errorText(e) });
    } finally {
      if (gen === this.gen) this.opening = false;
    }
  }

  reset() {
    this.detach();
    this.hooks?.resetting();
    const { rows } = this.store.getSnapshot();
    this.store.set({
      loading: false,
      menu: null,
      pendingDelete: null,
      dropActive: false,
      rows: interruptRows(rows),
      ...(this.reopenWish ? { conn: "disconnected" as const } : {}),
    });
  }

  close() {
    this.reopenWish = false;
    this.reset();
    this.store.set({ active: false, conn: "closed" });
    this.hooks?.activeChanged();
  }

  /** No view shows the browser, or the session is gone: work under way drops its result. */
  detach() {
    this.gen++;
    this.session = null;
    this.ready = false;
    this.opening = false;
  }
}
