import { useEffect, useRef, useState } from "react";
import { disconnect_ssh } from "../../lib/commands";
import { useSettingsStore } from "../../stores/settingsStore";
import { useTabStore, type Tab } from "../../stores/tabStore";
import { Dialog } from "../dialogs/Dialog";
import { focusActiveTerminal } from "../terminal/terminalFocus";
import "../dialogs/dialogs.css";
import "./tabs.css";

/** Disconnects first so the back end has let go before the tab and its view disappear. */
export async function closeTabWithDisconnect(tabId: string): Promise<void> {
  try {
    await disconnect_ssh(tabId);
  } catch {
    /* the view's teardown disconnects again */
  }
  useTabStore.getState().closeTab(tabId);
  // The close button pressed is gone with its tab: the keys go on to the terminal on screen.
  focusActiveTerminal();
}

function CloseConfirmDialog({ tab, onConfirm, onCancel }: { tab: Tab; onConfirm: () => void; onCancel: () => void }) {
  const closeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => closeRef.current?.focus(), []);
  return (
    <Dialog
      titleId="tab-close-confirm-title"
      title="Close Connection"
      onClose={onCancel}
      className="kd-dialog--420"
      closeOnEscape
    >
      <p className="kd-dialog-text">Close connection to "{tab.session_name || "session"}"?</p>
      <div className="dialog-footer">
        <button type="button" className="btn" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="btn btn-danger" ref={closeRef} onClick={onConfirm}>
          Close
        </button>
      </div>
    </Dialog>
  );
}

export function TabBar() {
  const tabs = useTabStore((s) => s.tabs);
  const activeTabId = useTabStore((s) => s.activeTabId);
  const setActiveTab = useTabStore((s) => s.setActiveTab);
  const [confirming, setConfirming] = useState<Tab | null>(null);
  const barRef = useRef<HTMLDivElement>(null);

  // With many tabs the bar scrolls: keep the active one in view.
  useEffect(() => {
    const active = barRef.current?.querySelector<HTMLElement>('[aria-selected="true"]');
    active?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [activeTabId, tabs.length]);

  if (tabs.length === 0) return null;

  const requestClose = (tab: Tab) => {
    if (useSettingsStore.getState().settings.confirm_close) setConfirming(tab);
    else void closeTabWithDisconnect(tab.id);
  };

  return (
    <>
      <div className="tab-bar" role="tablist" aria-label="Open connections" ref={barRef}>
        {tabs.map((tab) => {
          const active = tab.id === activeTabId;
          return (
            <div
              key={tab.id}
              className={`tab-bar__tab${active ? " tab-bar__tab--active" : ""}`}
              role="tab"
              aria-selected={active}
              tabIndex={0}
              onClick={() => {
                setActiveTab(tab.id);
                focusActiveTerminal();
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter" || e.key === " ") {
                  e.preventDefault();
                  setActiveTab(tab.id);
                }
              }}
            >
              <span className={`tab-bar__badge tab-bar__badge--${tab.status}`} title={tab.status} />
              <span className="tab-bar__name">{tab.session_name}</span>
              <button
                type="button"
                className="tab-bar__close"
                aria-label="Close tab"
                onClick={(e) => {
                  e.stopPropagation();
                  requestClose(tab);
                }}
              >
                ×
              </button>
            </div>
          );
        })}
      </div>
      {confirming && (
        <CloseConfirmDialog
          tab={confirming}
          onCancel={() => setConfirming(null)}
          onConfirm={() => {
            const id = confirming.id;
            setConfirming(null);
            void closeTabWithDisconnect(id);
          }}
        />
      )}
    </>
  );
}
