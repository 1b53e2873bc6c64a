import { useState } from "react";
import { v4 as uuidv4 } from "uuid";
import type { CommandCategory, SavedCommand } from "../../lib/types";
import { useDataStore } from "../../stores/dataStore";
import { EditIcon, FolderIcon, TrashIcon } from "../Icons";

export function CategoryManager({
  categories,
  commands,
  onFlash,
  onDone,
}: {
  categories: CommandCategory[];
  commands: SavedCommand[];
  onFlash: (text: string) => void;
  onDone: () => void;
}) {
  const { saveCommand, saveCategory, deleteCategory } = useDataStore.getState();
  const [newName, setNewName] = useState("");
  const [renameId, setRenameId] = useState<string | null>(null);
  const [renameText, setRenameText] = useState("");
  // Category saves and deletes report nothing: the list shows the result.
  const quiet = (p: Promise<unknown>) => p.catch((e) => console.error("Category change failed:", e));

  const add = () => {
    if (newName.trim() === "") return;
    void quiet(saveCategory({ id: uuidv4(), name: newName.trim(), sort_order: categories.length }));
    setNewName("");
  };

  const rename = async (category: CommandCategory) => {
    const name = renameText.trim();
    if (name === "") return;
    try {
      if (name !== category.name) {
        await Promise.all(
          commands.filter((c) => c.category === category.name).map((c) => saveCommand({ ...c, category: name })),
        );
      }
      await saveCategory({ ...category, name });
      setRenameId(null);
      onFlash("Category renamed");
    } catch (e) {
      console.error("Rename failed:", e);
      onFlash("Rename failed");
    }
  };

  return (
    <div className="cmd-categories">
      <div className="cmd-categories-header">
        <span className="cmd-categories-title">Manage Categories</span>
        <button type="button" className="btn btn-sm" onClick={onDone}>
          Done
        </button>
      </div>
      {categories.map((c) =>
        renameId === c.id ? (
          <div key={c.id} className="cmd-category-row">
            <input
              autoFocus
              aria-label="Category name"
              value={renameText}
              onChange={(e) => setRenameText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && renameText.trim() !== "") void rename(c);
                if (e.key === "Escape") setRenameId(null);
              }}
            />
            <button
              type="button"
              className="btn btn-sm"
              disabled={renameText.trim() === ""}
              onClick={() => void rename(c)}
            >
              Save
            </button>
            <button type="button" className="btn btn-sm" onClick={() => setRenameId(null)}>
              Cancel
            </button>
          </div>
        ) : (
          <div key={c.id} className="cmd-category-row">
            <FolderIcon size={13} />
            <span className="cmd-category-name">{c.name}</span>
            <span className="cmd-count">{commands.filter((x) => x.category === c.name).length}</span>
            <button
              type="button"
              className="btn-icon"
              title="Rename"
              onClick={() => {
                setRenameId(c.id);
                setRenameText(c.name);
              }}
            >
              <EditIcon size={12} />
            </button>
            <button
              type="button"
              className="btn-icon"
              title="Delete category"
              onClick={() => void quiet(deleteCategory(c.id))}
            >
              <TrashIcon size={12} />
            </button>
          </div>
        ),
      )}
      <div className="cmd-category-row">
        <input
          aria-label="New category name"
          placeholder="New category name..."
          value={newName}
          onChange={(e) => setNewName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") add();
          }}
        />
        <button type="button" className="btn btn-sm" disabled={newName.trim() === ""} onClick={add}>
          Add
        </button>
      </div>
    </div>
  );
}
