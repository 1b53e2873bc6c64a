// Uploads from the picker and by drops, downloads, their progress rows and cancelling.
import { listenTo, sftpDownloadProgressEvent, sftpNoticeEvent, sftpUploadProgressEvent } from "../../lib/backendEvents";
import { holdStake } from "../../lib/closeQuestion";
import { errorText } from "../../lib/errors";
import { sftp_cancel_transfer, sftp_download, sftp_upload } from "./sftpCommands";
import type { SftpEntry, TransferProgress } from "../../lib/types";
import { message, onFileDrop, openDialog, saveDialog, type PagePoint } from "../../platform";
import {
  downloadRefusal,
  failedText,
  isCancel,
  lostUploadsText,
  joinRemote,
  lastSegment,
  localBaseName,
  notReplacedText,
} from "./browserModel";
import type { FilesConnection } from "./filesConnection";
import type { FilesListing } from "./filesListing";
import { FilesPart } from "./filesPart";
import type { FilesReplace } from "./filesReplace";
import type { FilesStore } from "./filesStore";
import { droppedText, windowDropFate, windowDropPlace } from "./dropGuard";
import {
  applyProgress,
  ERROR_TEXT_MS,
  removalDelay,
  unexplainedFailedDownload,
  uploadRunning,
  type TransferRow,
  type TransferRows,
} from "./transfers";

export class FilesTransfers extends FilesPart {
  private readonly skippedShown = new Map<string, number>();
  private stopListening: (() => void) | null = null;
  // Downloads started here whose first event has not come yet: their names and whether each is
  // a folder, in the order started.
  private downloadsStarting: Array<{ name: string; archive: boolean }> = [];

  constructor(
    tabId: string,
    store: FilesStore,
    conn: FilesConnection,
    private readonly listing: FilesListing,
    private readonly replace: FilesReplace,
  ) {
    super(tabId, store, conn);
  }

  /** Progress events and window drops are heard while the open view is shown. */
  syncListeners(attached: boolean) {
    const wanted = attached && this.state.active;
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
      // A file left partly written, or new content kept beside its file: said until dismissed.
      keep(
        listenTo(sftpNoticeEvent(this.tabId), (text) =>
          message(text, { title: "Files on the server", kind: "warning" }).catch(() => {}),
        ),
      );
      keep(onFileDrop((paths, folders, at) => this.onWindowDrop(paths, folders, at)));
      this.stopListening = () => {
        stopped = true;
        for (const off of offs) off();
      };
    } else if (!wanted && this.stopListening) {
      this.stopListening();
      this.stopListening = null;
    }
  }

  private updateRows(change: (rows: TransferRows) => TransferRows) {
    this.set({ rows: change(this.state.rows) });
  }

  private onProgress(p: TransferProgress) {
    if (!this.check(this.gen) || !this.conn.sessionId || p.session_id !== this.conn.sessionId) return;
    const now = Date.now();
    // Every event repeats the whole list: a dismissed toast comes back only when it grows.
    const skipped = p.skipped_paths ?? [];
    if (skipped.length > (this.skippedShown.get(p.transfer_id) ?? 0)) {
      this.skippedShown.set(p.transfer_id, skipped.length);
      this.setToast(`Skipped unsupported entries: ${skipped.join(", ")}`);
    }
    if (p.status !== "progress") this.skippedShown.delete(p.transfer_id);
    const archive = !this.state.rows.has(p.transfer_id) && this.takeStartingDownload(p);
    this.updateRows((r) => applyProgress(r, p, now, archive));
    if (p.status !== "progress") {
      // A row that came to show the back end's reason meanwhile goes on its own later timer.
      const unchanged = (row: TransferRow) => row.status === p.status && row.errorText === undefined;
      this.removeRowLater(p.transfer_id, unchanged, removalDelay(p.status));
    }
  }

  /** Whether a new download row is a folder's: its first event meets the download started here. */
  private takeStartingDownload(p: TransferProgress): boolean {
    if (p.direction !== "download") return false;
    const i = this.downloadsStarting.findIndex((d) => d.name === p.file_name);
    if (i < 0) return false;
    const [started] = this.downloadsStarting.splice(i, 1);
    return started.archive;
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

  /**
   * Uploads one after the other into `into`, else the folder shown when they were dropped,
   * whatever is shown later; a cancel stops the rest. Folders are left out (only files are uploaded here), and so is
   * a file whose name an earlier one of the drop has; names that exist there are replaced only
   * once the user says so. What was not uploaded is said at the end.
   */
  private async uploadAll(
    paths: Array<string | null>,
    gen: number,
    folders: readonly string[] = [],
    into: string = this.state.currentPath,
  ) {
    const folder = into;
    const locals = paths.filter((p): p is string => !!p);
    const notes: string[] = [];
    const leftOut = locals.filter((p) => folders.includes(p)).map(localBaseName);
    if (leftOut.length > 0) notes.push(`Folders cannot be uploaded here: ${leftOut.join(", ")}`);
    // Two files of one name would go to one path, the second replacing the first unasked.
    const names = new Set<string>();
    const twins: string[] = [];
    const files = locals.filter((p) => {
      if (folders.includes(p)) return false;
      const name = localBaseName(p);
      if (names.has(name)) {
        twins.push(p);
        return false;
      }
      names.add(name);
      return true;
    });
    if (twins.length > 0) notes.push(`Left out, another dropped file has the same name: ${twins.join(", ")}`);
    const say = () => {
      if (notes.length > 0) this.setToast(notes.join(" — "));
    };
    if (files.length === 0) {
      say();
      return;
    }
    // A file waiting its turn is lost by a close as much as the one going: each is at stake
    // from the drop until its upload starts or it is left out.
    const waiting = files.map((p) => holdStake(`The upload of ${localBaseName(p)} (queued)`, this.tabId));
    this.countUploads(1);
    try {
      const decision = await this.replace.confirm(folder, files.map(localBaseName), gen);
      if (!this.check(gen)) {
        this.sayLost(files);
        return;
      }
      if (!decision) {
        notes.push(`Upload cancelled. Not uploaded: ${files.map(localBaseName).join(", ")}`);
        say();
        return;
      }
      const skips = (p: string) => decision.skip.has(localBaseName(p));
      const skipped = files.filter(skips).map(localBaseName);
      if (skipped.length > 0) notes.push(notReplacedText(skipped));
      files.forEach((p, i) => {
        if (skips(p)) waiting[i]();
      });
      for (const [i, local] of files.entries()) {
        if (skips(local)) continue;
        // The command holds the running upload at stake from here.
        waiting[i]();
        try {
          await sftp_upload(this.tabId, local, joinRemote(folder, localBaseName(local)));
        } catch (e) {
          if (!this.check(gen)) {
            this.sayLost(files.slice(i).filter((p) => !skips(p)));
            return;
          }
          console.error("Upload failed:", e);
          if (isCancel(e)) break;
          notes.unshift(failedText("Upload failed", e));
          say();
          return;
        }
        if (!this.check(gen)) {
          this.sayLost(files.slice(i + 1).filter((p) => !skips(p)));
          return;
        }
      }
    } finally {
      for (const release of waiting) release();
      this.countUploads(-1);
    }
    say();
    // The relisting must not wipe what the user has not read yet.
    this.listing.relistIfShown(folder, { keepToast: notes.length > 0 });
  }

  /**
   * The connection went (or the browser was closed) with uploads of a drop or a pick still to
   * go: their rows are gone with it, so the files are named, until the user has read them.
   */
  private sayLost(locals: string[]) {
    if (locals.length === 0) return;
    this.set({ lostUploads: lostUploadsText(locals.map(localBaseName)) });
  }

  dismissLostUploads() {
    this.set({ lostUploads: null });
  }

  async uploadFromPicker() {
    const gen = this.gen;
    if (!this.check(gen) || uploadRunning(this.state)) return;
    // The folder the user chose Upload in, whatever the terminal makes the panel show meanwhile.
    const folder = this.state.currentPath;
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
    // At stake from the pick, as a dropped file is, until its upload holds it.
    const waiting = holdStake(`The upload of ${localBaseName(local)} (queued)`, this.tabId);
    this.countUploads(1);
    try {
      const decision = await this.replace.confirm(folder, [localBaseName(local)], gen);
      waiting();
      if (!this.check(gen)) {
        this.sayLost([local]);
        return;
      }
      if (!decision) return;
      if (decision.skip.size > 0) {
        this.setToast(notReplacedText([localBaseName(local)]));
        return;
      }
      await sftp_upload(this.tabId, local, joinRemote(folder, localBaseName(local)));
      if (this.check(gen)) this.listing.relistIfShown(folder);
    } catch (e) {
      console.error("Upload failed:", e);
      if (!this.check(gen)) this.sayLost([local]);
      else if (!isCancel(e)) this.setToast(failedText("Upload failed", e));
    } finally {
      waiting();
      this.countUploads(-1);
    }
  }

  /** An upload started here is under way until it ends, before the back end gives it a row too. */
  private countUploads(by: 1 | -1) {
    this.set({ uploadsGoing: this.state.uploadsGoing + by });
  }

  async download(entry: SftpEntry) {
    const gen = this.gen;
    if (!this.check(gen)) return;
    const refusal = downloadRefusal(entry);
    if (refusal !== null) {
      this.setToast(refusal);
      return;
    }
    let local: string | null;
    try {
      local = await saveDialog({ defaultPath: entry.is_dir ? `${entry.name}.zip` : entry.name });
    } catch (e) {
      console.error("Download dialog failed:", e);
      if (this.check(gen)) this.setToast("Download failed");
      return;
    }
    if (!this.check(gen) || !local) return;
    const starting = { name: lastSegment(entry.path), archive: entry.is_dir };
    this.downloadsStarting.push(starting);
    try {
      await sftp_download(this.tabId, entry.path, local);
    } catch (e) {
      console.error("Download failed:", e);
      if (this.check(gen) && !isCancel(e)) {
        this.setToast("Download failed");
        this.showDownloadError(lastSegment(entry.path), errorText(e));
      }
    } finally {
      // Still here when the download ended before its first event.
      this.downloadsStarting = this.downloadsStarting.filter((d) => d !== starting);
    }
  }

  /** The row says "Cancelling…" at once; the back end's final event ends it. */
  cancelTransfer(transferId: string) {
    const mark = (cancelling: boolean) =>
      this.updateRows((rows) => {
        const row = rows.get(transferId);
        if (!row || row.status !== "progress" || !!row.cancelling === cancelling) return rows;
        return new Map(rows).set(transferId, { ...row, cancelling });
      });
    mark(true);
    sftp_cancel_transfer(transferId).catch((e) => {
      console.error("Cancel failed:", e);
      mark(false);
    });
  }

  // Only a drop let go on this tab's list is this browser's: into the folder row under the
  // pointer, else the folder shown.
  private onWindowDrop(paths: string[], folders: string[], at: PagePoint | null) {
    const place = windowDropPlace(at);
    if (place.kind !== "files" || place.tabId !== this.tabId) return;
    const gen = this.gen;
    const fate = windowDropFate({ usable: this.check(gen), uploading: uploadRunning(this.state) });
    if (fate === "upload") this.takeDrop(paths, gen, folders, place.folder ?? undefined);
    else this.refuseDrop(fate, paths);
  }

  private takeDrop(paths: Array<string | null>, gen: number, folders?: readonly string[], into?: string) {
    // A refusal said for an earlier drop no longer stands.
    this.store.setDropNote(null);
    void this.uploadAll(paths, gen, folders, into);
  }

  private refuseDrop(why: "upload-running" | "not-connected", paths: Array<string | null>) {
    const text = droppedText(why, paths);
    if (text !== null) this.store.setDropNote(text);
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
    if (uploadRunning(this.state)) this.refuseDrop("upload-running", paths);
    else this.takeDrop(paths, gen);
  }
}
