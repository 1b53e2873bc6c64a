import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { sameJson, useQuietState, useShownState } from "../../hooks/useShownState";
import { process_kill, process_list } from "../../lib/commands";
import { errorText } from "../../lib/errors";
import { isLockRefusal, vaultCovered } from "../../lib/vaultLock";
import type { ProcessInfo } from "../../lib/types";
import { onActivate } from "../../lib/keyActivate";
import { useTabOffline } from "../../stores/tabStore";
import { Dialog } from "../dialogs/Dialog";
import { InlineQuestion } from "../dialogs/InlineQuestion";
import { useActOnce } from "../dialogs/actOnce";
import { RefreshIcon, SearchIcon, StopIcon } from "../Icons";
import { fixed, formatKb, usageColor } from "../monitor/format";
import "./processes.css";
import { drawnRows, useViewport, windowRange } from "../../hooks/windowedRows";

export const REFRESH_OPTIONS: ReadonlyArray<{ label: string; ms: number }> = [
  { label: "2s", ms: 2000 },
  { label: "5s", ms: 5000 },
  { label: "10s", ms: 10000 },
  { label: "30s", ms: 30000 },
  { label: "Paused", ms: 0 },
];

export const PROCESS_STATES: Record<string, string> = {
  R: "Running",
  S: "Sleeping",
  D: "Disk Wait",
  Z: "Zombie",
  T: "Stopped",
  I: "Idle",
};

type SortKey = keyof ProcessInfo;
type Status = { kind: "success" | "error"; text: string };

// Widths are in processes.css (class process-col--{key}): a narrow panel narrows them, so the
// command keeps room beside the numbers.
const COLUMNS: ReadonlyArray<{ key: SortKey; label: string }> = [
  { key: "pid", label: "PID" },
  { key: "user", label: "User" },
  { key: "cpu_percent", label: "CPU%" },
  { key: "mem_percent", label: "MEM%" },
  { key: "command", label: "Command" },
];

// Fixed row pitch of the table (processes.css keeps rows at this height): only the rows near the
// visible part are drawn, so thousands of processes sort and filter at once.
export const PROCESS_ROW_HEIGHT = 26;
const HEADER_HEIGHT = 24;
// Below this width the number columns narrow, so the command still shows.
const NARROW_WIDTH = 500;

const collator = new Intl.Collator();

// A tab without its connection: its list is from before, and nothing can be stopped.
const NOT_CONNECTED = "Not connected";

export function sortRows(rows: ProcessInfo[], key: SortKey, ascending: boolean): ProcessInfo[] {
  const dir = ascending ? 1 : -1;
  return rows.slice().sort((a, b) => {
    const x = a[key];
    const y = b[key];
    const order =
      typeof x === "number" && typeof y === "number" ? x - y : collator.compare(String(x ?? ""), String(y ?? ""));
    return order * dir;
  });
}

/** The rows whose PID, user or command contain `filter` (any case), in their order. */
export function filterRows(rows: ProcessInfo[], filter: string): ProcessInfo[] {
  const f = filter.toLowerCase();
  if (f === "") return rows;
  return rows.filter(
    (r) => String(r.pid).includes(f) || r.user.toLowerCase().includes(f) || r.command.toLowerCase().includes(f),
  );
}

export const filterAndSort = (rows: ProcessInfo[], filter: string, key: SortKey, ascending: boolean): ProcessInfo[] =>
  filterRows(sortRows(rows, key, ascending), filter);

export const stateName = (stat: string): string => PROCESS_STATES[stat.charAt(0)] ?? stat;

const percent = (v: number | null) => (
  <span style={v === null ? undefined : { color: usageColor(v) }}>{fixed(v, 1)}</span>
);

const ProcessRow = memo(
  function ProcessRow({
    p,
    onOpen,
    onStop,
    offline,
  }: {
    p: ProcessInfo;
    onOpen: (p: ProcessInfo) => void;
    onStop: (p: ProcessInfo) => void;
    offline: boolean;
  }) {
    return (
      <tr
        className="process-row"
        data-pid={p.pid}
        data-control={`process-row:${p.pid}`}
        tabIndex={0}
        onClick={() => onOpen(p)}
        onKeyDown={onActivate(() => onOpen(p))}
      >
        <td className="process-mono">{p.pid}</td>
        <td>{p.user}</td>
        <td>{percent(p.cpu_percent)}</td>
        <td>{percent(p.mem_percent)}</td>
        <td className="process-mono process-command" title={p.command}>
          {p.command}
        </td>
        <td className="process-action">
          <button
            type="button"
            data-control={`process-stop:${p.pid}`}
            className="process-stop-btn"
            title={offline ? NOT_CONNECTED : `Stop process ${p.pid}`}
            disabled={offline}
            onClick={(e) => {
              e.stopPropagation();
              onStop(p);
            }}
          >
            <StopIcon size={10} /> <span className="process-stop-label">Stop</span>
          </button>
        </td>
      </tr>
    );
  },
  // A poll answers new objects; a row whose figures did not change is not drawn again.
  (a, b) => a.onOpen === b.onOpen && a.onStop === b.onStop && a.offline === b.offline && sameJson(a.p, b.p),
);

function ProcessDetails({
  p,
  offline,
  onKill,
  onClose,
}: {
  p: ProcessInfo;
  offline: boolean;
  onKill: () => void;
  onClose: () => void;
}) {
  const items: Array<[string, ReactNode]> = [
    ["PID", p.pid],
    ["User", p.user],
    ["CPU %", <>{percent(p.cpu_percent)}%</>],
    ["Memory %", <>{percent(p.mem_percent)}%</>],
    ["Virtual Memory (VSZ)", formatKb(p.vsz_kb)],
    ["Resident Memory (RSS)", formatKb(p.rss_kb)],
    [
      "State",
      <>
        {stateName(p.stat)} <span className="process-muted">({p.stat})</span>
      </>,
    ],
    ["Started", p.started],
    ["CPU Time", p.time],
  ];
  return (
    <Dialog
      titleId="process-details-title"
      title={`Process Details — PID ${p.pid}`}
      onClose={onClose}
      className="process-details"
    >
      <div className="process-details-grid">
        {items.map(([label, value]) => (
          <div key={label}>
            <div className="process-details-label">{label}</div>
            <div className="process-details-value">{value}</div>
          </div>
        ))}
      </div>
      <div className="process-details-label">Command</div>
      <div className="process-details-command">{p.command}</div>
      <div className="dialog-footer">
        <button type="button" className="btn btn-danger" disabled={offline} onClick={onKill}>
          Kill Process (SIGTERM)
        </button>
        <button type="button" className="btn" data-cancel onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}

/** The host's processes of one tab, polled at the chosen interval while mounted. */
export function ProcessPanel({ tabId }: { tabId: string }) {
  const [rows, setRows, rootRef] = useShownState<ProcessInfo[]>([]);
  const [loading, setLoading] = useQuietState(true);
  const [error, setError] = useQuietState<string | null>(null);
  const [filter, setFilter] = useState("");
  const [sortKey, setSortKey] = useState<SortKey>("cpu_percent");
  const [ascending, setAscending] = useState(false);
  const [interval, setIntervalMs] = useState(5000);
  const [detail, setDetail] = useState<ProcessInfo | null>(null);
  const [killTarget, setKillTarget] = useState<{ pid: number; command: string } | null>(null);
  const [status, setStatus] = useState<Status | null>(null);
  const offline = useTabOffline(tabId);
  const alive = useRef(true);
  const inFlight = useRef(0);
  const statusTimer = useRef<ReturnType<typeof setTimeout>>();
  const bodyRef = useRef<HTMLDivElement>(null);
  const failed = error !== null && rows.length === 0;
  const viewport = useViewport(bodyRef, !failed);
  const sorted = useMemo(() => sortRows(rows, sortKey, ascending), [rows, sortKey, ascending]);
  const shown = useMemo(() => filterRows(sorted, filter), [sorted, filter]);
  const rowTop = Math.max(0, viewport.top - HEADER_HEIGHT);
  const rowWindow = windowRange(shown.length, 1, PROCESS_ROW_HEIGHT, rowTop, viewport.height);
  // The row that last had the keyboard stays drawn wherever the view or a new sort takes it.
  const [focusedPid, setFocusedPid] = useState<number | null>(null);
  const kept = focusedPid === null ? -1 : shown.findIndex((p) => p.pid === focusedPid);
  const openDetail = useCallback((p: ProcessInfo) => setDetail({ ...p }), []);
  const askStop = useCallback((p: ProcessInfo) => setKillTarget({ pid: p.pid, command: p.command }), []);

  const load = useCallback(async () => {
    // Under the unlock screen the vault refuses the call: the list waits as it is.
    if (vaultCovered()) return;
    inFlight.current++;
    try {
      const result = await process_list(tabId);
      if (!alive.current) return;
      setRows(result);
      setError(null);
    } catch (e) {
      if (alive.current && !isLockRefusal(e)) setError(errorText(e));
    } finally {
      inFlight.current--;
      if (alive.current) setLoading(false);
    }
  }, [tabId, setRows, setError, setLoading]);

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
      clearTimeout(statusTimer.current);
    };
  }, [load]);

  useEffect(() => {
    if (interval === 0) return;
    // A tick waits out a slow host instead of queueing more calls behind the tab's lock.
    const timer = setInterval(() => {
      if (inFlight.current === 0) void load();
    }, interval);
    return () => clearInterval(timer);
  }, [interval, load]);

  const showStatus = (next: Status, ms: number) => {
    clearTimeout(statusTimer.current);
    setStatus(next);
    statusTimer.current = setTimeout(() => setStatus(null), ms);
  };

  const kill = async (signal: "TERM" | "KILL") => {
    if (!killTarget) return;
    try {
      const answer = await process_kill(tabId, killTarget.pid, signal);
      if (!alive.current) return;
      showStatus({ kind: "success", text: answer }, 3000);
      // The question ends once the list shows the outcome: the keyboard goes back to the row's
      // Stop, or, with the process gone, where the rule sends it.
      await load();
      if (alive.current) setKillTarget(null);
    } catch (e) {
      if (!alive.current) return;
      // The question is answered either way; the status line above says how it went.
      setKillTarget(null);
      showStatus({ kind: "error", text: errorText(e) }, 5000);
    }
  };

  // One signal per question: a double click on Stop sends it once, not once per click.
  const killOnce = useActOnce(killTarget);
  const answerKill = (signal: "TERM" | "KILL") => killOnce(() => kill(signal));

  const sortBy = (key: SortKey) => {
    if (key === sortKey) setAscending((a) => !a);
    else {
      setSortKey(key);
      setAscending(false);
    }
  };

  if (failed) {
    return (
      <div className="process-panel" ref={rootRef}>
        <div className="process-header">
          <span className="process-title">Processes</span>
        </div>
        <div className="process-failed">
          <div className="process-error-text">{offline ? NOT_CONNECTED : error}</div>
          <button type="button" data-control="process-retry" className="btn btn-sm" onClick={() => void load()}>
            Retry
          </button>
        </div>
      </div>
    );
  }

  // Measured, not a container query: see processes.css.
  const narrow = viewport.width > 0 && viewport.width < NARROW_WIDTH;
  return (
    <div className={narrow ? "process-panel process-panel--narrow" : "process-panel"} ref={rootRef}>
      <div className="process-header">
        <span className="process-title">Processes ({shown.length})</span>
        <div className="process-header-right">
          <label className="process-refresh-label">
            Refresh:
            <select
              data-control="process-interval"
              className="process-interval"
              value={interval}
              onChange={(e) => setIntervalMs(Number(e.target.value))}
            >
              {REFRESH_OPTIONS.map((o) => (
                <option key={o.ms} value={o.ms}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
          <button
            type="button"
            data-control="process-refresh"
            className="btn-icon"
            title="Refresh now"
            disabled={loading}
            onClick={() => void load()}
          >
            {loading ? <span className="loading-spinner process-spinner" /> : <RefreshIcon size={14} />}
          </button>
        </div>
      </div>
      <div className="process-filter-bar">
        <SearchIcon size={13} />
        <input
          className="process-filter"
          data-control="process-filter"
          data-panel-entry
          aria-label="Filter processes"
          placeholder="Filter processes..."
          value={filter}
          spellCheck={false}
          onChange={(e) => setFilter(e.target.value)}
        />
        {filter !== "" && (
          <button
            type="button"
            data-control="process-filter-clear"
            className="btn btn-sm btn-ghost"
            title="Clear filter"
            onClick={() => setFilter("")}
          >
            Clear
          </button>
        )}
      </div>
      {offline ? (
        <div className="process-refresh-error">{NOT_CONNECTED}: the list is from before the connection was lost</div>
      ) : (
        error !== null && <div className="process-refresh-error">Refresh failed: {error}</div>
      )}
      {status && (
        <div className={`process-status process-status--${status.kind}`} role="status">
          {status.text}
        </div>
      )}
      {killTarget && (
        <InlineQuestion className="process-kill-confirm" onCancel={() => setKillTarget(null)}>
          <span>Stop process {killTarget.pid}?</span>
          <span className="process-kill-command mono-line" title={killTarget.command}>
            {killTarget.command}
          </span>
          <div className="process-kill-buttons">
            <button type="button" className="btn btn-sm" disabled={offline} onClick={answerKill("TERM")}>
              Stop (SIGTERM)
            </button>
            <button type="button" className="btn btn-sm btn-danger" disabled={offline} onClick={answerKill("KILL")}>
              Force Kill (SIGKILL)
            </button>
            <button type="button" className="btn btn-sm btn-ghost" data-cancel onClick={() => setKillTarget(null)}>
              Cancel
            </button>
          </div>
        </InlineQuestion>
      )}
      <div className="process-body" ref={bodyRef}>
        {loading && rows.length === 0 ? (
          <div className="process-empty">Loading processes...</div>
        ) : shown.length === 0 ? (
          <div className="process-empty">No processes found</div>
        ) : (
          <table className="process-table">
            <colgroup>
              {COLUMNS.map((c) => (
                <col key={c.key} className={`process-col--${c.key}`} />
              ))}
              <col className="process-col--action" />
            </colgroup>
            <thead>
              <tr>
                {COLUMNS.map((c) => (
                  <th
                    key={c.key}
                    data-control={`process-sort-${c.key}`}
                    tabIndex={0}
                    onClick={() => sortBy(c.key)}
                    onKeyDown={onActivate(() => sortBy(c.key))}
                  >
                    {c.label}
                    {sortKey === c.key ? (ascending ? " ▲" : " ▼") : ""}
                  </th>
                ))}
                <th className="process-action" />
              </tr>
            </thead>
            <tbody
              onFocus={(e) => {
                const row = (e.target as HTMLElement).closest<HTMLElement>("tr[data-pid]");
                if (row) setFocusedPid(Number(row.dataset.pid));
              }}
            >
              {drawnRows(shown.length, rowWindow, PROCESS_ROW_HEIGHT, kept).map((d) =>
                "gap" in d ? (
                  <tr key={d.key} className="process-spacer" aria-hidden="true" style={{ height: d.gap }} />
                ) : (
                  <ProcessRow
                    key={shown[d.index].pid}
                    p={shown[d.index]}
                    onOpen={openDetail}
                    onStop={askStop}
                    offline={offline}
                  />
                ),
              )}
            </tbody>
          </table>
        )}
      </div>
      {detail && (
        <ProcessDetails
          p={detail}
          offline={offline}
          onClose={() => setDetail(null)}
          onKill={() => {
            setKillTarget({ pid: detail.pid, command: detail.command });
            setDetail(null);
          }}
        />
      )}
    </div>
  );
}
