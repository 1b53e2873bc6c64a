// One remote file's size and modification time. The page has no status command of its own:
// the listing of the file's folder carries both.
import { sftp_list_dir } from "../../lib/sftpCommands";
import type { SftpEntry } from "../../lib/types";
import { lastSegment, parentOf } from "./browserModel";

/** The entry of `path` in its folder's listing, or null when the folder holds no such name. */
export async function remoteEntry(tabId: string, path: string): Promise<SftpEntry | null> {
  const name = lastSegment(path);
  const entries = await sftp_list_dir(tabId, parentOf(path));
  return entries.find((e) => e.name === name) ?? null;
}

/** What tells one version of a file from another, as far as SFTP shows it. */
export type Stamp = Pick<SftpEntry, "size" | "modified" | "is_dir">;

export const stampOf = (e: SftpEntry): Stamp => ({ size: e.size, modified: e.modified, is_dir: e.is_dir });

/** Whether the file is as it was; a file that is gone has changed. */
export const sameStamp = (was: Stamp, now: Stamp | null): boolean =>
  now !== null && was.size === now.size && was.modified === now.modified && was.is_dir === now.is_dir;
