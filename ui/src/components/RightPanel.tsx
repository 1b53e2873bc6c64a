import { useEffect, useRef, useState } from "react";
import type { ComponentType, ReactNode } from "react";
import { onPageEvent } from "../lib/events";
import { useFocusNext } from "../hooks/useFocusNext";
import { holdExplainRequest } from "../lib/explainRequests";
import { onDemand, type OnDemand } from "../lib/onDemand";
import { KEEPS_KEYBOARD, useKeepKeyboard } from "../lib/panelKeyboard";
import { ClockIcon, FolderIcon, PromptIcon, PulseIcon, StarIcon } from "./Icons";
import { PanelHideButton } from "./PanelHideButton";
import { SftpPanel } from "./files/SftpPanel";

export type RightTabKey = "files" | "ai" | "commands" | "cron" | "processes";

type PanelContent = ComponentType<{ tabId: string }>;

interface RightTab {
  key: RightTabKey;
  label: string;
  title: string;
  Icon: ComponentType<{ size?: number }>;
}

const RIGHT_TABS: RightTab[] = [
  { key: "files", label: "Files", title: "Files", Icon: FolderIcon },
  { key: "ai", label: "AI", title: "AI Assistant", Icon: StarIcon },
  { key: "commands", label: "Commands", title: "Saved Commands", Icon: PromptIcon },
  { key: "cron", label: "Cron", title: "Cron Jobs", Icon: ClockIcon },
  { key: "processes", label: "Processes", title: "Processes", Icon: PulseIcon },
];

// The tools other than the files panel are fetched the first time one opens: most tabs never
// show them, and their code would otherwise sit in memory from the start.
const PANELS: Record<RightTabKey, OnDemand<PanelContent>> = {
  files: onDemand(() => Promise.resolve(SftpPanel), SftpPanel),
  ai: onDemand(() => import("./ai/AiPanel").then((m) => m.AiPanel)),
  commands: onDemand(() => import("./saved-commands/SavedCommandsPanel").then((m) => m.SavedCommandsPanel)),
  cron: onDemand(() => import("./cron/CrontabPanel").then((m) => m.CrontabPanel)),
  processes: onDemand(() => import("./processes/ProcessPanel").then((m) => m.ProcessPanel)),
};

/** One tool's box: the keyboard stays in it when the tool draws away the control that had it. */
function ToolBox({
  id,
  labelledBy,
  hidden,
  children,
}: {
  id: string;
  labelledBy: string;
  hidden: boolean;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useKeepKeyboard(ref);
  return (
    <div
      ref={ref}
      role="tabpanel"
      id={id}
      aria-labelledby={labelledBy}
      className="right-panel__content"
      hidden={hidden}
      tabIndex={-1}
      {...{ [KEEPS_KEYBOARD]: "" }}
    >
      {children}
    </div>
  );
}

export function RightPanel({ tabId }: { tabId: string }) {
  const [shown, setShown] = useState<RightTabKey>("files");
  const [mounted, setMounted] = useState<ReadonlySet<RightTabKey>>(() => new Set<RightTabKey>(["files"]));
  // Read synchronously inside the event handler: the AI panel may hear the same event itself.
  const mountedRef = useRef(mounted);
  mountedRef.current = mounted;

  // The last tool picked; one whose code is still loading does not take over from a later pick.
  const pickedRef = useRef<RightTabKey>(shown);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const reveal = (key: RightTabKey) => {
    setShown(key);
    if (!mountedRef.current.has(key)) {
      const next = new Set(mountedRef.current).add(key);
      mountedRef.current = next;
      setMounted(next);
    }
  };

  // A tool opens once its code is here: until then the current one stays, never an empty body.
  const show = (key: RightTabKey) => {
    pickedRef.current = key;
    if (PANELS[key].value) {
      reveal(key);
      return;
    }
    PANELS[key].load().then(
      () => {
        if (live.current && pickedRef.current === key) reveal(key);
      },
      (e) => console.error("Loading the panel failed:", e),
    );
  };
  const focusNext = useFocusNext();
  const showRef = useRef(show);
  showRef.current = show;

  useEffect(
    () =>
      onPageEvent("keldarion:explain-with-ai", (detail) => {
        if (!detail || detail.tabId !== tabId) return;
        if (!mountedRef.current.has("ai")) holdExplainRequest({ tabId, selectedText: detail.selectedText });
        showRef.current("ai");
        // The menu that asked is gone: the keyboard goes to the question box, for the follow-up.
        focusNext(
          () =>
            document
              .getElementById(`right-tabpanel-ai-${tabId}`)
              ?.querySelector<HTMLElement>('textarea[aria-label="AI chat message input"]') ?? null,
        );
      }),
    [tabId, focusNext],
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
              data-region-entry={shown === key || undefined}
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
        <PanelHideButton side="right" />
      </div>
      <div className="right-panel__body">
        {RIGHT_TABS.map(({ key }) => {
          const Content = PANELS[key].value;
          if (!mounted.has(key) || !Content) return null;
          return (
            <ToolBox
              key={key}
              id={domId("right-tabpanel-", key)}
              labelledBy={domId("right-tab-", key)}
              hidden={shown !== key}
            >
              <Content tabId={tabId} />
            </ToolBox>
          );
        })}
      </div>
    </div>
  );
}
