// The browser's listing: the folder shown and its history, listing a folder (and the fallbacks
// when it is gone or names a file), and the selection within it.
import { errorText } from "../../lib/errors";
import { hasControlCharacters } from "../../lib/controlCharacters";
import { dispatchPageEvent } from "../../lib/events";
import { sftp_list_dir } from "./sftpCommands";
import type { SftpEntry } from "../../lib/types";
import { useSettingsStore } from "../../stores/settingsStore";
import { isNotFoundError, lastSegment, listFailureText, parentOf, rangeBetween } from "./browserModel";
import { FilesPart } from "./filesPart";

const FELL_BACK = "Previous directory no longer exists. Showing /.";
// The server would take "~" as a folder of that name; the login folder is not known here.
export const TILDE_NOT_EXPANDED =
  'A path starting with "~" is not expanded here: type the full path (the "~" button goes to /home).';

/** What the controller asks of the view that draws it. */
export interface FilesViewHooks {
  /** A listing of another folder arrives: start it at the top. */
  scrollToTop(): void;
  /** Bring an entry chosen by the keyboard into view. */
  reveal(path: string): void;
}

export class FilesListing extends FilesPart {
  private listSeq = 0;
  private view: FilesViewHooks | null = null;

  /** Lets a view take the controller's requests to the page until the returned function is called. */
  bindView(view: FilesViewHooks): () => void {
    this.view = view;
    return () => {
      if (this.view === view) this.view = null;
    };
  }

  async list(
    path: string,
    push = true,
    opts: { recover?: boolean; fromFollow?: boolean; keepToast?: boolean; fileInParent?: boolean } = {},
  ) {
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
    // A typed path that names a file: its folder opens with the file selected.
    let fileShown: string | null = null;
    try {
      result = await sftp_list_dir(this.tabId, path);
    } catch (e) {
      if (!current()) return;
      failure = e;
      if (opts.fileInParent && path !== "/") {
        const parent = parentOf(path);
        const name = lastSegment(path);
        const entries = await sftp_list_dir(this.tabId, parent).catch(() => null);
        if (!current()) return;
        const file = entries?.find((x) => x.name === name && !x.is_dir);
        if (entries && file) {
          result = entries;
          target = parent;
          fileShown = file.path;
        }
      } else if (opts.recover && path !== "/" && isNotFoundError(errorText(e))) {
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
      if (fileShown !== null) this.selectOnly(fileShown, true);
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

  /** A path typed into the path bar: a folder is listed, a file shown selected in its folder. */
  goToTyped(path: string) {
    if (path.startsWith("~")) {
      this.setToast(TILDE_NOT_EXPANDED);
      return;
    }
    void this.list(path, true, { fileInParent: true });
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

  /** Lists `folder` again when it is still the one shown; the user may have gone on meanwhile. */
  relistIfShown(folder: string, opts: { keepToast?: boolean } = {}) {
    if (this.state.currentPath === folder) void this.list(folder, false, opts);
  }

  selectedEntries(): SftpEntry[] {
    const { selection, entries } = this.state;
    return selection.map((p) => entries.find((e) => e.path === p)).filter((e): e is SftpEntry => e !== undefined);
  }

  focused(): string | null {
    const { selection } = this.state;
    return selection.length > 0 ? selection[selection.length - 1] : null;
  }

  selectOnly(path: string, reveal: boolean) {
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
}
