import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import type { ProcessInfo } from "../../lib/types";
import { callsOf, commands, resetShell } from "../../test/fakeShell";
import { useTabStore } from "../../stores/tabStore";
import { deferred, session } from "../../test/fixtures";
import { filterAndSort, PROCESS_ROW_HEIGHT, ProcessPanel } from "./ProcessPanel";

const proc = (
  pid: number,
  user: string,
  cpu: number,
  command: string,
  extra: Partial<ProcessInfo> = {},
): ProcessInfo => ({
  pid,
  user,
  cpu_percent: cpu,
  mem_percent: 1,
  vsz_kb: 2048,
  rss_kb: 1048576,
  stat: "Ss",
  started: "09:00",
  time: "0:01",
  command,
  ...extra,
});

const ROWS = [
  proc(12, "root", 5, "/sbin/init"),
  proc(4120, "alice", 50, "python3 serve.py"),
  proc(812, "bob", 0.5, "sleep 412"),
  proc(9, "Zed", 80, "kworker"),
];

describe("filterAndSort", () => {
  it.each([
    ["", "cpu_percent", false, [9, 4120, 12, 812]],
    ["", "cpu_percent", true, [812, 12, 4120, 9]],
    ["", "pid", false, [4120, 812, 12, 9]],
    ["412", "pid", true, [812, 4120]],
    ["ALI", "pid", true, [4120]],
    ["", "user", true, [4120, 812, 12, 9]],
    ["", "command", false, [812, 4120, 9, 12]],
  ] as const)("filter %j by %s (ascending %s)", (filter, key, asc, pids) => {
    expect(filterAndSort(ROWS, filter, key, asc).map((p) => p.pid)).toEqual(pids);
  });
});

const rowPids = () =>
  screen
    .queryAllByRole("row")
    .slice(1)
    .map((r) => r.firstChild!.textContent);

describe("ProcessPanel", () => {
  beforeEach(() => {
    resetShell();
    useTabStore.setState({ tabs: [], activeTabId: null });
    vi.useFakeTimers({ shouldAdvanceTime: true });
  });
  afterEach(() => vi.useRealTimers());

  it("sorts by header clicks, filters with a count in the title, and shows details as a copy", async () => {
    commands.set("process_list", () => ROWS);
    render(<ProcessPanel tabId="t1" />);
    await act(async () => {});
    expect(screen.getByText("Processes (4)")).toBeTruthy();
    fireEvent.click(screen.getByText("User"));
    expect(screen.getByText("User ▼")).toBeTruthy();
    expect(rowPids()).toEqual(["9", "12", "812", "4120"]);
    fireEvent.click(screen.getByText("User ▼"));
    expect(rowPids()).toEqual(["4120", "812", "12", "9"]);

    fireEvent.change(screen.getByPlaceholderText("Filter processes..."), { target: { value: "412" } });
    expect(screen.getByText("Processes (2)")).toBeTruthy();
    fireEvent.click(screen.getByTitle("Clear filter"));
    expect(screen.getByText("Processes (4)")).toBeTruthy();

    fireEvent.click(screen.getByText("/sbin/init"));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("Process Details — PID 12")).toBeTruthy();
    expect(within(dialog).getByText("Sleeping")).toBeTruthy();
    expect(within(dialog).getByText("(Ss)")).toBeTruthy();
    expect(within(dialog).getByText("2.0 MB")).toBeTruthy();
    expect(within(dialog).getByText("1.00 GB")).toBeTruthy();
  });

  it.each([
    ["R+", "Running"],
    ["Z", "Zombie"],
    ["X", "X"],
    ["<s", "<s"],
  ])("names the state %j %j", async (stat, name) => {
    commands.set("process_list", () => [proc(1, "root", 0, "init", { stat })]);
    render(<ProcessPanel tabId="t1" />);
    await act(async () => {});
    fireEvent.click(screen.getByText("init"));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText(name, { selector: "div" })).toBeTruthy();
    expect(within(dialog).getByText(`(${stat})`)).toBeTruthy();
  });

  it("skips a tick while a list is still running, stops when paused, and the button still loads", async () => {
    const slow = deferred<ProcessInfo[]>();
    commands.set("process_list", () => slow.promise);
    render(<ProcessPanel tabId="t1" />);
    expect(screen.getByText("Loading processes...")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(20000));
    expect(callsOf("process_list")).toHaveLength(1);
    await act(async () => slow.resolve(ROWS));
    commands.set("process_list", () => ROWS);
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(callsOf("process_list")).toHaveLength(2);

    fireEvent.change(screen.getByRole("combobox"), { target: { value: "0" } });
    await act(() => vi.advanceTimersByTimeAsync(60000));
    expect(callsOf("process_list")).toHaveLength(2);
    fireEvent.click(screen.getByTitle("Refresh now"));
    await act(async () => {});
    expect(callsOf("process_list")).toHaveLength(3);

    fireEvent.change(screen.getByRole("combobox"), { target: { value: "2000" } });
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(callsOf("process_list")).toHaveLength(4);
  });

  it("shows a first failure as the body with Retry, a later one above the old rows", async () => {
    commands.set("process_list", () => Promise.reject("No SSH connection for tab t1"));
    render(<ProcessPanel tabId="t1" />);
    await act(async () => {});
    expect(screen.getByText("No SSH connection for tab t1")).toBeTruthy();
    expect(screen.queryByRole("table")).toBeNull();

    commands.set("process_list", () => ROWS);
    fireEvent.click(screen.getByText("Retry"));
    await act(async () => {});
    expect(rowPids()).toHaveLength(4);

    commands.set("process_list", () => Promise.reject("Command timed out"));
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(screen.getByText("Refresh failed: Command timed out")).toBeTruthy();
    expect(rowPids()).toHaveLength(4);
  });

  it("stops a process in two steps; a refused signal closes the question and says why", async () => {
    commands.set("process_list", () => ROWS);
    commands.set("process_kill", () => Promise.reject("Not allowed to stop process 4120"));
    render(<ProcessPanel tabId="t1" />);
    await act(async () => {});
    fireEvent.click(screen.getByTitle("Stop process 4120"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(callsOf("process_kill")).toHaveLength(0);
    expect(screen.getByText("Stop process 4120?")).toBeTruthy();

    fireEvent.click(screen.getByText("Force Kill (SIGKILL)"));
    await act(async () => {});
    expect(callsOf("process_kill")).toEqual([{ tabId: "t1", pid: 4120, signal: "KILL" }]);
    const status = screen.getByRole("status");
    expect(status.className).toBe("process-status process-status--error");
    expect(status.textContent).toBe("Not allowed to stop process 4120");
    expect(document.querySelector(".process-kill-confirm")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(4800));
    expect(screen.queryByRole("status")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(screen.queryByRole("status")).toBeNull();

    commands.set("process_kill", () => "Signal TERM sent to process 4120");
    const listed = callsOf("process_list").length;
    fireEvent.click(screen.getByTitle("Stop process 4120"));
    fireEvent.click(screen.getByText("Stop (SIGTERM)"));
    await act(async () => {});
    expect(callsOf("process_kill")[1]).toEqual({ tabId: "t1", pid: 4120, signal: "TERM" });
    expect(screen.getByRole("status").textContent).toBe("Signal TERM sent to process 4120");
    expect(document.querySelector(".process-kill-confirm")).toBeNull();
    expect(callsOf("process_list")).toHaveLength(listed + 1);
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("sends one signal for a double click on Stop, or a press on Force Kill meanwhile", async () => {
    commands.set("process_list", () => ROWS);
    let answer: (text: string) => void = () => {};
    commands.set("process_kill", () => new Promise<string>((resolve) => (answer = resolve)));
    render(<ProcessPanel tabId="t1" />);
    await act(async () => {});
    fireEvent.click(screen.getByTitle("Stop process 4120"));
    const stop = screen.getByText("Stop (SIGTERM)");
    fireEvent.click(stop);
    fireEvent.click(stop);
    fireEvent.doubleClick(stop);
    fireEvent.click(screen.getByText("Force Kill (SIGKILL)"));
    await act(async () => {});
    expect(callsOf("process_kill")).toEqual([{ tabId: "t1", pid: 4120, signal: "TERM" }]);
    await act(async () => answer("Signal TERM sent to process 4120"));
    expect(document.querySelector(".process-kill-confirm")).toBeNull();
    expect(callsOf("process_kill")).toHaveLength(1);
  });

  it("says a dropped tab is not connected, keeps its old rows and stops nothing until it is back", async () => {
    const tabId = useTabStore.getState().openTab(session("s1"));
    act(() => useTabStore.getState().updateTabStatus(tabId, "connected"));
    commands.set("process_list", () => ROWS);
    render(<ProcessPanel tabId={tabId} />);
    await act(async () => {});
    fireEvent.click(screen.getByTitle("Stop process 4120"));
    const stops = () => [...document.querySelectorAll<HTMLButtonElement>(".process-stop-btn")];
    expect(stops().every((b) => !b.disabled)).toBe(true);

    act(() => useTabStore.getState().updateTabStatus(tabId, "disconnected"));
    commands.set("process_list", () => Promise.reject(`No SSH connection for tab ${tabId}`));
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(screen.getByText("Not connected: the list is from before the connection was lost")).toBeTruthy();
    expect(screen.queryByText(/No SSH connection/)).toBeNull();
    expect(rowPids()).toHaveLength(4);
    expect(stops().every((b) => b.disabled && b.title === "Not connected")).toBe(true);
    expect(screen.getByText<HTMLButtonElement>("Stop (SIGTERM)").disabled).toBe(true);
    fireEvent.click(screen.getByText("kworker"));
    expect(screen.getByText<HTMLButtonElement>("Kill Process (SIGTERM)").disabled).toBe(true);
    fireEvent.click(screen.getByText("Close"));

    act(() => useTabStore.getState().updateTabStatus(tabId, "connected"));
    commands.set("process_list", () => ROWS);
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(screen.queryByText(/Not connected/)).toBeNull();
    expect(stops().every((b) => !b.disabled)).toBe(true);
  });

  it("says a tab that has not connected yet is not connected", async () => {
    const tabId = useTabStore.getState().openTab(session("s1"));
    commands.set("process_list", () => Promise.reject(`No SSH connection for tab ${tabId}`));
    render(<ProcessPanel tabId={tabId} />);
    await act(async () => {});
    expect(screen.getByText("Not connected")).toBeTruthy();
    expect(screen.getByText("Retry")).toBeTruthy();
  });

  it("sorts and opens a row's details from the keyboard", async () => {
    commands.set("process_list", () => ROWS);
    render(<ProcessPanel tabId="t1" />);
    await act(async () => {});
    fireEvent.keyDown(screen.getByText("User"), { key: "Enter" });
    expect(rowPids()).toEqual(["9", "12", "812", "4120"]);
    // A key typed on the Stop button inside stays the button's.
    fireEvent.keyDown(screen.getByTitle("Stop process 9"), { key: "Enter" });
    expect(screen.queryByRole("dialog")).toBeNull();
    const row = screen.getByText("kworker").closest("tr")!;
    expect(row.tabIndex).toBe(0);
    fireEvent.keyDown(row, { key: " " });
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("takes the kill target from the details dialog without sending anything", async () => {
    commands.set("process_list", () => ROWS);
    render(<ProcessPanel tabId="t1" />);
    await act(async () => {});
    fireEvent.click(screen.getByText("kworker"));
    fireEvent.click(screen.getByText("Kill Process (SIGTERM)"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("Stop process 9?")).toBeTruthy();
    fireEvent.click(screen.getByText("Cancel"));
    expect(screen.queryByText("Stop process 9?")).toBeNull();
    expect(callsOf("process_kill")).toHaveLength(0);
  });
});

describe("ProcessPanel with many rows or hidden", () => {
  const many = Array.from({ length: 2000 }, (_, i) => proc(1000 + i, "root", i % 100, `worker-${i}`));
  const drawn = () => [...document.querySelectorAll(".process-row")].map((r) => Number(r.firstChild!.textContent));
  const spacers = () => [...document.querySelectorAll<HTMLElement>(".process-spacer")].map((r) => r.style.height);

  beforeEach(() => {
    resetShell();
    vi.useFakeTimers({ shouldAdvanceTime: true });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("draws only the rows near the view, sorted and filtered over all of them", async () => {
    commands.set("process_list", () => many);
    render(<ProcessPanel tabId="t1" />);
    await act(async () => {});
    expect(screen.getByText("Processes (2000)")).toBeTruthy();
    // Highest CPU first (every hundredth pid from 1099); the last is the last pid at 0%.
    expect(drawn().length).toBeLessThan(60);
    expect(drawn().slice(0, 3)).toEqual([1099, 1199, 1299]);
    expect(spacers()).toEqual([`${(2000 - drawn().length) * PROCESS_ROW_HEIGHT}px`]);

    // The row with the keyboard stays, drawn and focused, when the view scrolls far from it.
    const first = document.querySelector<HTMLElement>('tr[data-pid="1099"]')!;
    first.focus();
    const body = document.querySelector<HTMLElement>(".process-body")!;
    body.scrollTop = 1990 * PROCESS_ROW_HEIGHT;
    fireEvent.scroll(body);
    expect(drawn().at(-1)).toBe(2900);
    expect(drawn()[0]).toBe(1099);
    expect(document.activeElement).toBe(first);
    expect(spacers()).toHaveLength(1);

    fireEvent.click(screen.getByText("PID"));
    expect(drawn().at(-1)).toBe(1000);
    fireEvent.change(screen.getByPlaceholderText("Filter processes..."), { target: { value: "worker-1999" } });
    expect(screen.getByText("Processes (1)")).toBeTruthy();
    expect(drawn()).toEqual([2999]);
    expect(spacers()).toEqual([]);
  });

  it("does not redraw an equal answer, and holds a hidden panel's answers until it is shown", async () => {
    const observers: Array<(entries: Array<{ isIntersecting: boolean }>) => void> = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(cb: (entries: Array<{ isIntersecting: boolean }>) => void) {
          observers.push(cb);
        }
        observe() {}
        disconnect() {}
      },
    );
    let answer = ROWS;
    commands.set("process_list", () => answer.map((p) => ({ ...p })));
    let commits = 0;
    render(
      <Profiler id="panel" onRender={() => commits++}>
        <div data-testid="slot">
          <ProcessPanel tabId="t1" />
        </div>
      </Profiler>,
    );
    await act(async () => {});
    expect(drawn()).toHaveLength(4);
    const settled = commits;
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(callsOf("process_list")).toHaveLength(2);
    expect(commits).toBe(settled);

    const slot = screen.getByTestId("slot");
    slot.hidden = true;
    answer = [...ROWS, proc(77, "carol", 99, "make -j3")];
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(callsOf("process_list")).toHaveLength(3);
    expect(commits).toBe(settled);
    expect(drawn()).not.toContain(77);

    slot.hidden = false;
    act(() => observers.forEach((cb) => cb([{ isIntersecting: true }])));
    expect(drawn()[0]).toBe(77);
    expect(screen.getByText("Processes (5)")).toBeTruthy();

    // A hidden answer that differs, then one equal to the drawn list again: the latest wins.
    slot.hidden = true;
    const shown = commits;
    answer = ROWS;
    await act(() => vi.advanceTimersByTimeAsync(5000));
    answer = [...ROWS, proc(77, "carol", 99, "make -j3")];
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(callsOf("process_list")).toHaveLength(5);
    slot.hidden = false;
    act(() => observers.forEach((cb) => cb([{ isIntersecting: true }])));
    expect(commits).toBe(shown);
    expect(drawn()[0]).toBe(77);
  });
});
