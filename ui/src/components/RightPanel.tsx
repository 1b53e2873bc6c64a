import { useEffect, useRef, useState } from "react";
import type { ComponentType } from "react";
import { dispatchPageEvent, onPageEvent } from "../lib/events";
import { holdExplainRequest } from "../lib/explainRequests";
import { ClockIcon, FolderIcon, PromptIcon, PulseIcon, StarIcon } from "./Icons";
import { AiPanel } from "./ai/AiPanel";
import { CrontabPanel } from "./cron/CrontabPanel";
import { ProcessPanel } from "./processes/ProcessPanel";
import { SavedCommandsPanel } from "./saved-commands/SavedCommandsPanel";
import { SftpPanel } from "./files/SftpPanel";

export type RightTabKey = "files" | "ai" | "commands" | "cron" | "processes";

interface RightTab {
  key: RightTabKey;
  label: string;
  title: string;
  Icon: ComponentType<{ size?: number }>;
  Content: ComponentType<{ tabId: string }>;
}

const RIGHT_TABS: RightTab[] = [
  { key: "files", label: "Files", title: "Files", Icon: FolderIcon, Content: SftpPanel },
  { key: "ai", label: "AI", title: "AI Assistant", Icon: StarIcon, Content: AiPanel },
  { key: "commands", label: "Commands", title: "Saved Commands", Icon: PromptIcon, Content: SavedCommandsPanel },
  { key: "cron", label: "Cron", title: "Cron Jobs", Icon: ClockIcon, Content: CrontabPanel },
  { key: "processes", label: "Processes", title: "Processes", Icon: PulseIcon, Content: ProcessPanel },
];

export function RightPanel({ tabId }: { tabId: string }) {
  const [shown, setShown] = useState<RightTabKey>("files");
  const [mounted, setMounted] = useState<ReadonlySet<RightTabKey>>(() => new Set<RightTabKey>(["files"]));
  // Read synchronously inside the event handler: the AI panel may hear the same event itself.
  const mountedRef = useRef(mounted);
  mountedRef.current = mounted;

  const show = (key: RightTabKey) => {
    setShown(key);
    if (!mountedRef.current.has(key)) {
      const next = new Set(mountedRef.current).add(key);
      mountedRef.current = next;
      setMounted(next);
    }
  };

  useEffect(
    () =>
      onPageEvent("keldarion:explain-with-ai", (detail) => {
        if (!detail || detail.tabId !== tabId) return;
        if (!mountedRef.current.has("ai")) holdExplainRequest({ tabId, selectedText: detail.selectedText });
        show("ai");
      }),
    [tabId],
  );

  const domId = (prefix: string, key: RightTabKey) => `${prefix}${key}-${tabId}`;

  return (
    <div className="right-panel">
      <div className="right-panel__header">
        <div className="right-panel__tabs" role="tablist" aria-label="Tab tools">
          {RIGHT_TABS.map(({ key, label, title, Icon }) => (
            <button
              key={key}
              type="button"
              role="tab"
              id={domId("right-tab-", key)}
              aria-selected={shown === key}
              aria-controls={domId("right-tabpanel-", key)}
              className={`right-panel__tab${shown === key ? " right-panel__tab--active" : ""}`}
              title={title}
              onClick={() => show(key)}
            >
              <Icon size={14} />
              <span>{label}</span>
            </button>
          ))}
        </div>
        <button
          type="button"
          className="panel-minimize-btn"
          title="Hide panel"
          aria-label="Collapse panel"
          onClick={() => dispatchPageEvent("keldarion:toggle-right-panel")}
        >
          »
        </button>
      </div>
      <div className="right-panel__body">
        {RIGHT_TABS.filter(({ key }) => mounted.has(key)).map(({ key, Content }) => (
          <div
            key={key}
            role="tabpanel"
            id={domId("right-tabpanel-", key)}
            aria-labelledby={domId("right-tab-", key)}
            className="right-panel__content"
            hidden={shown !== key}
          >
            <Content tabId={tabId} />
          </div>
        ))}
      </div>
    </div>
  );
}
