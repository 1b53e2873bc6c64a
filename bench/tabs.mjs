// Steps the tab benchmarks share: a window with a password session to a loopback sshd, tabs
// opened and closed the way a user does it, and what the program and its page hold in memory.
import { readFileSync, readdirSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";

import { addPasswordSession, button, firstRun, openConnectedTab } from "../tests/e2e/flows.mjs";
import { launchApp } from "../tests/e2e/harness.mjs";
import { startSshd } from "../tests/e2e/sshd.mjs";

export const MASTER = "bench-Pass-1";

// The window (with `env` added to its environment) after its first run, with one session on a
// fresh loopback sshd; `stop` ends both.
export async function windowWithSession(env = {}) {
  const sshd = await startSshd();
  let app;
  try {
    app = await launchApp(null, { env });
    await firstRun(app, MASTER);
    await addPasswordSession(app, sshd);
  } catch (e) {
    await app?.close();
    sshd.stop();
    throw e;
  }
  return {
    app,
    sshd,
    stop: async () => {
      await app.close();
      sshd.stop();
    },
  };
}

// A double-click that a loaded machine spreads too far apart opens nothing: try it again.
export async function openTab(app) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await openConnectedTab(app);
    } catch (e) {
      if (attempt >= 3 || !/the new tab/.test(e.message)) throw e;
    }
  }
}

// Closes the shown tab with its close button (and the question, when asked), and waits until
// its terminal has left the page.
export async function closeShownTab(app) {
  const before = (await app.findAll(".tab-bar__tab")).length;
  await app.click(".tab-bar__tab--active .tab-bar__close");
  await app.waitFor(async () => {
    const confirm = await app.byXpath(button("Close"));
    if (confirm) await app.wd("POST", `/element/${confirm}/click`, {}).catch(() => {});
    return (await app.findAll(".tab-bar__tab")).length < before;
  }, { what: "the tab to close", intervalMs: 50 });
}

// Types a line into the shown terminal.
export const typeLine = (app, line) =>
  app.exec(`
    const ta = document.querySelector('.terminal-box:not([hidden]) .xterm-helper-textarea');
    ta.focus();
  `).then(() => app.keys([...line, "\uE007"]));

// Sends bytes to a tab's shell the way its keys go, without the tab being shown.
export const writeToTab = (app, tabId, text) =>
  app.invoke("ssh_write", { tabId, data: Buffer.from(text).toString("base64") });

export const tabIds = (app) =>
  app.exec(`return [...document.querySelectorAll('.terminal-view[data-tab-id]')].map((v) => v.dataset.tabId)`);

// The window program and its page (web) process: both run in the driver's process group.
export function processes(app) {
  const out = {};
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const pgrp = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[2]);
      if (pgrp !== app.driverPid) continue;
      if (comm === "keldarion") out.program = Number(pid);
      else if (comm.startsWith("WebKitWebProces")) out.page = Number(pid);
    } catch {
      /* gone */
    }
  }
  if (!out.program || !out.page) throw new Error(`the program's processes were not found: ${JSON.stringify(out)}`);
  return out;
}

// Anonymous memory of a process in MB (what the system can only take back from it by swapping).
export function anonymousMb(pid) {
  const m = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").match(/^Anonymous:\s+(\d+) kB/m);
  return Math.round((Number(m[1]) / 1024) * 10) / 10;
}

// Both processes' anonymous memory once the page's script heap has been collected and the
// freed pages have had time to go back.
export async function settledMemory(app) {
  const pids = processes(app);
  for (let i = 0; i < 3; i++) {
    const r = await app.invoke("plugin:page.collectGarbage");
    if (!r.ok) throw new Error(`collectGarbage: ${r.error}`);
    await sleep(2000);
  }
  await sleep(3000);
  return { programMb: anonymousMb(pids.program), pageMb: anonymousMb(pids.page) };
}
