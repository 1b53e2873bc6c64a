import { useCallback, useEffect, useRef, useState } from "react";
import type { MouseEvent as ReactMouseEvent } from "react";
import { storageGet, storageSet } from "../lib/storageKeys";

export type PanelSide = "left" | "right";

export interface ResizablePanel {
  width: number;
  min: number;
  collapsed: boolean;
  toggleCollapse: () => void;
  onMouseDown: (e: ReactMouseEvent) => void;
  onDoubleClick: () => void;
}

const clamp = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));

export function readStoredWidth(key: string, defaultWidth: number, min: number, max: number): number {
  const raw = storageGet(key);
  if (raw === null || !/^\s*[+-]?\d+/.test(raw)) return defaultWidth;
  const value = Number.parseInt(raw, 10);
  return Number.isFinite(value) ? clamp(value, min, max) : defaultWidth;
}

export function useResizablePanel(
  defaultWidth: number,
  min: number,
  max: number,
  storageKey: string,
  side: PanelSide,
): ResizablePanel {
  const [width, setWidth] = useState(() => readStoredWidth(storageKey, defaultWidth, min, max));
  const [collapsed, setCollapsed] = useState(() => storageGet(`${storageKey}-collapsed`) === "true");
  const dragCleanup = useRef<(() => void) | null>(null);

  useEffect(() => storageSet(storageKey, String(width)), [storageKey, width]);
  useEffect(() => storageSet(`${storageKey}-collapsed`, collapsed ? "true" : "false"), [storageKey, collapsed]);
  useEffect(() => () => dragCleanup.current?.(), []);

  const toggleCollapse = useCallback(() => setCollapsed((c) => !c), []);

  const onMouseDown = useCallback(
    (e: ReactMouseEvent) => {
      e.preventDefault();
      dragCleanup.current?.();
      const startX = e.clientX;
      const startWidth = width;
      const body = document.body.style;
      const previousCursor = body.cursor;
      const previousSelect = body.userSelect;
      body.cursor = "col-resize";
      body.userSelect = "none";

      const onMove = (ev: MouseEvent) => {
        const delta = side === "left" ? ev.clientX - startX : startX - ev.clientX;
        setWidth(clamp(startWidth + delta, min, max));
      };
      const end = () => {
        document.removeEventListener("mousemove", onMove);
        document.removeEventListener("mouseup", end);
        body.cursor = previousCursor;
        body.userSelect = previousSelect;
        dragCleanup.current = null;
      };
      document.addEventListener("mousemove", onMove);
      document.addEventListener("mouseup", end);
      dragCleanup.current = end;
    },
    [width, side, min, max],
  );

  const onDoubleClick = useCallback(() => setWidth(defaultWidth), [defaultWidth]);

  return { width, min, collapsed, toggleCollapse, onMouseDown, onDoubleClick };
}
