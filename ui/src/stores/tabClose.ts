import { create } from "zustand";
import { stakesOfTab } from "../lib/closeQuestion";
import { disconnect_ssh } from "../lib/commands";
import { dispatchPageEvent } from "../lib/events";
import { useSettingsStore } from "./settingsStore";
import { useTabStore } from "./tabStore";

// The close button pressed is gone with its tab: the keys go on to the terminal on screen.
const focusActiveTerminal = () => dispatchPageEvent("keldarion:focus-terminal");

/** Disconnects first so the back end has let go before the tab and its view disappear. */
export async function closeTabWithDisconnect(tabId: string): Promise<void> {
  try {
    await disconnect_ssh(tabId);
  } catch {
    /* the view's teardown disconnects again */
  }
  useTabStore.getState().closeTab(tabId);
  focusActiveTerminal();
}

// The tab whose close is being asked about; every way of closing a tab (its ×, by mouse or
// key, the disconnect bar's Close) comes through `requestTabClose`.
export const useClosing = create<{ tabId: string | null; dropped: boolean }>(() => ({ tabId: null, dropped: false }));

/** Closes a tab whose connection has ended: nothing to disconnect first. */
export function closeDropped(tabId: string): void {
  useTabStore.getState().closeTab(tabId);
  focusActiveTerminal();
}

/**
 * Closes tab `tabId`, asking first when the tab holds work the close would lose (the same
 * lines the window's close names), or, for a connected tab (not `dropped`), when the user wants
 * every close confirmed.
 */
export function requestTabClose(tabId: string, { dropped = false }: { dropped?: boolean } = {}): void {
  const confirm = !dropped && useSettingsStore.getState().settings.confirm_close;
  if (confirm || stakesOfTab(tabId).length > 0) useClosing.setState({ tabId, dropped });
  else if (dropped) closeDropped(tabId);
  else void closeTabWithDisconnect(tabId);
}
