// Loaded on first use: the Markdown renderer is large and no other view needs it.
import { memo, useMemo, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { linkTarget, type LinkTarget } from "../terminal/terminalText";
import { AiCodeBlock } from "./AiCodeBlock";
import { prefetchTree, renderTree, useParsedTree } from "./workerMarkdown";

const textOf = (children: ReactNode): string =>
  Array.isArray(children) ? children.map(textOf).join("") : typeof children === "string" ? children : "";

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

/**
 * The text cut at blank lines outside fenced code, so a growing answer re-parses only its end. A blank line before an indented line stays inside (list item or indented code).
 */
export function markdownBlocks(text: string): string[] {
  const lines = text.split("\n");
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  lines.forEach((line, i) => {
    const mark = FENCE.exec(line)?.[1];
    if (fence === null && mark) fence = mark;
    else if (fence !== null && mark && mark[0] === fence[0] && mark.length >= fence.length && line.trim() === mark) {
      fence = null;
    }
    const splits = fence === null && line.trim() === "" && !/^( {4}|\t)/.test(lines[i + 1] ?? "");
    if (!splits) current.push(line);
    else if (current.length > 0) {
      blocks.push(current.join("\n"));
      current = [];
    }
  });
  if (current.length > 0) blocks.push(current.join("\n"));
  return blocks;
}

/**
 * Consecutive blocks joined into pieces of at least `minLength` characters, cut only where
 * `markdownBlocks` cuts. A piece is closed once it is long enough, so the text before the last
 * piece never changes as the answer grows. Each piece costs a parser of its own, and a parse of
 * one long text costs more than its pieces: a few kilobytes each keeps both small.
 */
export function markdownPieces(blocks: readonly string[], minLength = PIECE_LENGTH): string[] {
  const pieces: string[] = [];
  let current: string[] = [];
  let length = 0;
  for (const block of blocks) {
    current.push(block);
    length += block.length + 2;
    if (length >= minLength) {
      pieces.push(current.join("\n\n"));
      current = [];
      length = 0;
    }
  }
  if (current.length > 0) pieces.push(current.join("\n\n"));
  return pieces;
}

const PIECE_LENGTH = 4096;

/**
 * Sends the finished pieces of a growing answer to the parser while its events are still
 * coming in: the page gets no frame to render in during a fast stream.
 */
export function prefetchAnswer(text: string) {
  markdownPieces(markdownBlocks(text)).slice(0, -1).forEach(prefetchTree);
}
const PLUGINS = [remarkGfm];

const Block = memo(function Block({ source, components }: { source: string; components: Components }) {
  const tree = useParsedTree(source);
  const rendered = useMemo(() => (tree ? renderTree(tree, components) : null), [tree, components]);
  // The text as it stands, for the moment until its tree comes back.
  if (tree === undefined) return <div className="ai-markdown-pending">{source}</div>;
  if (tree === null) {
    return (
      <ReactMarkdown remarkPlugins={PLUGINS} components={components} skipHtml>
        {source}
      </ReactMarkdown>
    );
  }
  return rendered;
});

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
  const pieces = useMemo(() => markdownPieces(markdownBlocks(content)), [content]);
  return (
    <>
      {pieces.map((source, i) => (
        <div key={i} className="ai-markdown-piece">
          <Block source={source} components={components} />
        </div>
      ))}
    </>
  );
}
