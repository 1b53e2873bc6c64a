// The page's side of the Markdown worker: parsed trees by source text, and their rendering with
// the same options as react-markdown's own.
import type { Element, Nodes, Root } from "hast";
import { toJsxRuntime, type Components as JsxComponents } from "hast-util-to-jsx-runtime";
import { useEffect, useReducer } from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import type { Components } from "react-markdown";
import { defaultUrlTransform } from "react-markdown";

// Enough for every piece of a few long answers; an evicted piece is only parsed again.
const KEPT_TREES = 400;

// A tree, or null when the worker could not parse that text.
const trees = new Map<string, Root | null>();
const waiting = new Set<string>();
const listeners = new Set<() => void>();
// undefined: not started yet; null: no worker here (the page parses for itself).
let worker: Worker | null | undefined;

function safeUrls(node: Nodes) {
  if (node.type === "element") {
    const props = (node as Element).properties;
    for (const key of ["href", "src"]) {
      if (typeof props[key] === "string") props[key] = defaultUrlTransform(props[key] as string);
    }
  }
  if ("children" in node) node.children.forEach(safeUrls);
}

function keep(source: string, tree: Root | null) {
  waiting.delete(source);
  trees.set(source, tree);
  for (const old of trees.keys()) {
    if (trees.size <= KEPT_TREES) break;
    trees.delete(old);
  }
  listeners.forEach((notify) => notify());
}

function startWorker(): Worker | null {
  if (worker !== undefined) return worker;
  worker = null;
  if (typeof Worker === "undefined") return null;
  try {
    const w = new Worker(new URL("./markdownWorker.ts", import.meta.url), { type: "module" });
    w.onmessage = (e: MessageEvent<{ source: string; tree: Root | null }>) => {
      if (e.data.tree) safeUrls(e.data.tree);
      keep(e.data.source, e.data.tree);
    };
    // A worker that cannot run leaves every piece to the page.
    w.onerror = () => {
      worker = null;
      w.terminate();
      [...waiting].forEach((source) => keep(source, null));
    };
    worker = w;
  } catch {
    worker = null;
  }
  return worker;
}

/** Hands `source` to the worker ahead of its render; false when there is no worker. */
export function prefetchTree(source: string): boolean {
  const w = startWorker();
  if (!w) return false;
  if (!trees.has(source) && !waiting.has(source)) {
    waiting.add(source);
    w.postMessage({ source });
  }
  return true;
}

/** The parsed tree of `source`: undefined while the worker has it, null when the page must parse. */
export function useParsedTree(source: string): Root | null | undefined {
  const [, changed] = useReducer((n: number) => n + 1, 0);
  const known = trees.has(source);
  useEffect(() => {
    if (known) return;
    const notify = () => {
      if (trees.has(source)) changed();
    };
    listeners.add(notify);
    notify(); // it may have come between the render and now
    return () => void listeners.delete(notify);
  }, [source, known]);
  if (known) return trees.get(source) ?? null;
  return prefetchTree(source) ? undefined : null;
}

// react-markdown's component map, typed by that package for React's wider return type.
export const renderTree = (tree: Root, components: Components) =>
  toJsxRuntime(tree, {
    Fragment,
    components: components as unknown as Partial<JsxComponents>,
    ignoreInvalidStyle: true,
    jsx,
    jsxs,
    passKeys: true,
    passNode: true,
  });
