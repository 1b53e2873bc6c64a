// The terminal's clipboard keys, as the shortcuts dialog lists them: the modifier (Cmd on a Mac,
// Ctrl elsewhere) with C copies a selection, with V pastes; with Shift too, as Linux terminals do.
// Ctrl+C without a selection stays the shell's interrupt.

export type ClipboardKeyAction = "copy" | "paste";

export interface KeyLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

// The letter the user meant: the key's own, or the physical key's on a layout whose letters are
// not Latin (the shortcut stays where the user's hand knows it).
function letterOf(e: KeyLike): string {
  const key = e.key.toLowerCase();
  if (/^[a-z]$/.test(key)) return key;
  const code = /^Key([A-Z])$/.exec(e.code);
  return code ? code[1].toLowerCase() : "";
}

/** What a key press does to the clipboard, or null when it belongs to the shell. */
export function clipboardKeyAction(e: KeyLike, mac: boolean, hasSelection: boolean): ClipboardKeyAction | null {
  if (e.altKey) return null;
  const mod = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  if (!mod) return null;
  const letter = letterOf(e);
  if (letter === "v") return "paste";
  if (letter === "c" && hasSelection) return "copy";
  return null;
}
