// The transfer strip's rows: built from the back end's progress events, with a speed sampled
// over at least 750 ms so one burst does not make the figure jump.
import type { TransferProgress } from "../../lib/types";

export type TransferStatus = TransferProgress["status"] | "interrupted";

export interface TransferRow {
  transferId: string;
  direction: "upload" | "download";
  fileName: string;
  bytesSent: number;
  totalBytes: number;
  status: TransferStatus;
  phase?: TransferProgress["phase"];
  speedSampleAt: number;
  speedSampleBytes: number;
  speedBytesPerSec: number;
  /** The back end's reason for a failed download. */
  errorText?: string;
  /** A folder's download, which the back end packs as ZIP. */
  archive?: boolean;
  /** The user pressed cancel; the back end's final event has not come yet. */
  cancelling?: boolean;
}

export type TransferRows = ReadonlyMap<string, TransferRow>;

const SPEED_SAMPLE_MS = 750;

/**
 * The rows after one progress payload; the same map when nothing changes. `archive` marks a new
 * row as a folder's download.
 */
export function applyProgress(rows: TransferRows, p: TransferProgress, now: number, archive = false): TransferRows {
  const old = rows.get(p.transfer_id);
  if (old?.status === "interrupted") return rows;
  let sampleAt = old ? old.speedSampleAt : now;
  let sampleBytes = old ? old.speedSampleBytes : p.bytes_sent;
  let speed = old ? old.speedBytesPerSec : 0;
  const elapsed = now - sampleAt;
  if (elapsed >= SPEED_SAMPLE_MS) {
    const gained = p.bytes_sent - sampleBytes;
    if (gained > 0) speed = (gained * 1000) / elapsed;
    sampleAt = now;
    sampleBytes = p.bytes_sent;
  }
  const next = new Map(rows);
  next.set(p.transfer_id, {
    transferId: p.transfer_id,
    direction: p.direction,
    fileName: p.file_name,
    bytesSent: p.bytes_sent,
    totalBytes: p.total_bytes,
    status: p.status,
    phase: p.phase,
    speedSampleAt: sampleAt,
    speedSampleBytes: sampleBytes,
    speedBytesPerSec: speed,
    archive: old ? old.archive : archive,
    cancelling: old?.cancelling,
  });
  return next;
}

/** A lost connection freezes the running rows; the back end's transfers are left to end alone. */
export function interruptRows(rows: TransferRows): TransferRows {
  if (![...rows.values()].some((r) => r.status === "progress")) return rows;
  const next = new Map(rows);
  for (const [id, r] of rows) if (r.status === "progress") next.set(id, { ...r, status: "interrupted" });
  return next;
}

/**
 * The newest failed download of that name that shows no reason yet: its final event arrives
 * before the command's failure, which alone carries the back end's text.
 */
export function unexplainedFailedDownload(rows: TransferRows, fileName: string): TransferRow | undefined {
  const failed = [...rows.values()].filter(
    (r) => r.direction === "download" && r.status === "error" && r.fileName === fileName && r.errorText === undefined,
  );
  return failed[failed.length - 1];
}

/** How long a failed row stays once it shows the back end's reason: long enough to read it. */
export const ERROR_TEXT_MS = 4000;

/** Whether an upload is under way: one started here that has not ended, or a row still going. */
export const uploadRunning = ({ rows, uploadsGoing }: { rows: TransferRows; uploadsGoing: number }): boolean =>
  uploadsGoing > 0 || [...rows.values()].some((r) => r.direction === "upload" && r.status === "progress");

/** How long a finished row stays on screen. */
export const removalDelay = (status: TransferStatus): number => (status === "done" ? 1200 : 2000);

export const transferPercent = (r: Pick<TransferRow, "bytesSent" | "totalBytes">): number =>
  r.totalBytes === 0 ? 0 : Math.min(100, Math.round((r.bytesSent / r.totalBytes) * 100));

export function transferLabel(r: TransferRow): string {
  if (r.status === "interrupted") return "Interrupted";
  if (r.cancelling && r.status === "progress") return "Cancelling…";
  if (r.phase === "preparing" && r.status === "progress") return r.archive ? "Preparing ZIP…" : "Preparing…";
  if (r.status === "cancelled") return "Cancelled";
  if (r.status === "error") return "Failed";
  if (r.status === "done") return "Done";
  return `${transferPercent(r)}%`;
}

export function speedText(bytesPerSec: number): string {
  if (!Number.isFinite(bytesPerSec) || bytesPerSec < 1024) return "—";
  if (bytesPerSec < 1048576) return `${(bytesPerSec / 1024).toFixed(1)} KB/s`;
  return `${(bytesPerSec / 1048576).toFixed(1)} MB/s`;
}
