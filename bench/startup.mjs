// Start-up benchmark of the window program against WebKit's own MiniBrowser, both started the
// same way (WebKitWebDriver under Xvfb, run through bench/startup.sh):
//  - launch to first paint: from the start of the program's process to the page's first
//    contentful paint (the page's own clock: timeOrigin + paint entry); the anchor is
//    MiniBrowser's launch to the start of its blank page's navigation;
//  - memory at rest: REST_MS after the first screen, the program plus its web-view helper
//    processes: first what the system cannot take back from them (anonymous memory and private
//    dirty pages, each page once: see memoryKb), then the pages they map with those they share
//    counted once, and PSS and RSS sums, and per process;
//  - our own phases: the program's timing lines (KELDARION_STARTUP_TIMING=1: main, web view
//    created, window shown, first request of the page) and the page's marks (bundle fetched,
//    bundle evaluated, first render).
// A run is PAIRS launches of each, in pairs (one of ours next to one of the anchor's, who goes
// first alternating), so a single slow launch on either side does not decide a run: the run's
// ratio is the median of its pairs' ratios, each pair sharing the same moment's load.
// Goals: at most 1.1x the anchor for launch and for the memory the system cannot take back, in
// every run.
//   BENCH_RUNS (5), BENCH_PAIRS (5), BENCH_REST_MS (5000), BENCH_ANCHOR (MiniBrowser's path),
//   BENCH_DETAIL=1 (where the footprints differ, by mapped file, and the largest private mappings
//   of each process, for the last launch), BENCH_ENV (JSON, our program's environment).
import { existsSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { launchApp } from "../tests/e2e/harness.mjs";
import { stats } from "./stats.mjs";

const RUNS = Number(process.env.BENCH_RUNS || 5);
const PAIRS = Number(process.env.BENCH_PAIRS || 5);
const REST_MS = Number(process.env.BENCH_REST_MS || 5000);
const DETAIL = process.env.BENCH_DETAIL === "1";

function findAnchor() {
  if (process.env.BENCH_ANCHOR) return process.env.BENCH_ANCHOR;
  const lib = "/usr/lib/x86_64-linux-gnu";
  for (const dir of readdirSync(lib).filter((d) => d.startsWith("webkit2gtk-4.")).sort().reverse()) {
    const bin = path.join(lib, dir, "MiniBrowser");
    if (existsSync(bin)) return bin;
  }
  throw new Error("MiniBrowser not found (set BENCH_ANCHOR)");
}
const ANCHOR = findAnchor();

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
// RSS, private pages per mapping, and per mapped file the pages it shares, so the whole program
// can count each shared page once however many other WebKit programs happen to run.
// Kept: anonymous memory (heap, stacks, copied-on-write pages of files) and private dirty pages
// (such as shared memory only this process maps) can only go to swap; clean file pages go back
// to the page cache whenever the system needs them. Per mapping the larger of the two, since a
// written private page is both.
function memoryKb(pid) {
  const out = { pss: 0, rss: 0, private: 0, kept: 0, shared: new Map(), privateBy: new Map(), name: "?" };
  try {
    out.name = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    let mapping = "";
    let anonymous = 0;
    let privateDirty = 0;
    const endMapping = () => {
      out.kept += Math.max(anonymous, privateDirty);
      anonymous = 0;
      privateDirty = 0;
    };
    for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
      const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
      if (head) {
        endMapping();
        mapping = head[1] || "[anon]";
        continue;
      }
      const m = line.match(/^(\w+):\s+(\d+) kB/);
      if (!m) continue;
      const kb = Number(m[2]);
      if (m[1] === "Anonymous") anonymous = kb;
      if (m[1] === "Private_Dirty") privateDirty = kb;
      if (m[1] === "Pss") out.pss += kb;
      else if (m[1] === "Rss") out.rss += kb;
      else if (m[1] === "Private_Clean" || m[1] === "Private_Dirty") {
        out.private += kb;
        out.privateBy.set(mapping, (out.privateBy.get(mapping) || 0) + kb);
      } else if (m[1] === "Shared_Clean" || m[1] === "Shared_Dirty") {
        out.shared.set(mapping, (out.shared.get(mapping) || 0) + kb);
      }
    }
    endMapping();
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

// The boot's epoch milliseconds, taken once: /proc/uptime has 10 ms steps, and reading it anew
// for every launch would add that jitter to one side of a pair and not the other.
const BOOT_MS = (() => {
  const guesses = [];
  for (let i = 0; i < 25; i++) {
    guesses.push(Date.now() - Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]) * 1000);
  }
  return Math.min(...guesses);  // uptime is rounded down, so every guess is late: take the earliest
})();

// When the process was started, in epoch milliseconds (10 ms resolution).
function startedAtMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const ticks = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
  return BOOT_MS + (ticks * 1000) / 100;  // USER_HZ is 100 on Linux
}

const load1 = () => Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]);

// The program's timing lines on standard error ("keldarion-timing NAME EPOCH_MS"), which
// WebKitWebDriver passes on to its own log.
function timingLines(app) {
  const marks = {};
  try {
    for (const m of readFileSync(path.join(app.dir, "driver.log"), "utf8").matchAll(
      /^keldarion-timing (.+) ([\d.]+)$/gm)) {
      marks[m[1]] ??= Number(m[2]);
    }
  } catch {
    /* no log */
  }
  return marks;
}

// One launch: `ready` waits for the figure of launch to the first screen and returns its epoch
// milliseconds (plus named phases); memory is read REST_MS later.
async function measure(launchOptions, ready) {
  const app = await launchApp(null, launchOptions);
  try {
    const programs = childrenOf(app.driverPid);
    const started = startedAtMs(programs[0]);
    const { at, phases } = await ready(app);
    await sleep(REST_MS);
    const mem = programs.flatMap(tree).map(memoryKb);
    const sample = {
      launch: at - started,
      phases: Object.fromEntries(Object.entries(phases).map(([k, v]) => [k, v - started])),
      kept: mem.reduce((s, m) => s + m.kept, 0) / 1024,
      combined: combinedKb(mem) / 1024,
      pss: mem.reduce((s, m) => s + m.pss, 0) / 1024,
      rss: mem.reduce((s, m) => s + m.rss, 0) / 1024,
      mem,
    };
    return sample;
  } finally {
    await app.close();
  }
}

const ours = () => measure({ env: { KELDARION_STARTUP_TIMING: "1", ...JSON.parse(process.env.BENCH_ENV || "{}") } },
  async (app) => {
    const page = await app.waitFor(() => app.exec(`
      const paint = performance.getEntriesByName("first-contentful-paint")[0];
      const rendered = performance.getEntriesByName("keldarion:first-render")[0];
      if (!paint || !rendered) return null;
      const at = (e) => e ? performance.timeOrigin + e.startTime : null;
      const bundle = performance.getEntriesByType("resource")
        .find((e) => /\\/assets\\/index-[^/]*\\.js$/.test(e.name));
      return {
        paint: at(paint),
        navigation: performance.timeOrigin,
        "bundle fetched": bundle ? performance.timeOrigin + bundle.responseEnd : null,
        "bundle evaluated": at(performance.getEntriesByName("keldarion:script")[0]),
        "first render": at(rendered),
      };`), { what: "the first paint and render" });
    const { paint, ...pagePhases } = page;
    const phases = { ...timingLines(app), ...pagePhases, "first paint": paint };
    for (const k of Object.keys(phases)) if (phases[k] == null) delete phases[k];
    return { at: paint, phases };
  });

const anchor = () => measure({ binary: ANCHOR, browserName: "MiniBrowser" }, async (app) => {
  const origin = await app.waitFor(() => app.exec("return performance.timeOrigin"), {
    what: "MiniBrowser's blank page",
  });
  return { at: origin, phases: {} };
});

// Launches in order, each tagged with its run; per run, the pairs' ratios.
const ourRuns = [];
const anchorRuns = [];
const loads = [];
const runs = [];
for (let i = 0; i < RUNS; i++) {
  const run = { ours: [], anchor: [], ratios: [], loads: [] };
  for (let k = 0; k < PAIRS; k++) {
    // Alternating who goes first, so a change of load hits both alike.
    const oursFirst = (i * PAIRS + k) % 2 === 0;
    const order = oursFirst ? [[ours, run.ours], [anchor, run.anchor]] : [[anchor, run.anchor], [ours, run.ours]];
    for (const [launch, into] of order) {
      const load = load1();
      loads.push(load);
      run.loads.push(load);
      into.push(await launch());
    }
    run.ratios.push(run.ours.at(-1).launch / run.anchor.at(-1).launch);
  }
  ourRuns.push(...run.ours);
  anchorRuns.push(...run.anchor);
  runs.push(run);
}
loads.push(load1());

const fmt = (s, digits) => `median ${s.median.toFixed(digits)} (min ${s.min.toFixed(digits)}, ` +
  `max ${s.max.toFixed(digits)})`;
const figure = (name, unit, digits, get) => {
  const o = stats(ourRuns.map(get));
  const a = stats(anchorRuns.map(get));
  console.log(`${name}:`);
  console.log(`  ours    ${fmt(o, digits)} ${unit}`);
  console.log(`  anchor  ${fmt(a, digits)} ${unit}`);
  // Launch by launch, since both of a pair share the same load.
  const ratios = stats(ourRuns.map((r, k) => get(r) / get(anchorRuns[k])));
  console.log(`  ratio   median ${(o.median / a.median).toFixed(2)}x of medians; per pair ` +
    `${fmt(ratios, 2)}; goal at most 1.10x`);
};

const l = stats(loads);
console.log(`runs: ${RUNS}, each ${PAIRS} pairs of launches (ours and the anchor's, who goes first ` +
  `alternating); memory measured ${REST_MS} ms after the first screen`);
console.log(`anchor: ${ANCHOR} --automation, launch to the start of its blank page's navigation`);
console.log(`load (1-minute average) during the runs: min ${l.min}, median ${l.median}, max ${l.max}`);
figure("launch to first paint (ours) / to navigation start (anchor)", "ms", 0, (r) => r.launch);
console.log("  per run (medians of its launches; ratio: median of its pairs' ratios; goal at most 1.10x):");
runs.forEach((run, i) => {
  const o = stats(run.ours.map((r) => r.launch));
  const a = stats(run.anchor.map((r) => r.launch));
  const q = stats(run.ratios);
  const rl = stats(run.loads);
  console.log(`    run ${i + 1}: ours ${o.median.toFixed(0)} ms (${o.min.toFixed(0)}-${o.max.toFixed(0)}), ` +
    `anchor ${a.median.toFixed(0)} ms (${a.min.toFixed(0)}-${a.max.toFixed(0)}), ratio ${q.median.toFixed(2)}x ` +
    `(pairs ${run.ratios.map((x) => x.toFixed(2)).join(" ")}), load ${rl.min}-${rl.max}`);
});
const worst = Math.max(...runs.map((run) => stats(run.ratios).median));
console.log(`  runs at most 1.10x: ${runs.filter((run) => stats(run.ratios).median <= 1.1).length} of ${RUNS}; ` +
  `worst run ${worst.toFixed(2)}x`);
figure("memory at rest the system cannot take back (anonymous and private dirty)", "MB", 1, (r) => r.kept);
figure("memory at rest, shared pages counted once", "MB", 1, (r) => r.combined);
figure("memory at rest, PSS summed", "MB", 1, (r) => r.pss);
figure("memory at rest, RSS summed", "MB", 1, (r) => r.rss);

console.log("our phases, ms from launch (median, min-max):");
const names = [...new Set(ourRuns.flatMap((r) => Object.keys(r.phases)))];
names.sort((x, y) => stats(ourRuns.map((r) => r.phases[x] ?? 0)).median -
  stats(ourRuns.map((r) => r.phases[y] ?? 0)).median);
for (const name of names) {
  const s = stats(ourRuns.filter((r) => r.phases[name] != null).map((r) => r.phases[name]));
  console.log(`  ${name.padEnd(18)} ${s.median.toFixed(0).padStart(6)}  (${s.min.toFixed(0)}-${s.max.toFixed(0)})`);
}

const perProcess = (runs) => runs.at(-1).mem.map((m) =>
  `${m.name} ${(m.kept / 1024).toFixed(1)} MB kept / ${(m.pss / 1024).toFixed(1)} MB PSS / ` +
  `${(m.private / 1024).toFixed(1)} MB private`).join(", ");
console.log(`processes of the last run, ours: ${perProcess(ourRuns)}`);
console.log(`processes of the last run, anchor: ${perProcess(anchorRuns)}`);

// Per mapped file (anonymous memory as one), the footprint counted as in combinedKb: where ours
// and the anchor's differ most.
function footprintByMapping(mems) {
  const out = new Map();
  const add = (k, kb) => out.set(k, (out.get(k) || 0) + kb);
  for (const m of mems) for (const [k, kb] of m.privateBy) add(k.startsWith("/") ? k : "[anon]", kb);
  const shared = new Map();
  for (const m of mems) {
    for (const [k, kb] of m.shared) shared.set(k, Math.max(shared.get(k) || 0, kb));
  }
  for (const [k, kb] of shared) add(k.startsWith("/") ? k : "[anon]", kb);
  return out;
}

if (DETAIL) {
  const o = footprintByMapping(ourRuns.at(-1).mem);
  const a = footprintByMapping(anchorRuns.at(-1).mem);
  const keys = [...new Set([...o.keys(), ...a.keys()])];
  keys.sort((x, y) => Math.abs((o.get(y) || 0) - (a.get(y) || 0)) - Math.abs((o.get(x) || 0) - (a.get(x) || 0)));
  console.log("largest differences by mapping, last run (MB: ours, anchor):");
  for (const k of keys.slice(0, 20)) {
    console.log(`  ${((o.get(k) || 0) / 1024).toFixed(1).padStart(6)} ${((a.get(k) || 0) / 1024).toFixed(1).padStart(6)}  ${k}`);
  }
  for (const [who, runs] of [["ours", ourRuns], ["anchor", anchorRuns]]) {
    for (const m of runs.at(-1).mem) {
      const top = [...m.privateBy].sort((x, y) => y[1] - x[1]).slice(0, 8)
        .map(([k, kb]) => `${(kb / 1024).toFixed(1)} ${k}`);
      console.log(`${who} ${m.name} private MB by mapping: ${top.join("; ")}`);
    }
  }
}
