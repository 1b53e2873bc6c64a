// The side panels keep the widths the user gave them while the window has room. In a narrower
// window they give way before the terminal does: together they shrink, each in proportion to
// what it has above its own minimum, until the terminal has its columns back or both are at
// their minimums. The chosen widths stay stored for a wider window.
import { useEffect, useState } from "react";

/** About 60 columns of the default 14-pixel terminal font, with the view's padding. */
export const TERMINAL_MIN_WIDTH = 520;
export const HANDLE_WIDTH = 5;
export const COLLAPSED_HANDLE_WIDTH = 22;

export interface PanelSize {
  width: number;
  min: number;
  collapsed: boolean;
}

/** The widths the two panels are drawn at; `right` is null when no tab (and so no right panel) is shown. */
export function panelRoom(
  windowWidth: number,
  left: PanelSize,
  right: PanelSize | null,
): { left: number; right: number } {
  const panels = right ? [left, right] : [left];
  const handles = panels.reduce((sum, p) => sum + (p.collapsed ? COLLAPSED_HANDLE_WIDTH : HANDLE_WIDTH), 0);
  const wanted = panels.map((p) => (p.collapsed ? 0 : p.width));
  const excess = wanted.reduce((a, b) => a + b, 0) - Math.max(0, windowWidth - handles - TERMINAL_MIN_WIDTH);
  const give = panels.map((p, i) => (p.collapsed ? 0 : Math.max(0, wanted[i] - p.min)));
  const giveTotal = give.reduce((a, b) => a + b, 0);
  const drawn =
    excess <= 0 || giveTotal === 0
      ? wanted
      : wanted.map((w, i) => Math.floor(w - Math.min(give[i], (excess * give[i]) / giveTotal)));
  return { left: drawn[0], right: right ? drawn[1] : 0 };
}

export function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    onResize();
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return width;
}
