// What the saved-commands panel shows: its scope and search, the category groups and the
// commands a preset selection adds.
import { COMMAND_PRESETS } from "../../lib/commandPresets";
import type { CommandCategory, SavedCommand } from "../../lib/types";

export type Scope = "all" | "global" | "session";

export const UNCATEGORIZED = "Uncategorized";

export function shownCommands(
  commands: SavedCommand[],
  scope: Scope,
  sessionId: string | null,
  search: string,
): SavedCommand[] {
  const inScope = commands.filter((c) => {
    if (scope === "global") return c.session_id === null;
    if (scope === "session") return sessionId !== null && c.session_id === sessionId;
    return c.session_id === null || c.session_id === sessionId;
  });
  const q = search.toLowerCase();
  const found =
    search.trim() === ""
      ? inScope
      : inScope.filter((c) => c.command.toLowerCase().includes(q) || c.description.toLowerCase().includes(q));
  // Array sort is stable: equal orders keep the store's order.
  return [...found].sort((a, b) => a.sort_order - b.sort_order);
}

export interface CommandGroup {
  name: string;
  commands: SavedCommand[];
}

/** The refusal of a category name another category has, letter case and blanks ignored. */
export function categoryNameRefusal(categories: CommandCategory[], name: string, ownId: string | null): string | null {
  const key = name.trim().toLowerCase();
  const taken = categories.some((c) => c.id !== ownId && c.name.trim().toLowerCase() === key);
  return taken ? `A category named "${name.trim()}" already exists.` : null;
}

/** Every category's group, then groups of names without a record, "Uncategorized" last. */
export function groupCommands(shown: SavedCommand[], categories: CommandCategory[]): CommandGroup[] {
  const byName = new Map<string, SavedCommand[]>();
  for (const c of shown) {
    const name = c.category ?? UNCATEGORIZED;
    byName.set(name, [...(byName.get(name) ?? []), c]);
  }
  const recorded = [...categories].sort((a, b) => a.sort_order - b.sort_order).map((c) => c.name);
  const names = [...new Set(recorded)];
  const loose = [...byName.keys()]
    .filter((n) => n !== UNCATEGORIZED && !names.includes(n))
    .sort((a, b) => a.localeCompare(b));
  return [...names, ...loose, UNCATEGORIZED].map((name) => ({ name, commands: byName.get(name) ?? [] }));
}

/** The commands a preset selection adds, in selection order, skipping texts already saved. */
export function presetsToAdd(
  selected: string[],
  saved: SavedCommand[],
): Array<{ command: string; description: string; category: string }> {
  const taken = new Set(saved.map((c) => c.command));
  const out: Array<{ command: string; description: string; category: string }> = [];
  for (const key of selected) {
    const at = key.lastIndexOf(":");
    const category = COMMAND_PRESETS.find((p) => p.name === key.slice(0, at));
    const preset = category?.commands[Number(key.slice(at + 1))];
    if (!category || !preset || taken.has(preset.command)) continue;
    taken.add(preset.command);
    out.push({ command: preset.command, description: preset.description, category: category.name });
  }
  return out;
}
