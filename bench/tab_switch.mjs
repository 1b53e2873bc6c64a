// Tab switching in the real window (run through bench/tab_switch.sh): clicks between BENCH_TABS
// connected tabs, each timed in the page from the click's task to the end of the second frame
// after it (the frame in which the shown terminal draws), first with every tab at rest, then
// while one more tab, never shown, floods (`yes | head -c 50M`, over and over), then at rest
// again. BENCH_RUNS rounds through the tabs per phase. Needs root (the sshd fixture). Prints JSON.
import { spawnSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";

import { stats } from "./stats.mjs";
import { openTab, tabIds, windowWithSession, writeToTab } from "./tabs.mjs";

const TABS = Number(process.env.BENCH_TABS || 6);
const RUNS = Number(process.env.BENCH_RUNS || 8);
const GOAL = 1.2;

// Counts the output bytes that reach the page per tab, on either path.
const COUNT_OUTPUT = `
  const k = window.__keldarion;
  const counts = (window.__kdOutputBytes = {});
  const output = k.output;
  k.output = function (id, bytes) {
    counts[id] = (counts[id] || 0) + bytes.length;
    return output.apply(this, arguments);
  };
  const receive = k.receive;
  k.receive = function (m) {
    if (m && m.kind === "event" && typeof m.name === "string" && m.name.startsWith("ssh-data-")) {
      const id = m.name.slice(9);
      counts[id] = (counts[id] || 0) + Math.floor((String(m.payload).length * 3) / 4);
    }
    return receive.apply(this, arguments);
  };
`;

// One switch: the click goes in a task of its own, queued as a user's click would be behind
// what the page is doing; timed to the end of the second frame after it.
const SWITCH = `
  const [index, done] = arguments;
  const tab = document.querySelectorAll(".tab-bar__tab")[index];
  const t0 = performance.now();
  setTimeout(() => {
    tab.click();
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
      const shown = document.querySelector(".terminal-box:not([hidden]) .terminal-view");
      done({ ms: performance.now() - t0, shown: shown && shown.dataset.tabId });
    }, 0)));
  }, 0);
`;

async function round(app, ids) {
  const ms = [];
  for (let i = 0; i < TABS; i++) {
    const r = await app.execAsync(SWITCH, i);
    if (r.shown !== ids[i]) throw new Error(`tab ${i} was not shown after its click`);
    ms.push(r.ms);
  }
  return ms;
}

async function phase(app, ids) {
  const ms = [];
  for (let r = 0; r < RUNS; r++) ms.push(...(await round(app, ids)));
  return ms;
}

async function main() {
  const { app, stop } = await windowWithSession();
  try {
    for (let i = 0; i <= TABS; i++) await openTab(app);
    const ids = await tabIds(app);
    const flooder = ids[TABS];
    await app.exec(COUNT_OUTPUT);
    await round(app, ids);  // warm-up: each tab shown once at its size

    const idle = await phase(app, ids);

    const bytes = () => app.exec(`return window.__kdOutputBytes[arguments[0]] || 0`, flooder);
    await writeToTab(app, flooder, "for i in $(seq 1000); do yes | head -c 50M; done\r");
    const before = await bytes();
    await app.waitFor(async () => (await bytes()) > before + 10_000_000, { what: "the flood", timeoutMs: 60000 });
    const b0 = await bytes();
    const t0 = Date.now();
    const flood = await phase(app, ids);
    const floodMBps = ((await bytes()) - b0) / 1e6 / ((Date.now() - t0) / 1000);
    await writeToTab(app, flooder, "\x03");
    // At rest again: no output for a second.
    let last = await bytes();
    for (;;) {
      await sleep(1000);
      const now = await bytes();
      if (now === last) break;
      last = now;
    }
    const idleAfter = await phase(app, ids);

    const idleMedian = stats([...idle, ...idleAfter]).median;
    console.log(JSON.stringify({
      tabs: TABS,
      switchesPerPhase: TABS * RUNS,
      switchMs: { idle: stats(idle), flood: stats(flood), idleAfter: stats(idleAfter) },
      hiddenFloodMBps: Math.round(floodMBps * 10) / 10,
      floodToIdle: { ofMedians: Math.round((stats(flood).median / idleMedian) * 100) / 100, goal: `<= ${GOAL}` },
      load: spawnSync("uptime", { encoding: "utf8" }).stdout.trim(),
    }, null, 2));
  } catch (e) {
    console.error(`failed; the screen is in ${await app.screenshot("bench-tab-switch-failure")}`);
    throw e;
  } finally {
    await stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
