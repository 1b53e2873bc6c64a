// Schedules as the crontab panel edits them: the page's own describer (looser than the back
// end's, see the fixture tests/fixtures/cron_descriptions.json), field parsing and the writer.
import type { CronEntry } from "./types";

export interface CronFields {
  minute: string;
  hour: string;
  dayOfMonth: string;
  month: string;
  dayOfWeek: string;
}

const DAY_NAMES: Record<string, string> = {
  "0": "Sun",
  "1": "Mon",
  "2": "Tue",
  "3": "Wed",
  "4": "Thu",
  "5": "Fri",
  "6": "Sat",
  "7": "Sun",
};

export const MONTH_NAMES = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

const SHORTCUT_TEXTS: Record<string, string> = {
  "@reboot": "At reboot",
  "@yearly": "Once a year (Jan 1, midnight)",
  "@annually": "Once a year (Jan 1, midnight)",
  "@monthly": "Once a month (1st, midnight)",
  "@weekly": "Once a week (Sunday, midnight)",
  "@daily": "Once a day at midnight",
  "@midnight": "Once a day at midnight",
  "@hourly": "Once an hour",
};

const SHORTCUT_FIELDS: Record<string, string> = {
  "@reboot": "0 0 * * *",
  "@yearly": "0 0 1 1 *",
  "@annually": "0 0 1 1 *",
  "@monthly": "0 0 1 * *",
  "@weekly": "0 0 * * 0",
  "@daily": "0 0 * * *",
  "@midnight": "0 0 * * *",
  "@hourly": "0 * * * *",
};

const splitFields = (t: string): string[] => t.split(/\s+/).filter((p) => p !== "");

function fieldsOf(parts: string[]): CronFields {
  const [minute, hour, dayOfMonth, month, dayOfWeek] = parts;
  return { minute, hour, dayOfMonth, month, dayOfWeek };
}

/** The script's own text-to-number conversion; NaN when the text is none. */
const toNumber = (text: string): number => Number(text);
const isNumber = (text: string): boolean => !Number.isNaN(toNumber(text));

export function formatHour12(n: number): string {
  if (n === 0) return "12 AM";
  if (n < 12) return `${n} AM`;
  if (n === 12) return "12 PM";
  return `${n - 12} PM`;
}

export function formatTime12(h: number, m: number): string {
  const hour = h === 0 ? 12 : h > 12 ? h - 12 : h;
  return `${hour}:${String(m).padStart(2, "0")} ${h < 12 ? "AM" : "PM"}`;
}

const dayName = (piece: string): string => DAY_NAMES[piece] ?? piece;
const monthName = (text: string): string => (/^(?:[1-9]|1[0-2])$/.test(text) ? MONTH_NAMES[Number(text) - 1] : text);

function describeDays(field: string): string {
  if (field.includes("-")) {
    const [a, b] = field.split("-");
    return `${dayName(a)}–${dayName(b)}`;
  }
  return field.split(",").map(dayName).join(", ");
}

function describeFields(m: string, h: string, dom: string, mon: string, dow: string): string | null {
  const star = (f: string) => f === "*";
  if ([m, h, dom, mon, dow].every(star)) return "Every minute";
  if (m.startsWith("*/") && star(h) && star(dom) && star(mon) && star(dow)) return `Every ${m.slice(2)} minutes`;
  if (m === "0" && star(h) && star(dom) && star(mon) && star(dow)) return "Every hour";
  if (!m.includes("*") && star(h) && star(dom) && star(mon) && star(dow)) return `Every hour at :${m}`;
  if (m === "0" && h.startsWith("*/") && star(dom) && star(mon) && star(dow)) return `Every ${h.slice(2)} hours`;
  if (m === "0" && h.includes("-") && !h.includes("/") && star(dom) && star(mon) && !star(dow)) {
    const [a, b] = h.split("-").map(toNumber);
    if (!Number.isNaN(a) && !Number.isNaN(b))
      return `Hourly ${formatHour12(a)}–${formatHour12(b)}, ${describeDays(dow)}`;
  }
  if (m.includes("*") || h.includes("*") || !isNumber(m) || !isNumber(h)) return null;
  const hour = toNumber(h);
  const minute = toNumber(m);
  const midnight = hour === 0 && minute === 0;
  const time = formatTime12(hour, minute);
  if (star(dom) && star(mon)) {
    if (star(dow)) return midnight ? "Every day at midnight" : `Every day at ${time}`;
    return `Every ${describeDays(dow)} at ${time}`;
  }
  if (!star(dom) && star(mon) && star(dow)) {
    if (dom === "1") return midnight ? "First of every month at midnight" : `First of every month at ${time}`;
    return `Day ${dom} of every month at ${time}`;
  }
  if (!star(dom) && !star(mon) && star(dow)) return `Every ${monthName(mon)} ${dom} at ${time}`;
  return null;
}

/** English text for a schedule; anything it cannot read comes back trimmed. */
export function describeCron(schedule: string): string {
  const t = schedule.trim();
  if (t.startsWith("@")) return SHORTCUT_TEXTS[t] ?? t;
  const parts = splitFields(t);
  if (parts.length !== 5) return t;
  const [m, h, dom, mon, dow] = parts;
  return describeFields(m, h, dom, mon, dow) ?? t;
}

export function parseCronFields(schedule: string): CronFields {
  const t = schedule.trim();
  if (t.startsWith("@")) return fieldsOf(splitFields(SHORTCUT_FIELDS[t] ?? "* * * * *"));
  const parts = splitFields(t);
  return fieldsOf(parts.length === 5 ? parts : ["*", "*", "*", "*", "*"]);
}

/**
 * A shortcut that no five fields stand for (@reboot, or a word cron does not know), or null. Its
 * fields as read above would show a time it never runs at.
 */
export function fieldlessShortcut(schedule: string): string | null {
  const t = schedule.trim();
  return t.startsWith("@") && (t === "@reboot" || !Object.hasOwn(SHORTCUT_FIELDS, t)) ? t : null;
}

export const joinCronFields = (f: CronFields): string =>
  [f.minute, f.hour, f.dayOfMonth, f.month, f.dayOfWeek].join(" ");

export function parseDayList(dayOfWeek: string): number[] {
  if (dayOfWeek === "*") return [];
  const days: number[] = [];
  for (const piece of dayOfWeek.split(",")) {
    // Leading digits only: a sign makes no day (-1 is not Monday's neighbour).
    const digits = /^\s*(\d+)/.exec(piece);
    if (digits) days.push(parseInt(digits[1], 10));
  }
  return days;
}

/** The day-of-week field after a press on the pill of `day`. */
export function toggleDay(dayOfWeek: string, day: number): string {
  const days = parseDayList(dayOfWeek);
  const next = days.includes(day) ? days.filter((d) => d !== day) : [...days, day];
  return next.length === 0 ? "*" : [...next].sort((a, b) => a - b).join(",");
}

export function serializeCrontab(entries: CronEntry[]): string {
  const lines = entries.map((e) => {
    if (e.is_comment) return e.raw_line;
    const job = `${e.schedule} ${e.command}`;
    return e.enabled ? job : `# ${job}`;
  });
  return lines.join("\n") + "\n";
}

// The crontab tool refuses a last line without its line break; an empty crontab stays empty.
export const withFinalNewline = (text: string) => (text === "" || text.endsWith("\n") ? text : `${text}\n`);

export function newCronEntry(): CronEntry {
  const schedule = "0 * * * *";
  return {
    enabled: true,
    raw_line: `${schedule} `,
    schedule,
    command: "",
    description: describeCron(schedule),
    is_comment: false,
  };
}

/** Whether a card matches the search text (already non-blank). */
export function cronEntryMatches(entry: CronEntry, query: string): boolean {
  const q = query.toLowerCase();
  const text = entry.is_comment ? entry.raw_line : `${entry.command} ${entry.description} ${entry.schedule}`;
  return text.toLowerCase().includes(q);
}
