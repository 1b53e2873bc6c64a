// Pasting text at a tab's shell prompt without running it. The terminal view owns the emulator,
// so it answers a page event; this module decides what may be sent.
import { dispatchPageEvent, type PageEventDetails } from "./events";

export const BRACKET_START = "\x1b[200~";
export const BRACKET_END = "\x1b[201~";

/** What the view answers: the text went out, or it has several lines and needs the user's yes. */
export type PasteAnswer = "sent" | "confirm";
export type PasteOutcome = "sent" | "cancelled" | "empty";

/**
 * Line breaks become "\n" (a carriage return counts as one); every other C0 control but TAB,
 * DEL and the C1 controls go, so a pasted text cannot press Enter, Escape or Ctrl keys by
 * itself. TAB stays: it runs nothing, and scripts and Makefiles need it.
 * Breaks at the end would run the last line and are dropped.
 */
export function cleanPasteText(text: string): string {
  return text
    .replace(/\r\n?/g, "\n")
    .replace(/[\x00-\x08\x0b-\x1f\x7f-\x9f]/g, "")
    .replace(/\n+$/, "");
}

export const pasteLineCount = (text: string): number => cleanPasteText(text).split("\n").length;

/**
 * The text to send for a paste, or null when it has several lines, the terminal has not asked
 * for bracketed paste and the user has not confirmed that the lines will run.
 */
export function pasteData(text: string, bracketedPasteMode: boolean, confirmed: boolean): string | null {
  const clean = cleanPasteText(text);
  if (!clean.includes("\n")) return clean;
  // Inside the brackets a line break is only text; outside it is Enter, as a terminal sends it.
  const lines = clean.replace(/\n/g, "\r");
  if (bracketedPasteMode) return BRACKET_START + lines + BRACKET_END;
  return confirmed ? lines : null;
}

export const NO_TERMINAL = "No terminal for this tab";

/**
 * Whether pasting `text` into the terminal of `tabId` would run its lines (several lines and no
 * bracketed paste), asked without sending anything. Rejects when the tab has no terminal.
 */
export async function pasteWouldRun(tabId: string, text: string): Promise<boolean> {
  const detail: PageEventDetails["keldarion:terminal-paste"] = { tabId, text, confirmed: false, probe: true };
  dispatchPageEvent("keldarion:terminal-paste", detail);
  return (await (detail.result ?? Promise.reject(NO_TERMINAL))) === "confirm";
}

/**
 * Pastes `text` into the terminal of `tabId` as a paste made there: through its question when
 * the lines would run, and the keys typed while it shows follow the paste. Rejects when the tab
 * has no terminal.
 */
export function pasteAsTerminal(tabId: string, text: string, subject?: string): Promise<PasteOutcome> {
  const detail: PageEventDetails["keldarion:paste"] = { tabId, text, subject };
  dispatchPageEvent("keldarion:paste", detail);
  return detail.result ?? Promise.reject(NO_TERMINAL);
}

/**
 * Pastes into the terminal of `tabId`. `confirmRun` is asked only for several lines that the
 * shell would run; the promise rejects with the write's error text when sending fails.
 */
export async function pasteToTerminal(
  tabId: string,
  text: string,
  confirmRun: (lineCount: number) => Promise<boolean>,
): Promise<PasteOutcome> {
  if (cleanPasteText(text) === "") return "empty";
  const ask = (confirmed: boolean): Promise<PasteAnswer> => {
    const detail: PageEventDetails["keldarion:terminal-paste"] = { tabId, text, confirmed };
    dispatchPageEvent("keldarion:terminal-paste", detail);
    return detail.result ?? Promise.reject(NO_TERMINAL);
  };
  if ((await ask(false)) === "sent") return "sent";
  if (!(await confirmRun(pasteLineCount(text)))) return "cancelled";
  await ask(true);
  return "sent";
}
