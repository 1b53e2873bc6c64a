import { errorText } from "../../lib/errors";
import { dispatchPageEvent } from "../../lib/events";
import { useTabStore } from "../../stores/tabStore";

// Per-tab SFTP generation (absent until the first sftp_open) and the tabs that must reopen SFTP.
const generations = new Map<string, number>();
const needsReconnect = new Set<string>();

export const LOST_CONNECTION_PATTERN =
  /SFTP_CONNECTION_LOST|(?:^|: )Timeout$|RecvError:|SendError:|channel (?:is )?closed|broken pipe|connection (?:reset|closed|lost)|no connection|not connected/i;

export const SFTP_NOT_CONNECTED = "SFTP_CONNECTION_LOST: SSH is not connected";
export const SFTP_RECONNECT = "SFTP_CONNECTION_LOST: Reconnect SFTP to continue";
export const SFTP_STALE = "SFTP_STALE_REQUEST: Connection changed";

export function isLostConnectionError(text: string): boolean {
  return LOST_CONNECTION_PATTERN.test(text);
}

function tabStatus(tabId: string): string | undefined {
  return useTabStore.getState().tabs.find((t) => t.id === tabId)?.status;
}

function trimClosedTab(tabId: string): void {
  if (!useTabStore.getState().tabs.some((t) => t.id === tabId)) {
    generations.delete(tabId);
    needsReconnect.delete(tabId);
  }
}

/**
 * Runs one SFTP command so that a late answer of an SFTP session that has since been lost or
 * replaced never reaches a view, and a lost connection is reported once, page-wide.
 */
export async function guardedSftpCall<T>(command: string, tabId: string, call: () => Promise<T>): Promise<T> {
  if (tabStatus(tabId) !== "connected") {
    trimClosedTab(tabId);
    throw new Error(SFTP_NOT_CONNECTED);
  }
  if (command === "sftp_open") {
    generations.set(tabId, (generations.get(tabId) ?? 0) + 1);
    needsReconnect.delete(tabId);
  } else if (needsReconnect.has(tabId)) {
    throw new Error(SFTP_RECONNECT);
  }

  const noted = generations.get(tabId);
  let overtaken = false;
  const unsubscribe = useTabStore.subscribe(() => {
    if (tabStatus(tabId) !== "connected") overtaken = true;
  });
  const isStale = () => overtaken || generations.get(tabId) !== noted;

  try {
    let result: T;
    try {
      result = await call();
    } catch (error) {
      if (isStale()) throw new Error(SFTP_STALE);
      const text = errorText(error);
      if (isLostConnectionError(text)) {
        needsReconnect.add(tabId);
        generations.set(tabId, (generations.get(tabId) ?? 0) + 1);
        dispatchPageEvent("keldarion:sftp-disconnected", { tabId });
        throw new Error(`SFTP_CONNECTION_LOST: ${text}`);
      }
      throw error;
    }
    if (isStale()) throw new Error(SFTP_STALE);
    return result;
  } finally {
    unsubscribe();
    trimClosedTab(tabId);
  }
}

/** For tests: forget every tab's guard state. */
export function resetSftpGuard(): void {
  generations.clear();
  needsReconnect.clear();
}
