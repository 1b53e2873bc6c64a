// Names typed in the list (a new folder, a rename) and the delete confirmation.
import { sftp_delete, sftp_mkdir, sftp_rename } from "./sftpCommands";
import type { SftpEntry } from "../../lib/types";
import { failedText, isValidName, joinRemote, parentOf } from "./browserModel";
import type { FilesConnection } from "./filesConnection";
import type { FilesListing } from "./filesListing";
import { FilesPart } from "./filesPart";
import { plural, type FilesStore } from "./filesStore";

const INVALID_FOLDER = "Invalid folder name: must not contain /, \\, .., or be empty";
const INVALID_NAME = "Invalid name: must not contain /, \\, .., or be empty";

export class FilesNames extends FilesPart {
  constructor(
    tabId: string,
    store: FilesStore,
    conn: FilesConnection,
    private readonly listing: FilesListing,
  ) {
    super(tabId, store, conn);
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
      this.setToast(failedText(failText, e));
      return;
    }
    if (!this.check(gen)) return;
    end();
    void this.listing.list(this.state.currentPath, false);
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
    this.askDelete(this.listing.selectedEntries());
  }

  async confirmDelete(items: SftpEntry[]) {
    const gen = this.gen;
    for (const entry of items) {
      try {
        await sftp_delete(this.tabId, entry.path);
      } catch (e) {
        if (!this.check(gen)) return;
        console.error("Delete failed:", e);
        this.setToast(failedText("Delete failed", e));
        this.set({ pendingDelete: null });
        return;
      }
      if (!this.check(gen)) return;
    }
    this.set({ pendingDelete: null, selection: [] });
    void this.listing.list(this.state.currentPath, false);
    this.setFlash(`Deleted ${plural(items.length, "item", "items")}`);
  }
}
