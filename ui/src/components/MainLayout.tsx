import { useEffect, useLayoutEffect } from "react";
import { panelRoom, useWindowWidth } from "../hooks/panelRoom";
import { TabScope } from "../hooks/tabScope";
import type { ResizablePanel } from "../hooks/useResizablePanel";
import { layoutShown, onRegionKey } from "../lib/regions";
import { useTabStore } from "../stores/tabStore";
import { MonitorStrip } from "./monitor/MonitorStrip";
import { LEFT_HANDLE_TITLES, RIGHT_HANDLE_TITLES, ResizeHandle } from "./ResizeHandle";
import { RightPanel } from "./RightPanel";
import { Sidebar } from "./sidebar/Sidebar";
import { StatusBar } from "./StatusBar";
import { TabBar } from "./tabs/TabBar";
import { TerminalView } from "./terminal/TerminalView";
import { Welcome } from "./Welcome";

export function MainLayout({ left, right }: { left: ResizablePanel; right: ResizablePanel }) {
  const tabs = useTabStore((s) => s.tabs);
  const activeTabId = useTabStore((s) => s.activeTabId);
  const activeTab = tabs.find((t) => t.id === activeTabId) ?? null;
  // The stored width stays the panel's width; a narrow window only caps it.
  const room = panelRoom(useWindowWidth(), left, activeTab ? right : null);
  // A keyboard sent home while the vault was being opened lands here.
  useLayoutEffect(layoutShown, []);
  useEffect(() => {
    document.addEventListener("keydown", onRegionKey);
    return () => document.removeEventListener("keydown", onRegionKey);
  }, []);

  return (
    <div className="app-layout">
      <aside
        className="left-panel"
        data-region="sidebar"
        style={{ width: left.collapsed ? 0 : left.width, maxWidth: room.left }}
      >
        <Sidebar />
      </aside>
      <ResizeHandle panel={left} side="left" titles={LEFT_HANDLE_TITLES} />
      <main className="main-column">
        <TabBar />
        <div className="content-area">
          {activeTab ? (
            <>
              <div className="terminal-area" data-region="terminal">
                {tabs.map((tab) => (
                  <div key={tab.id} className="terminal-box" hidden={tab.id !== activeTab.id}>
                    <TabScope.Provider value={tab.id}>
                      <TerminalView tabId={tab.id} sessionId={tab.session_id} />
                      <MonitorStrip tabId={tab.id} />
                    </TabScope.Provider>
                  </div>
                ))}
              </div>
              <ResizeHandle panel={right} side="right" titles={RIGHT_HANDLE_TITLES} />
              <aside
                className="right-panel-box"
                data-region="panel"
                style={{ width: right.collapsed ? 0 : right.width, maxWidth: room.right }}
              >
                {tabs.map((tab) => (
                  <div key={tab.id} className="right-panel-slot" hidden={tab.id !== activeTab.id}>
                    <TabScope.Provider value={tab.id}>
                      <RightPanel tabId={tab.id} />
                    </TabScope.Provider>
                  </div>
                ))}
              </aside>
            </>
          ) : (
            <Welcome />
          )}
        </div>
        {activeTab && <StatusBar tab={activeTab} />}
      </main>
    </div>
  );
}
