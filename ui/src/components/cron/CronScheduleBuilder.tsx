import { useState } from "react";
import {
  describeCron,
  fieldlessShortcut,
  joinCronFields,
  MONTH_NAMES,
  parseCronFields,
  parseDayList,
  toggleDay,
} from "../../lib/cron";
import type { CronFields } from "../../lib/cron";
import { useControlName } from "../../lib/panelKeyboard";

const DAY_PILLS: ReadonlyArray<[string, number]> = [
  ["Mon", 1],
  ["Tue", 2],
  ["Wed", 3],
  ["Thu", 4],
  ["Fri", 5],
  ["Sat", 6],
  ["Sun", 0],
];

export function CronFieldInput({
  label,
  value,
  onChange,
  min,
  max,
  placeholder = `${min}-${max} or *`,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  min: number;
  max: number;
  placeholder?: string;
}) {
  const control = useControlName();
  return (
    <label className="cron-field">
      <span className="cron-field-label">{label}</span>
      <input
        data-control={control(`cron-${label.toLowerCase()}`)}
        className="cron-field-input"
        value={value}
        placeholder={placeholder}
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
      />
    </label>
  );
}

const pill = (active: boolean) => (active ? "cron-dow-pill cron-dow-pill--active" : "cron-dow-pill");

/** Edits one schedule; the first change in builder mode rewrites it as five fields. */
export function CronScheduleBuilder({
  schedule,
  onChange,
  compact = false,
}: {
  schedule: string;
  onChange: (schedule: string) => void;
  compact?: boolean;
}) {
  const [raw, setRaw] = useState(false);
  const fields = parseCronFields(schedule);
  const set = (key: keyof CronFields, value: string) => onChange(joinCronFields({ ...fields, [key]: value }));
  const days = parseDayList(fields.dayOfWeek);
  const gap = compact ? 6 : 8;
  const named = fieldlessShortcut(schedule);
  const control = useControlName();

  return (
    <div className="cron-sched-builder" style={{ gap }}>
      <div className="cron-sched-top">
        <button
          type="button"
          data-control={control("cron-builder")}
          className={pill(!raw)}
          onClick={() => setRaw(false)}
        >
          Builder
        </button>
        <button type="button" data-control={control("cron-raw")} className={pill(raw)} onClick={() => setRaw(true)}>
          Raw
        </button>
        <span className="cron-sched-desc">{describeCron(schedule)}</span>
      </div>
      {raw ? (
        <input
          data-control={control("cron-schedule")}
          className="cron-sched-raw-input"
          aria-label="Schedule"
          value={schedule}
          placeholder="* * * * *"
          spellCheck={false}
          onChange={(e) => onChange(e.target.value)}
        />
      ) : named !== null ? (
        // Minute 0 and hour 0 would read as midnight: the schedule is shown by its name.
        <div className="cron-sched-named">
          <code className="cron-sched-named-word">{named}</code>
          <span>has no minute, hour or day to pick; change it under Raw.</span>
        </div>
      ) : (
        <>
          <div className="cron-sched-fields" style={{ gap }}>
            <CronFieldInput label="Minute" value={fields.minute} min={0} max={59} onChange={(v) => set("minute", v)} />
            <CronFieldInput label="Hour" value={fields.hour} min={0} max={23} onChange={(v) => set("hour", v)} />
            <CronFieldInput
              label="Day"
              value={fields.dayOfMonth}
              min={1}
              max={31}
              onChange={(v) => set("dayOfMonth", v)}
            />
            <label className="cron-field">
              <span className="cron-field-label">Month</span>
              <select
                data-control={control("cron-month")}
                className="cron-field-select"
                value={fields.month}
                onChange={(e) => set("month", e.target.value)}
              >
                {/* A month the options cannot show (a range) stays until the user picks one. */}
                {!["*", ...MONTH_NAMES.map((_, i) => String(i + 1))].includes(fields.month) && (
                  <option value={fields.month}>{fields.month}</option>
                )}
                <option value="*">*</option>
                {MONTH_NAMES.map((name, i) => (
                  <option key={name} value={String(i + 1)}>
                    {name}
                  </option>
                ))}
              </select>
            </label>
          </div>
          <div className="cron-field-label">Day of Week</div>
          <div className="cron-sched-dow-pills">
            <button
              type="button"
              data-control={control("cron-any-day")}
              className={pill(fields.dayOfWeek === "*")}
              onClick={() => set("dayOfWeek", "*")}
            >
              Any
            </button>
            {DAY_PILLS.map(([name, value]) => (
              <button
                key={name}
                type="button"
                data-control={control(`cron-day-${value}`)}
                className={pill(days.includes(value))}
                onClick={() => set("dayOfWeek", toggleDay(fields.dayOfWeek, value))}
              >
                {name}
              </button>
            ))}
          </div>
        </>
      )}
    </div>
  );
}
