// Start-up benchmark of the window program, under Xvfb (run through bench/startup.sh):
//  - launch to first paint: from the start of the program's process to the page's first
//    contentful paint (the page's own clock: timeOrigin + paint entry);
//  - memory at rest: a few seconds after the first screen, the program plus its web-view helper
//    processes, with pages they share counted once (also PSS and RSS sums for comparison).
// Targets: first paint within 1 s, at most 200 MB at rest.
import { readFileSync, readdirSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";

import { launchApp } from "../tests/e2e/harness.mjs";

const RUNS = Number(process.env.BENCH_RUNS || 5);
const REST_MS = Number(process.env.BENCH_REST_MS || 5000);

function childrenOf(pid) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {
      /* gone */
    }
  }
  return out;
}

function tree(pid) {
  const all = [pid];
  for (const c of childrenOf(pid)) all.push(...tree(c));
  return all;
}

// Per process: PSS (shared pages split among every process on the machine that maps them),
// RSS, and per mapped file the pages it shares, so the whole program can count each shared
// page once however many other WebKit programs happen to run.
function memoryKb(pid) {
  const out = { pss: 0, rss: 0, private: 0, shared: new Map(), name: "?" };
  try {
    out.name = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    let mapping = "";
    for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
      const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
      if (head) {
        mapping = head[1] || "[anon]";
        continue;
      }
      const m = line.match(/^(\w+):\s+(\d+) kB/);
      if (!m) continue;
      const kb = Number(m[2]);
      if (m[1] === "Pss") out.pss += kb;
      else if (m[1] === "Rss") out.rss += kb;
      else if (m[1] === "Private_Clean" || m[1] === "Private_Dirty") out.private += kb;
      else if (m[1] === "Shared_Clean" || m[1] === "Shared_Dirty") {
        out.shared.set(mapping, (out.shared.get(mapping) || 0) + kb);
      }
    }
  } catch {
    /* gone */
  }
  return out;
}

// Private pages of every process plus, per shared file, the largest resident share of any one
// process: the program's own footprint with shared libraries counted once.
function combinedKb(mems) {
  const shared = new Map();
  for (const m of mems) {
    for (const [file, kb] of m.shared) shared.set(file, Math.max(shared.get(file) || 0, kb));
  }
  return mems.reduce((s, m) => s + m.private, 0) + [...shared.values()].reduce((s, kb) => s + kb, 0);
}

// When the process was started, in epoch milliseconds (10 ms resolution).
function startedAtMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const ticks = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
  const uptimeS = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  const bootMs = Date.now() - uptimeS * 1000;
  return bootMs + (ticks * 1000) / 100;  // USER_HZ is 100 on Linux
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const paints = [];
const beforeNavigation = [];
const pss = [];
const combined = [];
const rss = [];
let processes = [];
for (let i = 0; i < RUNS; i++) {
  const app = await launchApp(null, { env: JSON.parse(process.env.BENCH_ENV || "{}") });
  try {
    const paint = await app.waitFor(() => app.exec(`
      const p = performance.getEntriesByName("first-contentful-paint")[0];
      return p ? [performance.timeOrigin, p.startTime] : null;`), { what: "the first paint" });
    const programs = childrenOf(app.driverPid);
    const started = startedAtMs(programs[0]);
    paints.push(paint[0] + paint[1] - started);
    beforeNavigation.push(paint[0] - started);
    await sleep(REST_MS);
    const pids = programs.flatMap(tree);
    const mem = pids.map(memoryKb);
    processes = mem.map((m) => `${m.name} ${(m.pss / 1024).toFixed(1)} MB`);
    pss.push(mem.reduce((s, m) => s + m.pss, 0) / 1024);
    combined.push(combinedKb(mem) / 1024);
    rss.push(mem.reduce((s, m) => s + m.rss, 0) / 1024);
  } finally {
    await app.close();
  }
}

console.log(`runs: ${RUNS}, memory measured ${REST_MS} ms after the first paint`);
console.log(`launch to first paint: median ${median(paints).toFixed(0)} ms ` +
  `(min ${Math.min(...paints).toFixed(0)}, max ${Math.max(...paints).toFixed(0)}; target 1000 ms)`);
console.log(`  of which before the page's navigation started: median ${median(beforeNavigation).toFixed(0)} ms`);
console.log(`memory at rest, shared pages counted once: median ${median(combined).toFixed(1)} MB ` +
  `(min ${Math.min(...combined).toFixed(1)}, max ${Math.max(...combined).toFixed(1)}; target 200 MB)`);
console.log(`memory at rest, PSS summed: median ${median(pss).toFixed(1)} MB; RSS summed: ` +
  `median ${median(rss).toFixed(1)} MB`);
console.log(`processes of the last run: ${processes.join(", ")}`);
