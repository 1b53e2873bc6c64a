// The question before an upload or paste replaces a name that exists in the target folder.
import { sftp_list_dir } from "./sftpCommands";
import { FilesPart } from "./filesPart";

export type ReplaceChoice = "replace" | "skip" | "cancel";
type ReplaceAnswer = { choice: ReplaceChoice; all: boolean };

/** What the user chose for the names that exist: the ones to leave out; null after Cancel. */
export type ReplaceDecision = { skip: ReadonlySet<string> } | null;

export class FilesReplace extends FilesPart {
  private waiting: ((answer: ReplaceAnswer) => void) | null = null;

  /**
   * Asks, name by name, before anything in `folder` that the listing shows is replaced: Replace,
   * Skip (that name is left out, the others go on) or Cancel (the whole operation is dropped
   * before anything is written). "Apply to all" gives the rest the same answer. Null when the
   * operation must not go on: Cancel, or the panel moved on meanwhile.
   */
  async confirm(folder: string, names: string[], gen: number): Promise<ReplaceDecision> {
    let listed = this.state.entries;
    if (this.state.currentPath !== folder) {
      // The panel moved on (it follows the terminal): ask the server what the folder holds. When
      // it cannot say, the transfer's own errors will.
      const fresh = await sftp_list_dir(this.tabId, folder).catch(() => null);
      if (!this.check(gen)) return null;
      listed = fresh ?? [];
    }
    const existing = new Set(listed.map((e) => e.name));
    const clashes = [...new Set(names.filter((n) => existing.has(n)))];
    const skip = new Set<string>();
    for (let i = 0; i < clashes.length; i++) {
      const answer = await new Promise<ReplaceAnswer>((resolve) => {
        // One question at a time: an older one still waiting is cancelled, not left hanging.
        this.waiting?.({ choice: "cancel", all: false });
        this.waiting = resolve;
        this.set({ replaceQuestion: { name: clashes[i], folder, more: clashes.length - i - 1 } });
      });
      if (answer.choice === "cancel" || !this.check(gen)) return null;
      const names = answer.all ? clashes.slice(i) : [clashes[i]];
      if (answer.choice === "skip") for (const n of names) skip.add(n);
      if (answer.all) break;
    }
    return this.check(gen) ? { skip } : null;
  }

  /** The user's answer to the replace question. */
  answer(choice: ReplaceChoice, all: boolean) {
    const answer = this.waiting;
    this.waiting = null;
    if (this.state.replaceQuestion !== null) this.set({ replaceQuestion: null });
    answer?.({ choice, all });
  }
}
