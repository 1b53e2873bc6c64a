// The question before an upload or paste replaces a name that exists in the target folder.
import { sftp_list_dir } from "../../lib/sftpCommands";
import { FilesPart } from "./filesPart";

type ReplaceAnswer = { replace: boolean; all: boolean };

export class FilesReplace extends FilesPart {
  private waiting: ((answer: ReplaceAnswer) => void) | null = null;

  /**
   * Asks, name by name, before anything in `folder` that the listing shows is replaced. True when
   * the work may go on: nothing would be replaced, or the user chose Replace for every such name.
   * Cancel drops the whole operation before anything is written.
   */
  async confirm(folder: string, names: string[], gen: number): Promise<boolean> {
    let listed = this.state.entries;
    if (this.state.currentPath !== folder) {
      // The panel moved on (it follows the terminal): ask the server what the folder holds. When
      // it cannot say, the transfer's own errors will.
      const fresh = await sftp_list_dir(this.tabId, folder).catch(() => null);
      if (!this.check(gen)) return false;
      listed = fresh ?? [];
    }
    const existing = new Set(listed.map((e) => e.name));
    const clashes = [...new Set(names.filter((n) => existing.has(n)))];
    for (let i = 0; i < clashes.length; i++) {
      const answer = await new Promise<ReplaceAnswer>((resolve) => {
        // One question at a time: an older one still waiting is cancelled, not left hanging.
        this.waiting?.({ replace: false, all: false });
        this.waiting = resolve;
        this.set({ replaceQuestion: { name: clashes[i], folder, more: clashes.length - i - 1 } });
      });
      if (!answer.replace || !this.check(gen)) return false;
      if (answer.all) break;
    }
    return this.check(gen);
  }

  /** The user's answer to the replace question; Cancel (replace false) ends the operation. */
  answer(replace: boolean, all: boolean) {
    const answer = this.waiting;
    this.waiting = null;
    if (this.state.replaceQuestion !== null) this.set({ replaceQuestion: null });
    answer?.({ replace, all });
  }
}
