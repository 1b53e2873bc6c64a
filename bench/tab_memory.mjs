// Memory that should come back, in the real window (run through bench/tab_memory.sh): the
// anonymous memory (/proc/PID/smaps_rollup) of the window program and of its page process
//  - at the start (the main layout, no tab opened yet) and after one tab opened and closed (the
//    terminal's code is loaded from then on: the reference point of the goal);
//  - after BENCH_CYCLES tabs opened (connected, prompt shown) and closed one after another;
//  - after BENCH_FLOODS rounds of a tab whose shell floods (`yes`) for BENCH_FLOOD_SECONDS and
//    is closed while it does.
// Each reading follows a full collection of the page's script heap and a few seconds' rest. Also
// counts the tabs' terminals made and collected.
// Needs root (the sshd fixture). Prints JSON.
import { spawnSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";

import { closeShownTab, openTab, settledMemory, typeLine, windowWithSession } from "./tabs.mjs";

const CYCLES = Number(process.env.BENCH_CYCLES || 200);
const FLOODS = Number(process.env.BENCH_FLOODS || 3);
const FLOOD_SECONDS = Number(process.env.BENCH_FLOOD_SECONDS || 30);
const GOAL = { pageMb: 10, programMb: 2 };

const round = (x) => Math.round(x * 10) / 10;
const over = (m, base) => ({ programMb: round(m.programMb - base.programMb), pageMb: round(m.pageMb - base.pageMb) });

async function main() {
  const { app, stop } = await windowWithSession();
  try {
    // Whether the closed tabs' terminals (and their elements) leave the page's heap.
    await app.exec(`
      const made = (window.__kdTerminals = { made: 0, collected: 0 });
      const gone = new FinalizationRegistry(() => made.collected++);
      window.__kdTerminalCreated = (id, term) => {
        made.made++;
        gone.register(term, id);
      };
    `);
    const start = await settledMemory(app);
    await openTab(app);
    await closeShownTab(app);
    const warm = await settledMemory(app);

    const cyclesAt = [];
    for (let i = 1; i <= CYCLES; i++) {
      await openTab(app);
      await closeShownTab(app);
      if (i % 50 === 0 && i < CYCLES) cyclesAt.push({ cycles: i, ...(await settledMemory(app)) });
    }
    const cycled = await settledMemory(app);

    const floods = [];
    for (let i = 0; i < FLOODS; i++) {
      await openTab(app);
      await typeLine(app, "yes");
      await sleep(FLOOD_SECONDS * 1000);
      await closeShownTab(app);
      floods.push(await settledMemory(app));
    }

    console.log(JSON.stringify({
      cycles: CYCLES,
      floodRounds: FLOODS,
      floodSeconds: FLOOD_SECONDS,
      terminals: await app.exec("return window.__kdTerminals"),
      anonymousMb: { start, afterFirstTab: warm, during: cyclesAt, afterCycles: cycled, afterFloods: floods },
      aboveFirstTab: {
        afterCycles: over(cycled, warm),
        afterFloods: floods.map((m) => over(m, warm)),
        goal: GOAL,
      },
      aboveStart: { afterCycles: over(cycled, start), afterFloods: over(floods.at(-1) ?? cycled, start) },
      load: spawnSync("uptime", { encoding: "utf8" }).stdout.trim(),
    }, null, 2));
  } catch (e) {
    console.error(`failed; the screen is in ${await app.screenshot("bench-tab-memory-failure")}`);
    throw e;
  } finally {
    await stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
