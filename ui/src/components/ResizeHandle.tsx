import type { PanelSide, ResizablePanel } from "../hooks/useResizablePanel";

export interface ResizeHandleTitles {
  expand: string;
  resize: string;
  show: string;
  hide: string;
}

export const LEFT_HANDLE_TITLES: ResizeHandleTitles = {
  expand: "Expand sidebar",
  resize: "Drag to resize sidebar",
  show: "Show sidebar",
  hide: "Hide sidebar",
};

export const RIGHT_HANDLE_TITLES: ResizeHandleTitles = {
  expand: "Expand panel",
  resize: "Drag to resize file panel",
  show: "Show panel",
  hide: "Hide panel",
};

export function ResizeHandle({
  panel,
  side,
  titles,
}: {
  panel: ResizablePanel;
  side: PanelSide;
  titles: ResizeHandleTitles;
}) {
  const { collapsed } = panel;
  // The glyph points where the panel will move.
  const glyph = side === "left" ? (collapsed ? "»" : "«") : collapsed ? "«" : "»";
  return (
    // The button inside is the keyboard's way to the same; dragging is for the mouse alone.
    <div
      role="presentation"
      className={`resize-handle resize-handle--${side}${collapsed ? " resize-handle--collapsed" : ""}`}
      title={collapsed ? titles.expand : titles.resize}
      onMouseDown={collapsed ? undefined : panel.onMouseDown}
      onDoubleClick={collapsed ? undefined : panel.onDoubleClick}
      onClick={collapsed ? panel.toggleCollapse : undefined}
    >
      <div className="resize-handle__line" />
      <button
        type="button"
        className="resize-handle__button"
        title={collapsed ? titles.show : titles.hide}
        aria-label={collapsed ? titles.show : titles.hide}
        aria-expanded={!collapsed}
        onMouseDown={(e) => e.stopPropagation()}
        onDoubleClick={(e) => e.stopPropagation()}
        onClick={(e) => {
          e.stopPropagation();
          panel.toggleCollapse();
        }}
      >
        {glyph}
      </button>
    </div>
  );
}
