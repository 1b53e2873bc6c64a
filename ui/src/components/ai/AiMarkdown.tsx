// Loaded on first use: the Markdown renderer is large and no other view needs it.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { linkTarget, type LinkTarget } from "../terminal/terminalText";
import { useControlName } from "../../lib/panelKeyboard";
import { AiCodeBlock } from "./AiCodeBlock";
import { useRenderTurn } from "./renderTurns";
import { renderTree, useParsedTree } from "./workerMarkdown";

const textOf = (children: ReactNode): string =>
  Array.isArray(children) ? children.map(textOf).join("") : typeof children === "string" ? children : "";

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

interface Cut {
  text: string;
  /** Where its first line starts in the text cut. */
  start: number;
}

// Whether text[from, to) holds only white space, as `trim` sees it.
function blankAt(text: string, from: number, to: number): boolean {
  for (let i = from; i < to; i++) {
    const c = text.charCodeAt(i);
    if (c === 32 || (c >= 9 && c <= 13)) continue;
    return c >= 0xa0 && text.slice(i, to).trim() === "";
  }
  return true;
}

// Read in place, line by line: a long answer has thousands of lines, and a copy of each (or a
// pattern run on each) costs more than the rest of the cut.
function blocksOf(text: string): Cut[] {
  const blocks: Cut[] = [];
  // The block being made runs from `start` to `end`.
  let start = -1;
  let end = 0;
  let fence: string | null = null;
  for (let at = 0; ;) {
    const newline = text.indexOf("\n", at);
    const eol = newline < 0 ? text.length : newline;
    const c = text.charCodeAt(at);
    // Only a line that starts with a space, ` or ~ can open or close a fence.
    const mark = c === 32 || c === 96 || c === 126 ? FENCE.exec(text.slice(at, eol))?.[1] : undefined;
    if (fence === null && mark) fence = mark;
    else if (fence !== null && mark && mark[0] === fence[0] && mark.length >= fence.length) {
      if (text.slice(at, eol).trim() === mark) fence = null;
    }
    const indentedNext = newline >= 0 && (text.charCodeAt(newline + 1) === 9 || text.startsWith("    ", newline + 1));
    const splits = fence === null && blankAt(text, at, eol) && !indentedNext;
    if (!splits) {
      if (start < 0) start = at;
      end = eol;
    } else if (start >= 0) {
      blocks.push({ text: text.slice(start, end), start });
      start = -1;
    }
    if (newline < 0) break;
    at = newline + 1;
  }
  if (start >= 0) blocks.push({ text: text.slice(start, end), start });
  return blocks;
}

function piecesOf(blocks: readonly Cut[], minLength: number): Cut[] {
  const pieces: Cut[] = [];
  let current: Cut[] = [];
  let length = 0;
  const close = () => {
    pieces.push({ text: current.map((b) => b.text).join("\n\n"), start: current[0].start });
    current = [];
    length = 0;
  };
  for (const block of blocks) {
    current.push(block);
    length += block.text.length + 2;
    if (length >= minLength) close();
  }
  if (current.length > 0) close();
  return pieces;
}

/**
 * The text cut at blank lines outside fenced code, so a growing answer re-parses only its end. A blank line before an indented line stays inside (list item or indented code).
 */
export const markdownBlocks = (text: string): string[] => blocksOf(text).map((b) => b.text);

/**
 * Consecutive blocks joined into pieces of at least `minLength` characters, cut only where
 * `markdownBlocks` cuts. A piece is closed once it is long enough, so the text before the last
 * piece never changes as the answer grows. Each piece costs a parser of its own, and a parse of
 * one long text costs more than its pieces: a few kilobytes each keeps both small.
 */
export const markdownPieces = (blocks: readonly string[], minLength = PIECE_LENGTH): string[] =>
  piecesOf(
    blocks.map((text) => ({ text, start: 0 })),
    minLength,
  ).map((p) => p.text);

const PIECE_LENGTH = 4096;

/**
 * The pieces of a growing answer: a text that extends the previous one is cut again only from
 * its last piece on, since the pieces before it never change.
 */
export class AnswerPieces {
  private text = "";
  private from = 0;
  /** Every piece but the last, which may still grow. */
  private closed: string[] = [];
  pieces: string[] = [];

  constructor(private readonly minLength = PIECE_LENGTH) {}

  update(text: string): string[] {
    if (text === this.text) return this.pieces;
    if (!text.startsWith(this.text)) {
      this.from = 0;
      this.closed = [];
    }
    this.text = text;
    const open = piecesOf(blocksOf(text.slice(this.from)), this.minLength);
    const last = open.pop();
    if (last) {
      this.closed.push(...open.map((p) => p.text));
      this.from += last.start;
    }
    this.pieces = last ? [...this.closed, last.text] : [...this.closed];
    return this.pieces;
  }
}

const PLUGINS = [remarkGfm];

interface BlockProps {
  source: string;
  components: Components;
  /** Called once its Markdown shows. */
  onShown: () => void;
}

const Block = memo(function Block({ source, components, onShown }: BlockProps) {
  const tree = useParsedTree(source);
  const turn = useRenderTurn(tree !== undefined);
  const shown = tree !== undefined && turn;
  useEffect(() => {
    if (shown) onShown();
  }, [shown, onShown]);
  const rendered = useMemo(() => (tree && turn ? renderTree(tree, components) : null), [tree, turn, components]);
  // What this block last showed: while the grown text's new tree is on its way the block keeps
  // it, with only the new end as plain text, rather than flipping the whole piece to the raw
  // Markdown and back with every piece of a stream.
  const last = useRef<{ source: string; node: ReactNode } | null>(null);
  if (tree === undefined || !turn) {
    const before = last.current;
    if (before && source.startsWith(before.source)) {
      return (
        <>
          {before.node}
          <div className="ai-markdown-pending">{source.slice(before.source.length)}</div>
        </>
      );
    }
    return <div className="ai-markdown-pending">{source}</div>;
  }
  const node =
    tree === null ? (
      <ReactMarkdown remarkPlugins={PLUGINS} components={components} skipHtml>
        {source}
      </ReactMarkdown>
    ) : (
      rendered
    );
  last.current = { source, node };
  return node;
});

// How long a piece stays near the view before it is drawn: a scroll that only passes over it
// (the smooth scroll to a new answer's end) draws nothing on the way.
const NEAR_MS = 100;

const observers = new WeakMap<Element, IntersectionObserver>();
const watched = new WeakMap<Element, { near: () => void; timer?: ReturnType<typeof setTimeout> }>();

function seen(entries: IntersectionObserverEntry[]) {
  for (const e of entries) {
    const w = watched.get(e.target);
    if (!w) continue;
    clearTimeout(w.timer);
    w.timer = e.isIntersecting ? setTimeout(w.near, NEAR_MS) : undefined;
  }
}

// Pieces not drawn yet, with what draws each.
const undrawn = new Map<Element, () => void>();
let selectionWatched = false;

// A selection draws every piece it covers: text never drawn could be neither selected nor copied
// (select-all and copy of a long answer).
function drawSelected() {
  const selection = document.getSelection();
  if (!selection || selection.isCollapsed) return;
  for (const [el, near] of [...undrawn]) {
    if (selection.containsNode(el, true)) near();
  }
}

// Calls `near` once `el` stays within a screen of the view of its scrolling list, or once a
// selection takes it in.
function watchNear(el: HTMLElement, near: () => void): () => void {
  if (!selectionWatched) {
    document.addEventListener("selectionchange", drawSelected);
    selectionWatched = true;
  }
  undrawn.set(el, near);
  const root = el.closest(".ai-messages");
  let observer = root ? observers.get(root) : undefined;
  if (!observer) {
    observer = new IntersectionObserver(seen, { root, rootMargin: "100% 0px" });
    if (root) observers.set(root, observer);
  }
  const watching = observer;
  watched.set(el, { near });
  watching.observe(el);
  return () => {
    undrawn.delete(el);
    clearTimeout(watched.get(el)?.timer);
    watched.delete(el);
    watching.unobserve(el);
  };
}

/**
 * One piece of an answer. A piece that was never near the view is only a placeholder: making
 * and styling the thousands of elements of a long answer at once would hold the window, and
 * most of them are never looked at. The last piece, where a following view is, shows at once,
 * and stays once its Markdown has shown; one that a fast stream passed by while it was still
 * plain text waits until it comes near.
 */
const Piece = memo(function Piece({
  source,
  components,
  last,
}: {
  source: string;
  components: Components;
  last: boolean;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState(() => typeof IntersectionObserver === "undefined");
  const markNear = useCallback(() => setNear(true), []);
  const drawn = near || last;
  useEffect(() => {
    if (drawn || !ref.current) return;
    return watchNear(ref.current, markNear);
  }, [drawn, markNear]);
  return (
    <div ref={ref} className={drawn ? "ai-markdown-piece" : "ai-markdown-piece ai-markdown-piece--away"}>
      {drawn && <Block source={source} components={components} onShown={markNear} />}
    </div>
  );
});

export interface AiMarkdownProps {
  content: string;
  tabId: string;
  onLink: (link: LinkTarget) => void;
}

export default function AiMarkdown({ content, tabId, onLink }: AiMarkdownProps) {
  const control = useControlName();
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
          data-control={control("ai-link")}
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
    [tabId, onLink, control],
  );
  const [cutter] = useState(() => new AnswerPieces());
  const pieces = cutter.update(content);
  return (
    <>
      {pieces.map((source, i) => (
        <Piece key={i} source={source} components={components} last={i === pieces.length - 1} />
      ))}
    </>
  );
}
