import { useState } from "react";
import { describeCron } from "../../lib/cron";
import type { CronEntry } from "../../lib/types";
import { Dialog } from "../dialogs/Dialog";
import { CronScheduleBuilder } from "./CronScheduleBuilder";
import { useControlName } from "../../lib/panelKeyboard";

export function CronToggle({ on, onToggle, label }: { on: boolean; onToggle: () => void; label: string }) {
  const control = useControlName();
  return (
    <button
      type="button"
      data-control={control("cron-enabled")}
      role="switch"
      aria-checked={on}
      aria-label={label}
      className="crontab-toggle"
      onClick={onToggle}
    >
      <span className={on ? "crontab-toggle-track crontab-toggle-track--on" : "crontab-toggle-track"}>
        <span className="crontab-toggle-thumb" />
      </span>
    </button>
  );
}

/** Works on copies of the job's fields; only Save hands them back, as typed. */
export function CronEditDialog({
  entry,
  onSave,
  onCancel,
}: {
  entry: CronEntry;
  onSave: (entry: CronEntry) => void;
  onCancel: () => void;
}) {
  const [schedule, setSchedule] = useState(entry.schedule);
  const [command, setCommand] = useState(entry.command);
  const [enabled, setEnabled] = useState(entry.enabled);
  return (
    <Dialog
      titleId="cron-edit-title"
      title="Edit Cron Job"
      onClose={onCancel}
      className="cron-edit-dialog"
      typedInput={schedule !== entry.schedule || command !== entry.command || enabled !== entry.enabled}
    >
      <div className="cron-edit-body">
        <label className="cron-edit-label" htmlFor="cron-edit-expr">
          Cron Expression
        </label>
        <input
          id="cron-edit-expr"
          className="cron-edit-expr"
          value={schedule}
          placeholder="* * * * *"
          spellCheck={false}
          onChange={(e) => setSchedule(e.target.value)}
        />
        <div className="cron-edit-preview">{describeCron(schedule)}</div>
        <div className="cron-edit-label">Schedule Builder</div>
        <CronScheduleBuilder schedule={schedule} onChange={setSchedule} compact />
        <label className="cron-edit-label" htmlFor="cron-edit-command">
          Command
        </label>
        <textarea
          id="cron-edit-command"
          className="cron-edit-command"
          rows={3}
          value={command}
          placeholder="/path/to/command --flags"
          spellCheck={false}
          onChange={(e) => setCommand(e.target.value)}
        />
        <div className="cron-edit-enabled">
          <CronToggle on={enabled} label="Enabled" onToggle={() => setEnabled((v) => !v)} />
          <span>{enabled ? "Enabled" : "Disabled"}</span>
        </div>
      </div>
      <div className="dialog-footer">
        <button type="button" className="btn" onClick={onCancel}>
          Cancel
        </button>
        <button
          type="button"
          className="btn btn-primary"
          disabled={schedule.trim() === ""}
          onClick={() => onSave({ ...entry, schedule, command, enabled })}
        >
          Save
        </button>
      </div>
    </Dialog>
  );
}
