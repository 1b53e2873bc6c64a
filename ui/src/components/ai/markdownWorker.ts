// Parses answer Markdown off the page's thread: a long answer arrives while the page is busy
// taking in its events, and parsing it there would stall the window for seconds.
import type { Nodes } from "hast";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified } from "unified";

// Raw HTML is not carried over into the tree: answers never render markup of their own.
const processor = unified().use(remarkParse).use(remarkGfm).use(remarkRehype).freeze();

// Positions are never read on the page, and copying them over is most of a tree's cost there.
function dropPositions(node: Nodes) {
  delete node.position;
  if ("children" in node) node.children.forEach(dropPositions);
}

self.onmessage = (e: MessageEvent<{ source: string }>) => {
  const { source } = e.data;
  let tree = null;
  try {
    tree = processor.runSync(processor.parse(source));
    dropPositions(tree);
  } catch {
    /* the page then parses this piece itself */
  }
  self.postMessage({ source, tree });
};
