// The names of the events the back end sends to the page. A tab's events are its kind, a
// hyphen and the tab id; the host-key question has one fixed name. Each name carries the type
// of its payload, so a listener gets it typed.
import { listen, type Unlisten } from "../platform";
import type { HostKeyPrompt, TransferProgress } from "./types";

export type BackendEvent<T> = string & { readonly __payload?: T };

const tabEvent =
  <T>(kind: string) =>
  (tabId: string): BackendEvent<T> =>
    `${kind}-${tabId}`;

/** Shell output, base64. */
export const sshDataEvent = tabEvent<string>("ssh-data");
/** The connection failed while open; the message to show. */
export const sshErrorEvent = tabEvent<string | null>("ssh-error");
/** The shell ended. */
export const sshCloseEvent = tabEvent<null>("ssh-close");
/** The next piece of the assistant's answer. */
export const aiChunkEvent = tabEvent<string>("ai-chunk");
/** The whole answer (empty after an abort). */
export const aiDoneEvent = tabEvent<string>("ai-done");
export const aiErrorEvent = tabEvent<string>("ai-error");
export const sftpUploadProgressEvent = tabEvent<TransferProgress>("sftp-upload-progress");
export const sftpDownloadProgressEvent = tabEvent<TransferProgress>("sftp-download-progress");
/** What an SFTP open found left on the server by earlier sessions: a file partly written, new content kept. */
export const sftpNoticeEvent = tabEvent<string>("sftp-notice");
export const HOST_KEY_VERIFY_EVENT: BackendEvent<HostKeyPrompt> = "host-key-verify";

/** Subscribes to a back-end event; resolves with the function that ends the subscription. */
export function listenTo<T>(event: BackendEvent<T>, handler: (payload: T) => void): Promise<Unlisten> {
  return listen<T>(event, (e) => handler(e.payload));
}
