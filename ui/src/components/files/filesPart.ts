// What every part of the file browser's controller shares: the tab, the one store the views
// read, and the connection whose check each step repeats after an await.
import type { FilesConnection } from "./filesConnection";
import type { FilesSnapshot, FilesStore } from "./filesStore";

export abstract class FilesPart {
  constructor(
    protected readonly tabId: string,
    protected readonly store: FilesStore,
    protected readonly conn: FilesConnection,
  ) {}

  protected get state(): FilesSnapshot {
    return this.store.getSnapshot();
  }

  protected set(patch: Partial<FilesSnapshot>) {
    this.store.set(patch);
  }

  protected setToast(text: string | null) {
    this.store.setToast(text);
  }

  protected setFlash(text: string | null) {
    this.store.setFlash(text);
  }

  protected later(fn: () => void, ms: number) {
    this.store.later(fn, ms);
  }

  /** The generation a step remembers at its start. */
  protected get gen(): number {
    return this.conn.generation;
  }

  protected check(gen: number): boolean {
    return this.conn.check(gen);
  }

  protected usable(): boolean {
    return this.conn.usable();
  }
}
