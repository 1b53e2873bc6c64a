import { useEffect } from "react";
import { useEscape } from "../dialogs/useEscape";
import { StarIcon } from "../Icons";

export function TerminalContextMenu({
  x,
  y,
  onExplain,
  onCopy,
  onClose,
}: {
  x: number;
  y: number;
  onExplain: () => void;
  onCopy: () => void;
  onClose: () => void;
}) {
  // The terminal under the menu keeps the focus: Escape must reach the menu before it.
  useEscape(true, onClose, { first: true });
  useEffect(() => {
    // Deferred so the click that opened nothing (right-click release) does not close it at once.
    const timer = setTimeout(() => document.addEventListener("click", onClose));
    return () => {
      clearTimeout(timer);
      document.removeEventListener("click", onClose);
    };
  }, [onClose]);

  return (
    <div className="context-menu" role="menu" aria-label="Terminal context menu" style={{ left: x, top: y }}>
      <button type="button" role="menuitem" className="context-menu-item" onClick={onExplain}>
        <StarIcon size={14} />
        Explain with AI
      </button>
      <div className="context-menu-rule" role="separator" />
      <button type="button" role="menuitem" className="context-menu-item" onClick={onCopy}>
        <svg
          width="14"
          height="14"
          viewBox="0 0 24 24"
          fill="none"
          stroke="currentColor"
          strokeWidth={2}
          aria-hidden="true"
        >
          <rect x="9" y="9" width="12" height="12" rx="2" />
          <path d="M5 15V5a2 2 0 0 1 2-2h10" />
        </svg>
        Copy
      </button>
    </div>
  );
}
