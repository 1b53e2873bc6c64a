// The first interactions of a fresh window (run through bench/first_use.sh), when the page's code
// for them runs for the first time: the script engine has compiled little of it yet.
//  - the first key typed in a new terminal tab: from its keydown to the frame that draws its echo;
//  - the Files tool shown for the first time: from the click on its tab to the frame that shows it;
//  - its first listing: from the click on "Connect SFTP" to the frame that shows the entries.
// Each launch is a new program, its page measured once. Launches alternate between two
// environments (BENCH_ENV_A and BENCH_ENV_B, JSON; by default the program as built, and the same
// program with the script engine's thresholds for compiling raised fourfold), BENCH_LAUNCHES of
// each. Needs root (the sshd fixture). Prints JSON.
import { readFileSync } from "node:fs";

import { addPasswordSession, firstRun, openConnectedTab } from "../tests/e2e/flows.mjs";
import { launchApp } from "../tests/e2e/harness.mjs";
import { startSshd } from "../tests/e2e/sshd.mjs";
import { stats } from "./stats.mjs";

const LAUNCHES = Number(process.env.BENCH_LAUNCHES || 7);
const MASTER = "bench-Pass-1";
const ENVS = {
  A: JSON.parse(process.env.BENCH_ENV_A || "{}"),
  B: JSON.parse(process.env.BENCH_ENV_B || '{"JSC_thresholdForJITAfterWarmUp":"2000","JSC_thresholdForJITSoon":"400"}'),
};

// From the start's event to the frame after `ready` first held (the page's policy forbids eval,
// so both are part of the script itself).
const timed = (start, ready) => `
  const done = arguments[arguments.length - 1];
  const ready = () => { try { return ${ready}; } catch { return false; } };
  let finished = false;
  const finish = () => {
    if (finished) return;
    finished = true;
    observer.disconnect();
    const dom = performance.now() - t0;
    requestAnimationFrame(() => setTimeout(() => done({ dom, frame: performance.now() - t0 }), 0));
  };
  const observer = new MutationObserver(() => ready() && finish());
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  const t0 = performance.now();
  ${start}
  const poll = () => { if (finished) return; if (ready()) finish(); else requestAnimationFrame(poll); };
  requestAnimationFrame(poll);
  setTimeout(() => { if (!finished) { finished = true; observer.disconnect(); done({ error: "timed out" }); } }, 30000);
`;

// Installed before the key is pressed (the driver runs one script at a time); read afterwards.
const KEY_TO_PAINT = `
  window.__kdFirstKey = null;
  const textarea = document.querySelector(".xterm-helper-textarea");
  const screen = document.querySelector(".xterm-rows");
  const count = () => screen.textContent.split("q").length - 1;
  let t0 = null, base = 0;
  const onKey = (e) => {
    if (t0 !== null || e.key !== "q") return;
    t0 = performance.now();
    base = count();
  };
  textarea.addEventListener("keydown", onKey, true);
  const seen = new MutationObserver(() => {
    if (t0 === null || count() <= base) return;
    const dom = performance.now() - t0;
    seen.disconnect();
    textarea.removeEventListener("keydown", onKey, true);
    requestAnimationFrame(() => setTimeout(() => { window.__kdFirstKey = { dom, frame: performance.now() - t0 }; }, 0));
  });
  seen.observe(screen, { childList: true, subtree: true, characterData: true });
  textarea.focus();
`;

const SLOT = `document.querySelector('.right-panel-slot:not([hidden])')`;
const filesTab = `[...${SLOT}.querySelectorAll('button[role="tab"]')].find((b) => b.textContent.trim() === "Files")`;
const connectButton = `[...${SLOT}.querySelectorAll('button')].find((b) => b.textContent.trim() === "Connect SFTP")`;

async function once(sshd, env) {
  const app = await launchApp(null, { env });
  try {
    await firstRun(app, MASTER);
    await addPasswordSession(app, sshd);
    await openConnectedTab(app);

    await app.exec(KEY_TO_PAINT);
    await app.wd("POST", "/actions", {
      actions: [{ type: "key", id: "kbd", actions: [{ type: "keyDown", value: "q" }, { type: "keyUp", value: "q" }] }],
    });
    const key = await app.waitFor(() => app.exec("return window.__kdFirstKey"), { what: "the echo", intervalMs: 20 });

    const files = await app.execAsync(timed(`${filesTab}.click();`, `!!${connectButton}`));
    if (files.error) throw new Error(`the Files tool: ${files.error}`);
    const listing = await app.execAsync(timed(`${connectButton}.click();`,
      `!!${SLOT}.querySelector('.sftp-panel[data-sftp-state="ready"] .sftp-entry')`));
    if (listing.error) throw new Error(`the first listing: ${listing.error}`);
    return { key, files, listing };
  } catch (e) {
    console.error(`failed; the screen is in ${await app.screenshot("bench-first-use-failure")}`);
    throw e;
  } finally {
    await app.close();
  }
}

async function main() {
  const sshd = await startSshd(null);
  const samples = { A: [], B: [] };
  const loads = [];
  try {
    for (let i = 0; i < LAUNCHES; i++) {
      // Who goes first alternates, so a change of load hits both alike.
      for (const name of i % 2 === 0 ? ["A", "B"] : ["B", "A"]) {
        loads.push(Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]));
        samples[name].push(await once(sshd, ENVS[name]));
      }
    }
  } finally {
    sshd.stop();
  }
  const figures = (runs) => ({
    firstKeyToPaintMs: stats(runs.map((r) => r.key.frame)),
    filesToolShownMs: stats(runs.map((r) => r.files.frame)),
    firstListingMs: stats(runs.map((r) => r.listing.frame)),
  });
  console.log(JSON.stringify({
    launches: LAUNCHES,
    A: { env: ENVS.A, ...figures(samples.A) },
    B: { env: ENVS.B, ...figures(samples.B) },
    load: stats(loads),
  }, null, 2));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
