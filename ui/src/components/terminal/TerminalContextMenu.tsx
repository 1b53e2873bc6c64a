import { useEffect } from "react";
import { useMenuPlacement } from "../../hooks/contextMenu";
import { useEscape } from "../dialogs/useEscape";
import { CopyIcon, StarIcon } from "../Icons";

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

  const { ref, style } = useMenuPlacement(x, y);
  return (
    <div ref={ref} className="context-menu" role="menu" aria-label="Terminal context menu" style={style}>
      <button type="button" role="menuitem" className="context-menu-item" onClick={onExplain}>
        <StarIcon size={14} />
        Explain with AI
      </button>
      <div className="context-menu-rule" role="separator" />
      <button type="button" role="menuitem" className="context-menu-item" onClick={onCopy}>
        <CopyIcon size={14} />
        Copy
      </button>
    </div>
  );
}
