// Start-up benchmark of the window program, under Xvfb (run through bench/startup.sh):
//  - launch to first paint: from the start of the program's process to the page's first
//    contentful paint (the page's own clock: timeOrigin + paint entry);
//  - memory at rest: a few seconds after the first screen, the program plus its web-view helper
//    processes, summed (PSS, which shares libraries fairly, and RSS, which counts them per
//    process).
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

function memoryKb(pid) {
  const field = (text, name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m")) || [0, 0])[1]);
  try {
    return {
      pss: field(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"), "Pss"),
      rss: field(readFileSync(`/proc/${pid}/status`, "utf8"), "VmRSS"),
      name: readFileSync(`/proc/${pid}/comm`, "utf8").trim(),
    };
  } catch {
    return { pss: 0, rss: 0, name: "?" };
  }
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
const pss = [];
const rss = [];
let processes = [];
for (let i = 0; i < RUNS; i++) {
  const app = await launchApp(null, { env: JSON.parse(process.env.BENCH_ENV || "{}") });
  try {
    const fcp = await app.waitFor(() => app.exec(`
      const p = performance.getEntriesByName("first-contentful-paint")[0];
      return p ? performance.timeOrigin + p.startTime : null;`), { what: "the first paint" });
    const programs = childrenOf(app.driverPid);
    paints.push(fcp - startedAtMs(programs[0]));
    await sleep(REST_MS);
    const pids = programs.flatMap(tree);
    const mem = pids.map(memoryKb);
    processes = mem.map((m) => `${m.name} ${(m.pss / 1024).toFixed(1)} MB`);
    pss.push(mem.reduce((s, m) => s + m.pss, 0) / 1024);
    rss.push(mem.reduce((s, m) => s + m.rss, 0) / 1024);
  } finally {
    await app.close();
  }
}

console.log(`runs: ${RUNS}, memory measured ${REST_MS} ms after the first paint`);
console.log(`launch to first paint: median ${median(paints).toFixed(0)} ms ` +
  `(min ${Math.min(...paints).toFixed(0)}, max ${Math.max(...paints).toFixed(0)}; target 1000 ms)`);
console.log(`memory at rest (PSS, summed): median ${median(pss).toFixed(1)} MB ` +
  `(min ${Math.min(...pss).toFixed(1)}, max ${Math.max(...pss).toFixed(1)}; target 200 MB)`);
console.log(`memory at rest (RSS, summed): median ${median(rss).toFixed(1)} MB`);
console.log(`processes of the last run: ${processes.join(", ")}`);
