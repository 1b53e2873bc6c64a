// Page-wide DOM events by which the views of one tab talk to each other.

export const PAGE_EVENTS = {
  sftpDisconnected: "keldarion:sftp-disconnected",
  terminalCwd: "keldarion:terminal-cwd",
  sftpNavigate: "keldarion:sftp-navigate",
  getTerminalContext: "keldarion:get-terminal-context",
  explainWithAi: "keldarion:explain-with-ai",
  openImport: "keldarion:open-import",
  toggleSidebar: "keldarion:toggle-sidebar",
  toggleRightPanel: "keldarion:toggle-right-panel",
  terminalPaste: "keldarion:terminal-paste",
  paste: "keldarion:paste",
  focusTerminal: "keldarion:focus-terminal",
  typeAhead: "keldarion:type-ahead",
} as const;

export interface PageEventDetails {
  "keldarion:sftp-disconnected": { tabId: string };
  "keldarion:terminal-cwd": { tabId: string; path: string };
  "keldarion:sftp-navigate": { tabId: string; path: string };
  "keldarion:get-terminal-context": { tabId: string; result: string };
  "keldarion:explain-with-ai": { tabId: string; selectedText: string };
  "keldarion:open-import": undefined;
  "keldarion:toggle-sidebar": undefined;
  "keldarion:toggle-right-panel": undefined;
  /**
   * The active tab's terminal takes the keyboard: once no key is down, unless `now`; it sets
   * `taken` when it is there to take it.
   */
  "keldarion:focus-terminal": { now?: boolean; taken?: boolean } | undefined;
  /** Keys typed for the tab's shell while a question had the keyboard, sent as typed. */
  "keldarion:type-ahead": { tabId: string; text: string };
  /**
   * The tab's terminal view fills `result` (see lib/terminalPaste.ts); unanswered, nothing was sent.
   * With `probe` nothing is written and "sent" means the text would go without confirmation.
   */
  "keldarion:terminal-paste": {
    tabId: string;
    text: string;
    confirmed: boolean;
    probe?: boolean;
    result?: Promise<"sent" | "confirm">;
  };
  /** The tab's terminal pastes as it does a paste of its own and fills `result` with the outcome. */
  "keldarion:paste": {
    tabId: string;
    text: string;
    /** What is pasted, for the question: "This command". */
    subject?: string;
    result?: Promise<"sent" | "cancelled" | "empty">;
  };
}

export type PageEventName = keyof PageEventDetails;

export function dispatchPageEvent<K extends PageEventName>(name: K, detail?: PageEventDetails[K]): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

/** Returns the function that removes the listener. */
export function onPageEvent<K extends PageEventName>(
  name: K,
  handler: (detail: PageEventDetails[K]) => void,
): () => void {
  const listener = (e: Event) => handler((e as CustomEvent<PageEventDetails[K]>).detail);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}
