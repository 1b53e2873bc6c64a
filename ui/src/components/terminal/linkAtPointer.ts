// The link under the pointer, read from the buffer when the user clicks. The emulator finds a
// row's links when the pointer enters the row and keeps them until it leaves; output printed
// meanwhile can put another link (or none) in the same cells, so the address it hands to a
// click may no longer be on screen.
import type { IBufferLine, Terminal } from "@xterm/xterm";

/** Plain http(s) addresses in the output: used both to find them and to read them at a click. */
export const PLAIN_LINK = /(https?|HTTPS?):[/]{2}[^\s"'!*(){}|\\^<>`]*[^\s"':,.!?{}|\\^~[\]`()<>]/;

export type LinkKind = "osc" | "plain";

export interface Cell {
  /** Column, 0-based. */
  x: number;
  /** Buffer line, 0-based (scrollback included). */
  y: number;
}

interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The viewport cell at a point of the terminal's screen, or null outside it or before layout. */
export function cellAt(screen: Box, cols: number, rows: number, clientX: number, clientY: number): Cell | null {
  if (screen.width <= 0 || screen.height <= 0 || cols < 1 || rows < 1) return null;
  const x = Math.floor(((clientX - screen.left) * cols) / screen.width);
  const y = Math.floor(((clientY - screen.top) * rows) / screen.height);
  if (x < 0 || y < 0 || x >= cols || y >= rows) return null;
  return { x, y };
}

// OSC 8 targets are not in the public buffer API: the cell's link id and the id's address are
// read from the emulator's own records (the unit tests pin them to the installed version).
interface LinkRecords {
  _core?: { _oscLinkService?: { getLinkData(id: number): { uri?: string } | undefined } };
}

/** The OSC 8 address of a cell, or null when the cell holds no link now. */
export function oscLinkAt(term: Terminal, cell: Cell): string | null {
  const line = term.buffer.active.getLine(cell.y);
  const data = line?.getCell(cell.x) as { extended?: { urlId?: number } } | undefined;
  const id = data?.extended?.urlId;
  if (!id) return null;
  return (term as unknown as LinkRecords)._core?._oscLinkService?.getLinkData(id)?.uri ?? null;
}

/** The plain address covering a cell, found in the cell's whole wrapped line as it is now. */
export function plainLinkAt(term: Terminal, cell: Cell): string | null {
  const buffer = term.buffer.active;
  let first = cell.y;
  while (first > 0 && buffer.getLine(first)?.isWrapped) first--;
  // The text of the wrapped line and, per character, the cell it came from.
  let text = "";
  let target = -1;
  const place = (line: IBufferLine, y: number) => {
    for (let x = 0; x < line.length; x++) {
      const chars = line.getCell(x);
      if (!chars || chars.getWidth() === 0) continue;
      if (y === cell.y && x <= cell.x) target = text.length;
      text += chars.getChars() || " ";
    }
  };
  for (let y = first; ; y++) {
    const line = buffer.getLine(y);
    if (!line || (y > first && !line.isWrapped)) break;
    place(line, y);
  }
  if (target < 0) return null;
  const all = new RegExp(PLAIN_LINK.source, "g");
  for (const match of text.matchAll(all)) {
    if (match.index <= target && target < match.index + match[0].length) return match[0];
  }
  return null;
}

/** The link of the given kind under a click, as the buffer holds it now. */
export function linkUnderPointer(term: Terminal, event: MouseEvent, kind: LinkKind): string | null {
  const screen = term.element?.querySelector(".xterm-screen");
  if (!screen) return null;
  const cell = cellAt(screen.getBoundingClientRect(), term.cols, term.rows, event.clientX, event.clientY);
  if (!cell) return null;
  const at = { x: cell.x, y: cell.y + term.buffer.active.viewportY };
  return kind === "osc" ? oscLinkAt(term, at) : plainLinkAt(term, at);
}
