// The SFTP command wrappers, with the files feature that alone uses them: the call guard they go
// through (all but the cancel) reads the tab store, which lib/ must not.
import { atStakeWhile } from "../../lib/closeQuestion";
import type { CopyResult, SftpEntry } from "../../lib/types";
import { invoke } from "../../platform";
import { guardedSftpCall } from "./sftpGuard";

function sftp<T>(command: string, args: { tabId: string } & Record<string, unknown>): Promise<T> {
  return guardedSftpCall(command, args.tabId, () => invoke<T>(command, args));
}

export const sftp_open = (tabId: string) => sftp<string>("sftp_open", { tabId });
export const sftp_list_dir = (tabId: string, path: string) => sftp<SftpEntry[]>("sftp_list_dir", { tabId, path });
/** The text with the version read (opaque to the page), for a checked write. */
export const sftp_read_file = (tabId: string, path: string) =>
  sftp<{ text: string; stamp: string }>("sftp_read_file", { tabId, path, stamp: true });
/**
 * Written only while the file is still the version `expectedStamp` names (null: whatever it is
 * now); refused with an error that starts with SFTP_CONFLICT otherwise.
 */
export const sftp_write_file = (tabId: string, path: string, content: string, expectedStamp: string | null) =>
  sftp<{ stamp: string; entry: SftpEntry | null }>("sftp_write_file", {
    tabId,
    path,
    content,
    stamp: true,
    expectedStamp,
  });
export const sftp_delete = (tabId: string, path: string) => sftp<null>("sftp_delete", { tabId, path });
export const sftp_mkdir = (tabId: string, path: string) => sftp<null>("sftp_mkdir", { tabId, path });
export const sftp_rename = (tabId: string, oldPath: string, newPath: string) =>
  sftp<null>("sftp_rename", { tabId, oldPath, newPath });
const baseName = (path: string) => path.replace(/\/+$/, "").split("/").pop() || path;

// A transfer cut off by closing the window or its tab is lost: both ask first while one runs.
export const sftp_upload = (tabId: string, localPath: string, remotePath: string) =>
  atStakeWhile(
    `The upload of ${baseName(localPath)}`,
    sftp<string>("sftp_upload", { tabId, localPath, remotePath }),
    tabId,
  );
export const sftp_download = (tabId: string, remotePath: string, localPath: string) =>
  atStakeWhile(
    `The download of ${baseName(remotePath)}`,
    sftp<string>("sftp_download", { tabId, remotePath, localPath }),
    tabId,
  );
export const sftp_copy = (tabId: string, sourcePath: string, destDir: string) =>
  sftp<CopyResult>("sftp_copy", { tabId, sourcePath, destDir });
export const sftp_move = (tabId: string, sourcePath: string, destDir: string) =>
  sftp<null>("sftp_move", { tabId, sourcePath, destDir });
export const sftp_cancel_transfer = (transferId: string) => invoke<null>("sftp_cancel_transfer", { transferId });
