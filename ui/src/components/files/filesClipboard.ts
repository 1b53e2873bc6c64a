// The browser's clipboard of remote paths: copy, cut and paste into the folder shown.
import { sftp_copy, sftp_move } from "./sftpCommands";
import { failedText, lastSegment, notReplacedText, parentOf } from "./browserModel";
import type { FilesConnection } from "./filesConnection";
import type { FilesListing } from "./filesListing";
import { FilesPart } from "./filesPart";
import type { FilesReplace } from "./filesReplace";
import type { Clipboard, FilesStore } from "./filesStore";

export class FilesClipboard extends FilesPart {
  constructor(
    tabId: string,
    store: FilesStore,
    conn: FilesConnection,
    private readonly listing: FilesListing,
    private readonly replace: FilesReplace,
  ) {
    super(tabId, store, conn);
  }

  /** Puts the selection on the clipboard to copy or to move. */
  clip(mode: Clipboard["mode"]) {
    const { selection } = this.state;
    if (selection.length > 0) this.set({ clipboard: { paths: [...selection], mode } });
  }

  async paste() {
    const gen = this.gen;
    const clip = this.state.clipboard;
    if (!this.check(gen) || !clip) return;
    const folder = this.state.currentPath;
    // A copy onto itself replaces nothing: the back end refuses it with its own text.
    const names = clip.paths.filter((p) => parentOf(p) !== folder).map(lastSegment);
    const decision = await this.replace.confirm(folder, names, gen);
    if (!decision) {
      if (this.check(gen)) this.setToast(`Paste cancelled. Not pasted: ${clip.paths.map(lastSegment).join(", ")}`);
      return;
    }
    const left = (p: string) => parentOf(p) !== folder && decision.skip.has(lastSegment(p));
    let anyFailed = false;
    const skipped: string[] = [];
    for (const path of clip.paths.filter((p) => !left(p))) {
      try {
        if (clip.mode === "copy") skipped.push(...(await sftp_copy(this.tabId, path, folder)).skipped_paths);
        else await sftp_move(this.tabId, path, folder);
      } catch (e) {
        if (!this.check(gen)) return;
        console.error("Paste failed:", e);
        this.setToast(failedText("Paste failed", e));
        anyFailed = true;
      }
      if (!this.check(gen)) return;
    }
    // What the user chose not to replace stays cut, to be pasted elsewhere.
    const kept = clip.paths.filter(left);
    if (clip.mode === "cut") this.set({ clipboard: kept.length > 0 ? { paths: kept, mode: "cut" } : null });
    // Said as a download says it, unless a failure is showing.
    if (!anyFailed && skipped.length > 0) this.setToast(`Skipped unsupported entries: ${skipped.join(", ")}`);
    if (!anyFailed && skipped.length === 0 && kept.length > 0) this.setToast(notReplacedText(kept.map(lastSegment)));
    // The relisting must not wipe the toast the user has not seen yet.
    this.listing.relistIfShown(folder, { keepToast: anyFailed || skipped.length > 0 || kept.length > 0 });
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
}
