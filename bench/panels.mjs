// Benchmark of the tab tools in the real window (run through bench/panels.sh):
//  - the process table with BENCH_PROCESSES rows (a generated `ps` output on the server): one
//    column sort and one filter keystroke, each timed in the page from the event to the next
//    frame after React's commit;
//  - the cost of polling: the web process's CPU over BENCH_CPU_RUNS windows of BENCH_POLL_SECONDS
//    with BENCH_TABS connected tabs, first with their monitor strips alone, then each also with a
//    process panel refreshing every 2 seconds, beside its anchor, the same page at rest with no
//    tab open; the machine's load average is noted with each window;
//  - the floor: process_list and monitor_collect round trips of the back end through
//    keldarion-driver, beside the same calls through the window's bridge.
// Repeated BENCH_RUNS times; min and median. Needs root (the sshd fixture). Prints JSON.
import { chmodSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { addPasswordSession, firstRun, openConnectedTab, openTool } from "../tests/e2e/flows.mjs";
import { launchApp } from "../tests/e2e/harness.mjs";
import { startSshd } from "../tests/e2e/sshd.mjs";
import { startDriver } from "./driver.mjs";
import { stats } from "./stats.mjs";


// A double-click that a loaded machine spreads too far apart opens nothing: try it again.
async function openTab(app) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await openConnectedTab(app);
    } catch (e) {
      if (attempt >= 3 || !/the new tab/.test(e.message)) throw e;
    }
  }
}

const RUNS = Number(process.env.BENCH_RUNS || 5);
const PROCESSES = Number(process.env.BENCH_PROCESSES || 2000);
const TABS = Number(process.env.BENCH_TABS || 10);
const POLL_SECONDS = Number(process.env.BENCH_POLL_SECONDS || 30);
const CPU_RUNS = Number(process.env.BENCH_CPU_RUNS || 3);
const GOAL_ADDED = 5;
const MASTER = "bench-Pass-1";

// A `ps aux` look-alike that prints the same generated list each time.
function fakePs() {
  const dir = mkdtempSync(path.join(os.tmpdir(), "kd-bench-ps-"));
  chmodSync(dir, 0o755);
  const lines = ["USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND"];
  for (let i = 0; i < PROCESSES; i++) {
    const user = ["root", "www-data", "postgres", "kdtest"][i % 4];
    const cpu = ((i * 37) % 1000) / 10;
    const mem = ((i * 53) % 400) / 10;
    lines.push(`${user} ${1000 + i} ${cpu.toFixed(1)} ${mem.toFixed(1)} ${100000 + i * 13} ${5000 + i * 7} ? ` +
      `S 10:${String(i % 60).padStart(2, "0")} 0:${String(i % 60).padStart(2, "0")} ` +
      `/usr/bin/worker-${i} --queue q${i % 17} --threads ${i % 8}`);
  }
  writeFileSync(path.join(dir, "ps.txt"), lines.join("\n") + "\n");
  writeFileSync(path.join(dir, "ps"), `#!/bin/sh\nexec cat ${dir}/ps.txt\n`);
  chmodSync(path.join(dir, "ps"), 0o755);
  chmodSync(path.join(dir, "ps.txt"), 0o644);
  return dir;
}

// A script that runs `body` (statements acting on the page) and answers the time to its
// commit (`sync`) and to the next frame after it (`frame`), in milliseconds. The page's policy
// forbids eval, so the body is part of the script itself.
const timed = (body) => `
  const done = arguments[arguments.length - 1];
  const t0 = performance.now();
  ${body}
  const sync = performance.now() - t0;
  requestAnimationFrame(() => setTimeout(() => done({ sync, frame: performance.now() - t0 }), 0));
`;

const VISIBLE = `document.querySelector('.right-panel-slot:not([hidden]) [id^="right-tabpanel-processes-"]')`;
const clickHeader = (i) => `${VISIBLE}.querySelectorAll('.process-table th')[${i}].click();`;
const setFilter = (text) => `
  const input = ${VISIBLE}.querySelector('.process-filter');
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, ${JSON.stringify(text)});
  input.dispatchEvent(new Event('input', { bubbles: true }));`;

function setInterval_(app, ms) {
  return app.exec(`
    const sel = ${VISIBLE}.querySelector('.process-interval');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(sel, arguments[0]);
    sel.dispatchEvent(new Event('change', { bubbles: true }));`, String(ms));
}

// CPU seconds (user + system) of the web processes under the driver's process group.
function webCpuSeconds(app) {
  const tick = 100;
  let total = 0;
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const pgrp = Number(fields[2]);
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      if (pgrp === app.driverPid && comm.startsWith("WebKitWebProces")) {
        total += (Number(fields[11]) + Number(fields[12])) / tick;
      }
    } catch {
      /* gone */
    }
  }
  return total;
}

const loadAverage = () => Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]);

// CPU_RUNS windows of the page's CPU in percent of one core, with the 1-minute load after each.
async function pageCpuPercent(app, seconds) {
  const cpu = [];
  const load = [];
  for (let i = 0; i < CPU_RUNS; i++) {
    const c0 = webCpuSeconds(app);
    const t0 = Date.now();
    await sleep(seconds * 1000);
    cpu.push(((webCpuSeconds(app) - c0) / ((Date.now() - t0) / 1000)) * 100);
    load.push(loadAverage());
  }
  return { cpu, load };
}

// A phase's CPU beside the anchor's: both as min/median/max, and the added share per window
// (each window less the anchor's median), with the goal for the added share.
function beside(phase, anchor) {
  const base = stats(anchor.cpu).median;
  return {
    percentOfOneCore: stats(phase.cpu),
    anchorAtRest: stats(anchor.cpu),
    added: stats(phase.cpu.map((c) => c - base)),
    goalAdded: `<= +${GOAL_ADDED}`,
    load1m: stats(phase.load),
  };
}

// The back end alone: keldarion-driver on a copy-free view of the window's data folder.
async function driverRoundTrips(app, sessionId) {
  const driver = startDriver(app);
  const { call } = driver;
  try {
    const unlocked = await call("unlock_store", { password: MASTER });
    if (!unlocked.ok) throw new Error(`unlock_store: ${unlocked.error}`);
    const connected = await call("connect_ssh", { sessionId, tabId: "floor", cols: 80, rows: 24 });
    if (!connected.ok) throw new Error(`connect_ssh: ${connected.error}`);
    for (let i = 0; ; i++) {
      if ((await call("process_list", { tabId: "floor" })).ok) break;
      if (i > 100) throw new Error("the driver's connection did not come up");
      await sleep(100);
    }
    const out = {};
    for (const cmd of ["process_list", "monitor_collect"]) {
      const ms = [];
      for (let i = 0; i < RUNS * 4; i++) {
        const t0 = performance.now();
        const r = await call(cmd, { tabId: "floor" });
        ms.push(performance.now() - t0);
        if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
      }
      out[cmd] = stats(ms);
    }
    await call("disconnect_ssh", { tabId: "floor" });
    return out;
  } finally {
    await driver.stop();
  }
}

// The same calls through the window's bridge, timed in the page.
async function bridgeRoundTrips(app, tabId) {
  const out = {};
  for (const cmd of ["process_list", "monitor_collect"]) {
    const ms = [];
    for (let i = 0; i < RUNS * 4; i++) {
      const t0 = performance.now();
      const r = await app.invoke(cmd, { tabId });
      ms.push(performance.now() - t0);
      if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
    }
    out[cmd] = stats(ms);
  }
  return out;
}

async function main() {
  const psDir = fakePs();
  const sshd = await startSshd(null, { config: [`SetEnv PATH=${psDir}:/usr/local/bin:/usr/bin:/bin`] });
  const app = await launchApp(null);
  try {
    await firstRun(app, MASTER);
    await addPasswordSession(app, sshd);
    const idle = await pageCpuPercent(app, POLL_SECONDS);

    await openTab(app);
    await openTool(app, "Processes");
    await app.waitFor(async () => (await app.exec(
      `return ${VISIBLE}.querySelector('.process-title').textContent`)) === `Processes (${PROCESSES})`,
    { what: `${PROCESSES} rows`, timeoutMs: 60000 });
    await setInterval_(app, 0);

    const sort = [];
    const filter = [];
    const word = "worker-1";
    for (let run = 0; run < RUNS; run++) {
      for (let col = 0; col < 5; col++) {
        for (let again = 0; again < 2; again++) sort.push(await app.execAsync(timed(clickHeader(col))));
      }
      for (let n = 1; n <= word.length; n++) filter.push(await app.execAsync(timed(setFilter(word.slice(0, n)))));
      for (let n = word.length - 1; n >= 0; n--) filter.push(await app.execAsync(timed(setFilter(word.slice(0, n)))));
    }
    const tabId = await app.exec(`return ${VISIBLE}.id.replace("right-tabpanel-processes-", "")`);
    const bridge = await bridgeRoundTrips(app, tabId);
    const data = await app.invoke("get_all_data");
    const floor = await driverRoundTrips(app, data.value.sessions[0].id);

    for (let i = 1; i < TABS; i++) await openTab(app);
    await sleep(3000);
    const strips = await pageCpuPercent(app, POLL_SECONDS);
    const tabs = await app.findAll(".tab-bar__tab");
    for (const tab of tabs) {
      await app.wd("POST", `/element/${tab}/click`, {});
      await openTool(app, "Processes");
      await app.waitFor(() => app.exec(`return !!${VISIBLE}?.querySelector('.process-interval')`),
        { what: "the process table", timeoutMs: 60000 });
      await setInterval_(app, 2000);
    }
    await sleep(3000);
    const polling = await pageCpuPercent(app, POLL_SECONDS);

    console.log(JSON.stringify({
      processes: PROCESSES,
      sortMs: { commit: stats(sort.map((r) => r.sync)), frame: stats(sort.map((r) => r.frame)) },
      filterKeystrokeMs: { commit: stats(filter.map((r) => r.sync)), frame: stats(filter.map((r) => r.frame)) },
      roundTripMs: { driver: floor, windowBridge: bridge },
      pageCpu: {
        anchorNoTab: { percentOfOneCore: stats(idle.cpu), load1m: stats(idle.load) },
        [`${TABS}TabsStripsOnly`]: beside(strips, idle),
        [`${TABS}TabsPolling`]: beside(polling, idle),
        secondsPerWindow: POLL_SECONDS,
      },
    }, null, 2));
  } catch (e) {
    console.error(`failed; the screen is in ${await app.screenshot("bench-panels-failure")}`);
    throw e;
  } finally {
    await app.close();
    sshd.stop();
    rmSync(psDir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
