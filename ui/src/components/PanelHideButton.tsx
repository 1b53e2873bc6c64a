import { dispatchPageEvent } from "../lib/events";
import { PanelHideIcon } from "./Icons";

const PANELS = {
  left: { event: "keldarion:toggle-sidebar", title: "Hide sidebar", label: "Collapse sidebar" },
  right: { event: "keldarion:toggle-right-panel", title: "Hide panel", label: "Collapse panel" },
} as const;

/**
 * A side panel's own hide button. It draws the panel folding away, not an arrow: the resize handle
 * beside the panel has the arrow button, and two arrows side by side look like two different things.
 */
export function PanelHideButton({ side }: { side: "left" | "right" }) {
  const { event, title, label } = PANELS[side];
  return (
    <button
      type="button"
      className="panel-minimize-btn"
      title={title}
      aria-label={label}
      onClick={() => dispatchPageEvent(event)}
    >
      <PanelHideIcon side={side} size={14} />
    </button>
  );
}
