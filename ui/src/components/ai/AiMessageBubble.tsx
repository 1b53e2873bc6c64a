import { lazy, memo, Suspense } from "react";
import type { LinkTarget } from "../terminal/terminalText";

const AiMarkdown = lazy(() => import("./AiMarkdown"));

export type AiRole = "user" | "assistant" | "error" | "system";

export interface AiMessageBubbleProps {
  role: AiRole;
  content: string;
  timestamp?: number;
  streaming?: boolean;
  tabId: string;
  onLink: (link: LinkTarget) => void;
}

// Made once: a time format costs more to set up than to use, and each new message shows one.
let clock: Intl.DateTimeFormat | null = null;
const timeOf = (timestamp: number) =>
  (clock ??= new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit" })).format(timestamp);

export const AiMessageBubble = memo(function AiMessageBubble({
  role,
  content,
  timestamp,
  streaming = false,
  tabId,
  onLink,
}: AiMessageBubbleProps) {
  const plain = <div className="ai-bubble-text">{content}</div>;
  return (
    <div className={`ai-bubble ai-bubble--${role}${streaming ? " ai-bubble--streaming" : ""}`}>
      {role === "assistant" ? (
        <div className="ai-markdown">
          <Suspense fallback={plain}>
            <AiMarkdown content={content} tabId={tabId} onLink={onLink} />
          </Suspense>
        </div>
      ) : (
        plain
      )}
      {timestamp !== undefined && (
        <time className="ai-bubble-timestamp" dateTime={new Date(timestamp).toISOString()}>
          {timeOf(timestamp)}
        </time>
      )}
    </div>
  );
});
