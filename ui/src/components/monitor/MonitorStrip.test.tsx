import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import type { SystemMetrics } from "../../lib/types";
import { callsOf, commands, resetShell } from "../../test/fakeShell";
import { deferred, session } from "../../test/fixtures";
import { useTabStore } from "../../stores/tabStore";
import { formatKb, formatUptime, metricColor, usageColor } from "./format";
import { MonitorStrip } from "./MonitorStrip";

describe("formatters", () => {
  it.each([
    [0, "0 KB"],
    [1023, "1023 KB"],
    [1024, "1.0 MB"],
    [1048575, "1024.0 MB"],
    [1048576, "1.00 GB"],
  ])("formatKb(%i) is %j", (kb, text) => expect(formatKb(kb)).toBe(text));

  it.each([
    [0, "0m"],
    [59, "0m"],
    [3599, "59m"],
    [3600, "1h 0m"],
    [86399, "23h 59m"],
    [90000, "1d 1h"],
  ])("formatUptime(%i) is %j", (s, text) => expect(formatUptime(s)).toBe(text));

  it.each([
    [69.9, "var(--color-accent)", "var(--color-warning, #f59e0b)"],
    [70, "var(--color-warning)", "var(--color-warning, #f59e0b)"],
    [90, "var(--color-error)", "var(--color-error)"],
    [49.9, "var(--color-accent)", "var(--color-success, #22c55e)"],
    [50, "var(--color-accent)", "var(--color-warning, #f59e0b)"],
    [80, "var(--color-warning)", "var(--color-error)"],
  ])("%f is drawn %s in the strip and %s in the table", (v, strip, table) => {
    expect(metricColor(v)).toBe(strip);
    expect(usageColor(v)).toBe(table);
  });
});

const metrics = (extra: Partial<SystemMetrics> = {}): SystemMetrics => ({
  cpu_percent: 72.44,
  memory_used_mb: 1536,
  memory_total_mb: 4096,
  memory_percent: 37.5,
  disk_partitions: [
    { filesystem: "/dev/sda1", mount_point: "/", total_gb: 20, used_gb: 5.25, used_percent: 26.3 },
    { filesystem: "tmpfs", mount_point: "/run", total_gb: 1, used_gb: 0, used_percent: 1 },
    { filesystem: "overlay", mount_point: "/var/lib/docker", total_gb: 1, used_gb: 0, used_percent: 1 },
    { filesystem: "/dev/sdb1", mount_point: "/data", total_gb: 100, used_gb: 95, used_percent: 95 },
  ],
  load_average: [0.5, 0.25, 1],
  uptime_seconds: 90000,
  process_count: 123,
  hostname: "web1",
  kernel: "6.1.0",
  ...extra,
});

const labels = (container: HTMLElement) => [...container.querySelectorAll(".monitor-label")].map((e) => e.textContent);

describe("MonitorStrip", () => {
  beforeEach(() => {
    resetShell();
    vi.useFakeTimers({ shouldAdvanceTime: true });
  });
  afterEach(() => vi.useRealTimers());

  it("shows CPU, RAM, the device file systems and uptime with their tooltips", async () => {
    commands.set("monitor_collect", () => metrics());
    const { container } = render(<MonitorStrip tabId="t1" />);
    await act(async () => {});
    expect(labels(container)).toEqual(["CPU", "RAM", "/", "/data", "UP"]);
    const cells = [...container.querySelectorAll<HTMLElement>(".monitor-cell")];
    expect(cells.map((c) => c.querySelector(".monitor-pct, .monitor-val")!.textContent)).toEqual([
      "72%",
      "38%",
      "26%",
      "95%",
      "1d 1h",
    ]);
    expect(cells[0].title).toBe("CPU: 72.4%\nLoad: 0.50 / 0.25 / 1.00");
    expect(cells[1].title).toBe("Memory: 1,536 / 4,096 MB (37.5%)");
    expect(cells[3].title).toBe("/data\n95.0 / 100.0 GB used\n/dev/sdb1");
    expect(cells[4].title).toBe("Uptime: 1d 1h\nHostname: web1\nKernel: 6.1.0\nProcesses: 123");
    expect((cells[3].querySelector(".monitor-pct") as HTMLElement).style.color).toBe("var(--color-error)");
    expect(container.querySelectorAll(".monitor-sep")).toHaveLength(4);
  });

  it("shows CPU, RAM and UP only for a host without /dev file systems", async () => {
    commands.set("monitor_collect", () => metrics({ disk_partitions: [], cpu_percent: null }));
    const { container } = render(<MonitorStrip tabId="t1" />);
    await act(async () => {});
    expect(labels(container)).toEqual(["CPU", "RAM", "UP"]);
    expect(container.querySelectorAll(".monitor-sep")).toHaveLength(2);
  });

  it("polls 3 seconds after each answer, never two at once, and keeps stale figures dimmed", async () => {
    const answers = [deferred<SystemMetrics>(), deferred<SystemMetrics>(), deferred<SystemMetrics>()];
    let n = 0;
    commands.set("monitor_collect", () => answers[n++].promise);
    const { container } = render(<MonitorStrip tabId="t1" />);
    expect(container.innerHTML).toBe("");

    await act(() => vi.advanceTimersByTimeAsync(10000));
    expect(callsOf("monitor_collect")).toHaveLength(1);
    await act(async () => answers[0].reject("No SSH connection for tab t1"));
    const cell = container.querySelector<HTMLElement>(".monitor-cell")!;
    expect(labels(container)).toEqual(["MON"]);
    expect(cell.title).toBe("No SSH connection for tab t1");

    await act(() => vi.advanceTimersByTimeAsync(2800));
    expect(callsOf("monitor_collect")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(callsOf("monitor_collect")).toHaveLength(2);
    await act(async () => answers[1].resolve(metrics()));
    expect(container.querySelector<HTMLElement>(".monitor-strip")!.style.opacity).toBe("");

    await act(() => vi.advanceTimersByTimeAsync(3000));
    await act(async () => answers[2].reject("Command timed out"));
    const strip = container.querySelector<HTMLElement>(".monitor-strip")!;
    expect(strip.style.opacity).toBe("0.6");
    expect(strip.title).toBe("Metrics may be stale — last poll failed: Command timed out");
    expect(labels(container)).toContain("CPU");
  });

  it("draws the figures of a success held while hidden when shown again, after a failed first poll", async () => {
    // The page's visibility watch, fired by hand when the hidden tab shows again.
    const watched = new Set<{ cb: IntersectionObserverCallback; el?: Element }>();
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        w: { cb: IntersectionObserverCallback; el?: Element };
        constructor(cb: IntersectionObserverCallback) {
          this.w = { cb };
        }
        observe(el: Element) {
          this.w.el = el;
          watched.add(this.w);
        }
        disconnect() {
          watched.delete(this.w);
        }
      },
    );
    try {
      const answers = [deferred<SystemMetrics>(), deferred<SystemMetrics>()];
      let n = 0;
      commands.set("monitor_collect", () => answers[n++].promise);
      const { container } = render(
        <div data-testid="tab">
          <MonitorStrip tabId="t1" />
        </div>,
      );
      await act(async () => answers[0].reject("No SSH connection for tab t1"));
      expect(labels(container)).toEqual(["MON"]);
      screen.getByTestId("tab").hidden = true;
      await act(() => vi.advanceTimersByTimeAsync(3000));
      await act(async () => answers[1].resolve(metrics()));
      screen.getByTestId("tab").hidden = false;
      act(() => {
        for (const w of [...watched])
          w.cb([{ isIntersecting: true, target: w.el! } as IntersectionObserverEntry], {} as IntersectionObserver);
      });
      expect(labels(container)).toEqual(["CPU", "RAM", "/", "/data", "UP"]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("marks its last figures stale while its tab is disconnected, and live again after a reconnect", async () => {
    const tabId = useTabStore.getState().openTab(session("s1"));
    act(() => useTabStore.getState().updateTabStatus(tabId, "connected"));
    commands.set("monitor_collect", () => metrics());
    const { container } = render(<MonitorStrip tabId={tabId} />);
    await act(async () => {});
    const strip = () => container.querySelector<HTMLElement>(".monitor-strip")!;
    const diskColour = () => container.querySelectorAll<HTMLElement>(".monitor-pct")[3].style.color;
    expect(screen.queryByText("Stale")).toBeNull();
    expect(diskColour()).toBe("var(--color-error)");

    // Even an answer that comes after the disconnect is shown as stale.
    act(() => useTabStore.getState().updateTabStatus(tabId, "disconnected"));
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(callsOf("monitor_collect").length).toBeGreaterThan(1);
    expect(screen.getByText("Stale")).toBeTruthy();
    expect(strip().style.opacity).toBe("0.6");
    expect(strip().title).toBe("Metrics are stale — the session is not connected");
    expect(diskColour()).toBe("");

    act(() => useTabStore.getState().updateTabStatus(tabId, "connected"));
    expect(screen.queryByText("Stale")).toBeNull();
    expect(strip().style.opacity).toBe("");
  });

  it("ignores an answer that arrives after unmounting and polls no more", async () => {
    const answer = deferred<SystemMetrics>();
    commands.set("monitor_collect", () => answer.promise);
    const errors = vi.spyOn(console, "error");
    const view = render(<MonitorStrip tabId="t1" />);
    view.unmount();
    await act(async () => answer.resolve(metrics()));
    await act(() => vi.advanceTimersByTimeAsync(10000));
    expect(callsOf("monitor_collect")).toHaveLength(1);
    expect(errors).not.toHaveBeenCalled();
    expect(screen.queryByText("CPU")).toBeNull();
  });
});
