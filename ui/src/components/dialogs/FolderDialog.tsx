import { useState } from "react";
import { v4 as uuidv4 } from "uuid";
import { errorText } from "../../lib/errors";
import type { Folder } from "../../lib/types";
import { useDataStore } from "../../stores/dataStore";
import { Field } from "../Field";
import { Dialog } from "./Dialog";
import { SaveFooter } from "./SaveFooter";

export const FOLDER_COLORS = [
  "#58a6ff",
  "#3fb950",
  "#d29922",
  "#f85149",
  "#a371f7",
  "#f778ba",
  "#79c0ff",
  "#ffa657",
] as const;

export interface FolderDialogProps {
  folder: Folder | null;
  parentId: string | null;
  onClose: () => void;
}

export function FolderDialog({ folder, parentId, onClose }: FolderDialogProps) {
  const [name, setName] = useState(folder?.name ?? "");
  const [color, setColor] = useState<string>(folder?.color ?? FOLDER_COLORS[0]);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const editing = folder !== null;

  const save = async () => {
    const trimmed = name.trim();
    if (trimmed === "" || saving) return;
    setError("");
    setSaving(true);
    try {
      await useDataStore.getState().saveFolder({
        id: folder?.id ?? uuidv4(),
        name: trimmed,
        // A folder keeps its place: its parent is not edited here.
        parent_id: folder ? folder.parent_id : parentId,
        color,
        sort_order: folder?.sort_order ?? 0,
      });
      onClose();
    } catch (e) {
      console.error("saveFolder error:", e);
      setError(`Failed to save folder: ${errorText(e)}`);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog
      titleId="folder-dialog-title"
      title={editing ? "Edit Folder" : "New Folder"}
      onClose={onClose}
      typedInput={name !== (folder?.name ?? "") || color !== (folder?.color ?? FOLDER_COLORS[0])}
      onSubmit={() => void save()}
    >
      <div className="dialog-body">
        <Field label="Name" htmlFor="folder-name">
          <input
            id="folder-name"
            type="text"
            placeholder="Folder name"
            data-autofocus
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
        </Field>
        <div className="form-group">
          <span className="form-label">Color</span>
          <div className="color-swatches" role="radiogroup" aria-label="Color">
            {FOLDER_COLORS.map((c) => (
              <button
                key={c}
                type="button"
                role="radio"
                aria-checked={color === c}
                aria-label={c}
                title={c}
                className={`color-swatch${color === c ? " color-swatch--on" : ""}`}
                style={{ background: c }}
                onClick={() => setColor(c)}
              />
            ))}
          </div>
        </div>
        {error && <div className="kd-error-line">{error}</div>}
      </div>
      <SaveFooter saving={saving} editing={editing} disabled={saving || name.trim() === ""} onCancel={onClose} />
    </Dialog>
  );
}
