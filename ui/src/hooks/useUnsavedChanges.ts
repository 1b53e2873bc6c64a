import { useEffect } from "react";
import { holdStake } from "../lib/closeQuestion";
import { useTabStore } from "../stores/tabStore";

/**
 * While `dirty`, closing the window or the tab would lose "Unsaved changes to {what}" of the
 * tab's session: both ask first.
 */
export function useUnsavedChanges(tabId: string, what: string, dirty: boolean): void {
  const sessionName = useTabStore((s) => s.tabs.find((t) => t.id === tabId)?.session_name ?? "");
  useEffect(() => {
    if (!dirty) return;
    return holdStake(`Unsaved changes to ${what}${sessionName ? ` (${sessionName})` : ""}`, tabId);
  }, [dirty, what, sessionName, tabId]);
}
