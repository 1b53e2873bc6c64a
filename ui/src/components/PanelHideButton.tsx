import { dispatchPageEvent } from "../lib/events";

// The icon: the panel's box, its edge, and an arrow toward that edge.
const PANELS = {
  left: {
    event: "keldarion:toggle-sidebar",
    title: "Hide sidebar",
    label: "Collapse sidebar",
    path: "M9 4v16M16 9l-3 3 3 3",
  },
  right: {
    event: "keldarion:toggle-right-panel",
    title: "Hide panel",
    label: "Collapse panel",
    path: "M15 4v16M8 9l3 3-3 3",
  },
} as const;

/**
 * A side panel's own hide button. It draws the panel folding away, not an arrow: the resize handle
 * beside the panel has the arrow button, and two arrows side by side look like two different things.
 */
export function PanelHideButton({ side }: { side: "left" | "right" }) {
  const { event, title, label, path } = PANELS[side];
  return (
    <button
      type="button"
      className="panel-minimize-btn"
      title={title}
      aria-label={label}
      onClick={() => dispatchPageEvent(event)}
    >
      <svg
        width="14"
        height="14"
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth={2}
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden="true"
        focusable="false"
      >
        <rect x="3" y="4" width="18" height="16" rx="2" />
        <path d={path} />
      </svg>
    </button>
  );
}
