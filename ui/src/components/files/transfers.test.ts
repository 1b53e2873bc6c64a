import { describe, expect, it } from "vitest";
import type { TransferProgress } from "../../lib/types";
import {
  applyProgress,
  interruptRows,
  removalDelay,
  speedText,
  transferLabel,
  type TransferRow,
  type TransferRows,
  uploadRunning,
} from "./transfers";

const progress = (extra: Partial<TransferProgress> = {}): TransferProgress => ({
  tab_id: "t1",
  session_id: "s1",
  transfer_id: "x1",
  direction: "download",
  file_name: "logs.zip",
  bytes_sent: 0,
  total_bytes: 4_000_000,
  status: "progress",
  ...extra,
});

describe("transfer rows", () => {
  it("samples the speed over at least 750 ms", () => {
    let rows: TransferRows = new Map();
    rows = applyProgress(rows, progress({ bytes_sent: 0 }), 0);
    rows = applyProgress(rows, progress({ bytes_sent: 1_000_000 }), 500);
    expect(rows.get("x1")!.speedBytesPerSec).toBe(0);
    rows = applyProgress(rows, progress({ bytes_sent: 2_000_000 }), 800);
    const row = rows.get("x1")!;
    expect(row.speedBytesPerSec).toBe(2_500_000);
    expect(speedText(row.speedBytesPerSec)).toBe("2.4 MB/s");
    expect([row.speedSampleAt, row.speedSampleBytes]).toEqual([800, 2_000_000]);
    // No new bytes over a whole sample keeps the last speed.
    rows = applyProgress(rows, progress({ bytes_sent: 2_000_000 }), 1600);
    expect(rows.get("x1")!.speedBytesPerSec).toBe(2_500_000);
  });

  it("freezes running rows as interrupted, and later events leave them", () => {
    let rows: TransferRows = new Map();
    rows = applyProgress(rows, progress({ transfer_id: "up", direction: "upload", bytes_sent: 10 }), 0);
    rows = applyProgress(rows, progress({ transfer_id: "done", status: "done" }), 0);
    expect(uploadRunning({ rows, uploadsGoing: 0 })).toBe(true);
    rows = interruptRows(rows);
    expect(uploadRunning({ rows, uploadsGoing: 0 })).toBe(false);
    expect(rows.get("up")!.status).toBe("interrupted");
    expect(rows.get("done")!.status).toBe("done");
    const frozen = rows;
    expect(applyProgress(frozen, progress({ transfer_id: "up", direction: "upload", bytes_sent: 99 }), 900)).toBe(
      frozen,
    );
    expect(interruptRows(frozen)).toBe(frozen);
  });

  const row = (extra: Partial<TransferRow>): TransferRow => ({
    transferId: "x",
    direction: "download",
    fileName: "f",
    bytesSent: 50,
    totalBytes: 200,
    status: "progress",
    speedSampleAt: 0,
    speedSampleBytes: 0,
    speedBytesPerSec: 0,
    ...extra,
  });

  it.each([
    [{}, "25%"],
    [{ totalBytes: 0 }, "0%"],
    [{ bytesSent: 300 }, "100%"],
    [{ phase: "preparing" as const, bytesSent: 150 }, "Preparing…"],
    [{ phase: "preparing" as const, archive: true }, "Preparing ZIP…"],
    [{ phase: "preparing" as const, cancelling: true }, "Cancelling…"],
    [{ phase: "transferring" as const, cancelling: true }, "Cancelling…"],
    [{ status: "cancelled" as const, cancelling: true }, "Cancelled"],
    [{ phase: "preparing" as const, status: "done" as const }, "Done"],
    [{ status: "cancelled" as const }, "Cancelled"],
    [{ status: "error" as const }, "Failed"],
    [{ status: "interrupted" as const, phase: "preparing" as const }, "Interrupted"],
  ])("row %j reads %s", (extra, label) => {
    expect(transferLabel(row(extra))).toBe(label);
  });

  it("formats speeds and removal delays", () => {
    expect([speedText(500), speedText(Infinity), speedText(2048)]).toEqual(["—", "—", "2.0 KB/s"]);
    expect([removalDelay("done"), removalDelay("error"), removalDelay("cancelled")]).toEqual([1200, 2000, 2000]);
  });
});
