// What the page process keeps after terminal-like elements come and go, without any terminal,
// connection or script state behind them (run through bench/page_styles.sh). The emulator's
// drawing puts a large style sheet (its colours) in each terminal, whose selectors carry a
// class of that terminal alone, so every terminal's sheet has a text of its own.
// One real tab is opened first and its terminal's elements and style sheets copied; then, in a
// fresh window for each way, BENCH_CYCLES copies are added to the page, laid out, drawn and
// removed:
//  - "unique": each copy's sheets with a class of its own, as each new terminal has;
//  - "same": every copy with the first terminal's class, so the sheets' texts repeat;
//  - "none": the elements without their sheets.
// Prints the page's anonymous memory (after a full collection) before and after, as JSON.
import { spawnSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";

import { closeShownTab, openTab, settledMemory, windowWithSession } from "./tabs.mjs";

const CYCLES = Number(process.env.BENCH_CYCLES || 200);
const round = (x) => Math.round(x * 10) / 10;

async function run(way) {
  const { app, stop } = await windowWithSession();
  try {
    await openTab(app);
    const sheets = await app.exec(`
      const box = document.querySelector('.terminal-box:not([hidden]) .xterm');
      const owner = [...box.classList].find((c) => c.startsWith('xterm-dom-renderer-owner-'));
      const styles = [...box.querySelectorAll('style')].map((s) => s.textContent);
      const copy = box.cloneNode(true);
      for (const s of copy.querySelectorAll('style')) s.remove();
      window.__kdCopy = { owner, styles, html: copy.outerHTML };
      return styles.map((s) => s.length);
    `);
    await closeShownTab(app);
    const before = await settledMemory(app);
    for (let i = 0; i < CYCLES; i++) {
      await app.exec(`
        const { owner, styles, html } = window.__kdCopy;
        const mine = ${JSON.stringify(way)} === 'same' ? owner : 'xterm-dom-renderer-owner-' + (100000 + ${i});
        const host = document.createElement('div');
        host.innerHTML = html.split(owner).join(mine);
        const screen = host.querySelector('.xterm-screen') ?? host;
        if (${JSON.stringify(way)} !== 'none')
          for (const text of styles) {
            const style = document.createElement('style');
            style.textContent = text.split(owner).join(mine);
            screen.appendChild(style);
          }
        document.querySelector('.content-area').appendChild(host);
        getComputedStyle(host.querySelector('.xterm-rows span') ?? host).color;
        await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
        host.remove();
      `);
      await sleep(50);
    }
    const after = await settledMemory(app);
    return { way, sheetChars: sheets, pageMb: { before: before.pageMb, after: after.pageMb }, grewMb: round(after.pageMb - before.pageMb) };
  } finally {
    await stop();
  }
}

async function main() {
  const runs = [];
  for (const way of ["unique", "same", "none"]) runs.push(await run(way));
  console.log(JSON.stringify({ cycles: CYCLES, runs, load: spawnSync("uptime", { encoding: "utf8" }).stdout.trim() }, null, 2));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
