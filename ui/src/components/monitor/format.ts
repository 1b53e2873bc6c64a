// Number formats and warning colours shared by the monitor strip and the process panel.

export function formatKb(kb: number): string {
  if (kb >= 1048576) return `${(kb / 1048576).toFixed(2)} GB`;
  if (kb >= 1024) return `${(kb / 1024).toFixed(1)} MB`;
  return `${kb} KB`;
}

export function formatUptime(seconds: number): string {
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m`;
}

/** Colour of a process's CPU or memory share. */
export function usageColor(v: number): string {
  if (v >= 80) return "var(--color-error)";
  if (v >= 50) return "var(--color-warning, #f59e0b)";
  return "var(--color-success, #22c55e)";
}

/** Colour of a host-wide figure of the strip. */
export function metricColor(v: number): string {
  if (v >= 90) return "var(--color-error)";
  if (v >= 70) return "var(--color-warning)";
  return "var(--color-accent)";
}

/** A figure that may be missing (not finite on the host) with `digits` decimals. */
export const fixed = (v: number | null, digits: number): string => (v === null ? "—" : v.toFixed(digits));
