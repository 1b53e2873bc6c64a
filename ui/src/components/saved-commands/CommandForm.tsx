import { useEffect, useRef } from "react";
import type { CommandCategory } from "../../lib/types";
import { useControlName } from "../../lib/panelKeyboard";

export interface CommandFormProps {
  radioName: string;
  descriptionPlaceholder: string;
  commandPlaceholder: string;
  formDescription: string;
  setFormDescription: (v: string) => void;
  formCommand: string;
  setFormCommand: (v: string) => void;
  formScope: "global" | "session";
  setFormScope: (v: "global" | "session") => void;
  formCategory: string;
  setFormCategory: (v: string) => void;
  sessionId: string | null;
  currentSessionName: string;
  sortedCategories: CommandCategory[];
  onSave: () => void;
  onCancel: () => void;
}

export function CommandForm(p: CommandFormProps) {
  const descriptionRef = useRef<HTMLInputElement>(null);
  useEffect(() => descriptionRef.current?.focus(), []);
  // A category that has no record (a preset's) stays selectable so an edit keeps it.
  const names = p.sortedCategories.map((c) => c.name);
  const loose = p.formCategory !== "" && !names.includes(p.formCategory);
  const control = useControlName();
  return (
    <div className="cmd-form">
      <input
        ref={descriptionRef}
        data-control={control("cmd-form-description")}
        className="cmd-form-description"
        aria-label="Description"
        placeholder={p.descriptionPlaceholder}
        value={p.formDescription}
        onChange={(e) => p.setFormDescription(e.target.value)}
      />
      <textarea
        data-control={control("cmd-form-command")}
        className="cmd-form-command"
        aria-label="Command"
        rows={2}
        spellCheck={false}
        placeholder={p.commandPlaceholder}
        value={p.formCommand}
        onChange={(e) => p.setFormCommand(e.target.value)}
      />
      <div className="cmd-form-scope">
        <label>
          <input
            type="radio"
            name={p.radioName}
            data-control={control("cmd-form-global")}
            checked={p.formScope === "global"}
            onChange={() => p.setFormScope("global")}
          />
          Global
        </label>
        <label>
          <input
            type="radio"
            name={p.radioName}
            data-control={control("cmd-form-session")}
            checked={p.formScope === "session"}
            disabled={p.sessionId === null}
            onChange={() => p.setFormScope("session")}
          />
          {p.currentSessionName}
        </label>
      </div>
      <select
        data-control={control("cmd-form-category")}
        className="cmd-form-category"
        aria-label="Category"
        value={p.formCategory}
        onChange={(e) => p.setFormCategory(e.target.value)}
      >
        <option value="">No category</option>
        {loose && <option value={p.formCategory}>{p.formCategory}</option>}
        {p.sortedCategories.map((c) => (
          <option key={c.id} value={c.name}>
            {c.name}
          </option>
        ))}
      </select>
      <div className="cmd-form-buttons">
        <button
          type="button"
          data-control={control("cmd-form-save")}
          className="btn btn-sm btn-primary"
          disabled={p.formCommand.trim() === ""}
          onClick={p.onSave}
        >
          Save
        </button>
        <button type="button" data-control={control("cmd-form-cancel")} className="btn btn-sm" onClick={p.onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
