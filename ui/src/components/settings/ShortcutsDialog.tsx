import { isMacPlatform, pagePlatform } from "../../lib/shortcutKeys";
import { Dialog } from "../dialogs/Dialog";
import "./settings.css";

interface ShortcutGroup {
  title: string;
  rows: Array<[keys: string, description: string]>;
}

export const modKey = (platform: string): string => (isMacPlatform(platform) ? "⌘" : "Ctrl");

export function shortcutGroups(platform: string): ShortcutGroup[] {
  const mod = (key: string) => `${modKey(platform)} + ${key}`;
  return [
    {
      title: "General",
      rows: [
        [mod("/"), "Toggle shortcuts panel"],
        [mod(","), "Open settings"],
        ["F6 / Shift + F6", "Next / previous region: sessions, tabs, terminal, panel"],
      ],
    },
    {
      title: "SFTP File Browser",
      rows: [
        [mod("F"), "Search files in current directory"],
        ["↑ / ↓", "Navigate file list"],
        ["Enter", "Open selected file or folder"],
        ["Delete", "Delete selected item"],
        ["A – Z", "Jump to file starting with letter"],
        ["Escape", "Close search / deselect"],
      ],
    },
    {
      title: "File Editor",
      rows: [
        [mod("S"), "Save file to server"],
        ["Escape", "Close editor"],
      ],
    },
    {
      title: "Terminal",
      rows: [
        [mod("C"), "Copy (when text selected)"],
        [mod("V"), "Paste"],
      ],
    },
  ];
}

export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  const groups = shortcutGroups(pagePlatform());
  return (
    <Dialog
      kind="shortcuts"
      titleId="shortcuts-title"
      title="Keyboard Shortcuts"
      onClose={onClose}
      className="settings-dialog"
      closeGlyph="✕"
    >
      <div className="shortcuts-body">
        {groups.map((g) => (
          <div key={g.title} className="shortcuts-group">
            <div className="shortcuts-group-title">{g.title}</div>
            {g.rows.map(([keys, description]) => (
              <div key={keys + description} className="shortcuts-row">
                <span className="shortcuts-description">{description}</span>
                <kbd className="shortcuts-keys">{keys}</kbd>
              </div>
            ))}
          </div>
        ))}
      </div>
    </Dialog>
  );
}
