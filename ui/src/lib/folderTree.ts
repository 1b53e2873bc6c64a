// The order of the folder tree, shared by the session tree and the folder picker.
import type { Folder } from "./types";

// Array.prototype.sort is stable, so equal sort orders keep the store's order.
export const foldersAt = (folders: Folder[], parentId: string | null): Folder[] =>
  folders.filter((f) => (f.parent_id ?? null) === parentId).sort((a, b) => a.sort_order - b.sort_order);

/** Every folder as a tree from the top level, depth-first, each level by sort order. */
export function flattenFolders(folders: Folder[]): Array<{ folder: Folder; depth: number }> {
  const out: Array<{ folder: Folder; depth: number }> = [];
  const seen = new Set<string>();
  const walk = (parentId: string | null, depth: number) => {
    for (const folder of foldersAt(folders, parentId)) {
      // A parent cycle in damaged data must not hang the page.
      if (seen.has(folder.id)) continue;
      seen.add(folder.id);
      out.push({ folder, depth });
      walk(folder.id, depth + 1);
    }
  };
  walk(null, 0);
  return out;
}
