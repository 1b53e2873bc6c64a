import { Fragment, useEffect, useRef } from "react";
import { useShownState } from "../../hooks/useShownState";
import { monitor_collect } from "../../lib/commands";
import { errorText } from "../../lib/errors";
import { isLockRefusal, vaultCovered } from "../../lib/vaultLock";
import type { SystemMetrics } from "../../lib/types";
import { useTabOffline } from "../../stores/tabStore";
import { fixed, formatUptime, metricColor } from "./format";
import "./monitor.css";

const POLL_GAP_MS = 3000;

type PollState = { metrics: SystemMetrics | null; error: string | null };

const colorOf = (v: number | null) => (v === null ? undefined : metricColor(v));

function Cell({
  label,
  value,
  color,
  title,
  plain,
}: {
  label: string;
  value: string;
  color?: string;
  title: string;
  plain?: boolean;
}) {
  return (
    <div className="monitor-cell" title={title}>
      <span className="monitor-label">{label}</span>
      <span className={plain ? "monitor-val" : "monitor-pct"} style={color ? { color } : undefined}>
        {value}
      </span>
    </div>
  );
}

const Sep = () => <span className="monitor-sep" aria-hidden="true" />;

/** Host figures under a tab's terminal, polled 3 seconds after each answer. */
export function MonitorStrip({ tabId }: { tabId: string }) {
  // The strips of hidden tabs keep polling but draw only when shown. Figures and error are drawn
  // together: clearing a drawn error while new figures wait would take the strip, and with it the
  // element that is watched for showing again, off the page.
  const [{ metrics, error }, setPoll, stripRef] = useShownState<PollState>({ metrics: null, error: null });
  const last = useRef<SystemMetrics | null>(null);
  // Figures from before a disconnect (or a reconnect still under way) describe a host the tab
  // no longer reaches.
  const offline = useTabOffline(tabId);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      // Under the unlock screen the vault refuses the call: the strip waits with its figures.
      if (!vaultCovered()) {
        try {
          const result = await monitor_collect(tabId);
          if (!live) return;
          last.current = result;
          setPoll({ metrics: result, error: null });
        } catch (e) {
          if (!live) return;
          if (!isLockRefusal(e)) setPoll({ metrics: last.current, error: errorText(e) });
        }
      }
      timer = setTimeout(poll, POLL_GAP_MS);
    };
    void poll();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [tabId, setPoll]);

  if (!metrics) {
    if (error === null) return null;
    return (
      <div className="monitor-strip" ref={stripRef}>
        <div className="monitor-cell" title={error}>
          <span className="monitor-label">MON</span>
          <span className="monitor-val" style={{ color: "var(--color-error)" }}>
            —
          </span>
        </div>
      </div>
    );
  }

  const m = metrics;
  const load = [0, 1, 2].map((i) => fixed(m.load_average[i] ?? null, 2));
  const disks = m.disk_partitions.filter((d) => d.filesystem.startsWith("/dev/"));
  const mb = (v: number) => v.toLocaleString();
  const stale = offline || error !== null;
  // Old figures lose their warning colours so they do not read as a live alarm.
  const tint = (v: number | null) => (offline ? undefined : colorOf(v));
  return (
    <div
      className={`monitor-strip${offline ? " monitor-strip--offline" : ""}`}
      ref={stripRef}
      style={stale ? { opacity: 0.6 } : undefined}
      title={
        offline
          ? "Metrics are stale — the session is not connected"
          : error === null
            ? undefined
            : `Metrics may be stale — last poll failed: ${error}`
      }
    >
      {offline && <span className="monitor-stale">Stale</span>}
      <Cell
        label="CPU"
        value={`${fixed(m.cpu_percent, 0)}%`}
        color={tint(m.cpu_percent)}
        title={`CPU: ${fixed(m.cpu_percent, 1)}%\nLoad: ${load.join(" / ")}`}
      />
      <Sep />
      <Cell
        label="RAM"
        value={`${fixed(m.memory_percent, 0)}%`}
        color={tint(m.memory_percent)}
        title={`Memory: ${mb(m.memory_used_mb)} / ${mb(m.memory_total_mb)} MB (${fixed(m.memory_percent, 1)}%)`}
      />
      {disks.map((d) => (
        <Fragment key={d.mount_point}>
          <Sep />
          <Cell
            label={d.mount_point}
            value={`${fixed(d.used_percent, 0)}%`}
            color={tint(d.used_percent)}
            title={`${d.mount_point}\n${fixed(d.used_gb, 1)} / ${fixed(d.total_gb, 1)} GB used\n${d.filesystem}`}
          />
        </Fragment>
      ))}
      <Sep />
      <Cell
        label="UP"
        plain
        value={formatUptime(m.uptime_seconds)}
        title={`Uptime: ${formatUptime(m.uptime_seconds)}\nHostname: ${m.hostname}\nKernel: ${m.kernel}\nProcesses: ${m.process_count}`}
      />
    </div>
  );
}
