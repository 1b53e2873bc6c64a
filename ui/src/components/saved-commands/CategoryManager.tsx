import { useState } from "react";
import { v4 as uuidv4 } from "uuid";
import type { CommandCategory, SavedCommand } from "../../lib/types";
import { useDataStore } from "../../stores/dataStore";
import { failureText } from "../../lib/errors";
import { EditIcon, FolderIcon, TrashIcon } from "../Icons";
import { categoryNameRefusal } from "./savedCommands";
import { useUnsavedChanges } from "../../hooks/useUnsavedChanges";

export function CategoryManager({
  tabId,
  categories,
  commands,
  onFlash,
  onDone,
}: {
  tabId: string;
  categories: CommandCategory[];
  commands: SavedCommand[];
  onFlash: (text: string) => void;
  onDone: () => void;
}) {
  const { saveCommand, saveCategory, deleteCategory } = useDataStore.getState();
  const [newName, setNewName] = useState("");
  const [renameId, setRenameId] = useState<string | null>(null);
  const [renameText, setRenameText] = useState("");
  const renamed = categories.find((c) => c.id === renameId)?.name;
  useUnsavedChanges(
    tabId,
    "a category name",
    newName.trim() !== "" || (renamed !== undefined && renameText !== renamed),
  );
  // Why the name typed in add (or in the rename of that id) was refused; the text stays.
  const [refusal, setRefusal] = useState<{ id: string | null; text: string } | null>(null);
  // Category deletes report nothing: the list shows the result.
  const quiet = (p: Promise<unknown>) => p.catch((e) => console.error("Category change failed:", e));

  const add = async () => {
    const name = newName.trim();
    if (name === "") return;
    const taken = categoryNameRefusal(categories, name, null);
    if (taken !== null) {
      setRefusal({ id: null, text: taken });
      return;
    }
    try {
      await saveCategory({ id: uuidv4(), name, sort_order: categories.length });
      setNewName("");
      setRefusal(null);
    } catch (e) {
      console.error("Category change failed:", e);
      setRefusal({ id: null, text: failureText(e, "The category was not saved.") });
    }
  };

  const rename = async (category: CommandCategory) => {
    const name = renameText.trim();
    if (name === "") return;
    const taken = categoryNameRefusal(categories, name, category.id);
    if (taken !== null) {
      setRefusal({ id: category.id, text: taken });
      return;
    }
    try {
      // The category first: a name the store refuses must not have moved any command to it.
      await saveCategory({ ...category, name });
      if (name !== category.name) {
        await Promise.all(
          commands.filter((c) => c.category === category.name).map((c) => saveCommand({ ...c, category: name })),
        );
      }
      setRenameId(null);
      setRefusal(null);
      onFlash("Category renamed");
    } catch (e) {
      console.error("Rename failed:", e);
      onFlash("Rename failed");
    }
  };

  const refusalLine = (id: string | null) =>
    refusal !== null && refusal.id === id ? (
      <div className="cmd-category-error" role="alert">
        {refusal.text}
      </div>
    ) : null;

  return (
    <div className="cmd-categories">
      <div className="cmd-categories-header">
        <span className="cmd-categories-title">Manage Categories</span>
        <button type="button" data-control="category-done" className="btn btn-sm" onClick={onDone}>
          Done
        </button>
      </div>
      {categories.map((c) =>
        renameId === c.id ? (
          <div key={c.id} className="cmd-category-row cmd-category-row--edit">
            <input
              autoFocus
              data-control={`category-name:${c.id}`}
              aria-label="Category name"
              value={renameText}
              onChange={(e) => {
                setRenameText(e.target.value);
                setRefusal(null);
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter" && renameText.trim() !== "") void rename(c);
                if (e.key === "Escape") setRenameId(null);
              }}
            />
            <button
              type="button"
              data-control={`category-save:${c.id}`}
              className="btn btn-sm"
              disabled={renameText.trim() === ""}
              onClick={() => void rename(c)}
            >
              Save
            </button>
            <button
              type="button"
              data-control={`category-cancel:${c.id}`}
              className="btn btn-sm"
              onClick={() => setRenameId(null)}
            >
              Cancel
            </button>
            {refusalLine(c.id)}
          </div>
        ) : (
          <div key={c.id} className="cmd-category-row">
            <FolderIcon size={13} />
            <span className="cmd-category-name">{c.name}</span>
            <span className="cmd-count">{commands.filter((x) => x.category === c.name).length}</span>
            <button
              type="button"
              data-control={`category-rename:${c.id}`}
              className="btn-icon"
              title="Rename"
              onClick={() => {
                setRenameId(c.id);
                setRenameText(c.name);
                setRefusal(null);
              }}
            >
              <EditIcon size={12} />
            </button>
            <button
              type="button"
              data-control={`category-delete:${c.id}`}
              className="btn-icon"
              title="Delete category"
              onClick={() => void quiet(deleteCategory(c.id))}
            >
              <TrashIcon size={12} />
            </button>
          </div>
        ),
      )}
      <div className="cmd-category-row cmd-category-row--edit">
        <input
          data-control="category-new"
          aria-label="New category name"
          placeholder="New category name..."
          value={newName}
          onChange={(e) => {
            setNewName(e.target.value);
            setRefusal(null);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") void add();
          }}
        />
        <button
          type="button"
          data-control="category-add"
          className="btn btn-sm"
          disabled={newName.trim() === ""}
          onClick={() => void add()}
        >
          Add
        </button>
        {refusalLine(null)}
      </div>
    </div>
  );
}
