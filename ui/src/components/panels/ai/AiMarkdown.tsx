// Loaded on first use: the Markdown renderer is large and no other view needs it.
import { useMemo, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { linkTarget, type LinkTarget } from "../../terminal/terminalText";
import { AiCodeBlock } from "./AiCodeBlock";

const textOf = (children: ReactNode): string =>
  Array.isArray(children) ? children.map(textOf).join("") : typeof children === "string" ? children : "";

export interface AiMarkdownProps {
  content: string;
  tabId: string;
  onLink: (link: LinkTarget) => void;
}

export default function AiMarkdown({ content, tabId, onLink }: AiMarkdownProps) {
  const components = useMemo<Components>(
    () => ({
      pre: ({ children }) => <>{children}</>,
      code: ({ className, children }) => {
        const text = textOf(children);
        const language = /(?:^|\s)language-(\S+)/.exec(className ?? "")?.[1];
        if (language !== undefined || (!className && text.includes("\n"))) {
          return <AiCodeBlock language={language} code={text.replace(/\n$/, "")} tabId={tabId} />;
        }
        return <code className="ai-inline-code">{children}</code>;
      },
      // The page must never navigate away: every link goes through the same check and
      // question as a terminal link, and one that fails the check does nothing.
      a: ({ href, children }) => (
        <a
          href={href}
          target="_blank"
          rel="noreferrer noopener"
          onClick={(e) => {
            e.preventDefault();
            const target = href ? linkTarget(href) : null;
            if (target) onLink(target);
          }}
        >
          {children}
        </a>
      ),
    }),
    [tabId, onLink],
  );
  return (
    <ReactMarkdown remarkPlugins={[remarkGfm]} components={components} skipHtml>
      {content}
    </ReactMarkdown>
  );
}
