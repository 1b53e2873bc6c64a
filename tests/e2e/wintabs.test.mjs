// Every way of closing a tab or a dialog asks over what it holds, and a question acts once,
// with the real X pointer and keys: the tab's × and the disconnect bar's Close name the unsaved
// crontab, as the window's own close does; Ctrl+, over Settings with a typed key asks first; a
// double click on "Stop (SIGTERM)" sends one signal.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import {
  appWindow, button, connectedApp, emptyCrontab, firstRun, inPanel, openTool, waitForRow, xclick, xkeysTo, xtypeTo,
} from "./flows.mjs";
import { launchApp, run } from "./harness.mjs";
import { SSH_USER, sshdUnavailable, startSshd } from "./sshd.mjs";

const PASSWORD = "master-Pass-1";
const skip = sshdUnavailable() || undefined;
const CLOSE_QUESTION = '[aria-labelledby="tab-close-confirm-title"]';

// The lines a question of the page lists.
const listed = (app) => app.exec(`return [...document.querySelectorAll('${CLOSE_QUESTION} li')].map((li) => li.textContent)`);

// Ends every connection to `sshd` at once, as a dropped network would: the per-connection
// processes under its listener.
function dropConnections(sshd) {
  const listener = Number(readFileSync(path.join(sshd.dir, "sshd.pid"), "utf8"));
  for (const d of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    const stat = existsSync(`/proc/${d}/stat`) ? readFileSync(`/proc/${d}/stat`, "utf8") : "";
    const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    if (ppid === listener) process.kill(Number(d), "SIGKILL");
  }
}

test("closing a tab asks over its unsaved crontab, by its × and by the disconnect bar", { skip, timeout: 240000 }, async (t) => {
  await emptyCrontab(t);
  const sshd = await startSshd(t);
  const app = await connectedApp(t, sshd);
  const win = appWindow();
  const name = await app.exec("return document.querySelector('.tab-bar__tab--active .tab-bar__name').textContent");
  const unsaved = `Unsaved changes to the crontab (${name})`;

  await openTool(app, "Cron");
  const panel = inPanel("cron");
  await app.clickXpath(button("Raw", panel));
  await xclick(app, ".right-panel-slot:not([hidden]) .crontab-raw-editor");
  xtypeTo(win, "5 4 * * * /usr/bin/true kd-tab-close");
  await app.waitFor(() => app.byXpath(`${panel}//button[contains(@class,"crontab-save-btn") and not(@disabled)]`),
    { what: "the unsaved crontab" });

  // The tab's ×, pressed with the real pointer, names what the close would lose; Escape keeps it.
  await xclick(app, ".tab-bar__tab--active .tab-bar__close");
  await app.waitFor(() => app.exists(CLOSE_QUESTION), { what: "the close question" });
  assert.deepEqual(await listed(app), [unsaved]);
  await app.screenshot("wintabs-close-question");
  xkeysTo(win, "Escape");
  await app.waitFor(async () => !(await app.exists(CLOSE_QUESTION)), { what: "the question to go" });
  assert.equal((await app.findAll(".tab-bar__tab")).length, 1);
  assert.match(await app.exec("return document.querySelector('.right-panel-slot:not([hidden]) .crontab-raw-editor').value"),
    /kd-tab-close/);

  // After a drop, the disconnect bar's Close asks the same, and Cancel keeps the edit.
  dropConnections(sshd);
  const barClose = ".terminal-box:not([hidden]) .disconnect-bar .btn:not(.btn-primary)";
  await app.waitFor(() => app.exists(barClose), { what: "the disconnect bar", timeoutMs: 30000 });
  await xclick(app, barClose);
  await app.waitFor(() => app.exists(CLOSE_QUESTION), { what: "the close question from the bar" });
  assert.deepEqual(await listed(app), [unsaved]);
  xkeysTo(win, "Escape");
  await app.waitFor(async () => !(await app.exists(CLOSE_QUESTION)), { what: "the question to go" });
  assert.equal((await app.findAll(".tab-bar__tab")).length, 1);

  // Answered Close, the tab goes, and the server's crontab was never written.
  await xclick(app, barClose);
  await app.waitFor(() => app.exists(CLOSE_QUESTION), { what: "the close question" });
  await xclick(app, `${CLOSE_QUESTION} .btn-danger`);
  await app.waitFor(async () => (await app.findAll(".tab-bar__tab")).length === 0, { what: "the tab to close" });
  assert.equal(spawnSync("crontab", ["-u", SSH_USER, "-l"], { encoding: "utf8" }).stdout ?? "", "");
});

test("a double click on Stop (SIGTERM) sends one signal", { skip, timeout: 240000 }, async (t) => {
  const sshd = await startSshd(t);
  const app = await connectedApp(t, sshd);

  // A process of the test user that counts the SIGTERMs it gets and lives on.
  const dir = path.join(os.tmpdir(), `kd-e2e-term-${process.pid}`);
  rmSync(dir, { recursive: true, force: true });
  run("mkdir", ["-m", "0777", dir]);
  const count = path.join(dir, "terms");
  const uid = Number(run("id", ["-u", SSH_USER]));
  const gid = Number(run("id", ["-g", SSH_USER]));
  const tag = `kd-term-${process.pid}`;
  // Each signal is handled as it comes (a shell's trap waits for its sleep, and two signals
  // pending at once would count as one).
  const counter = `import signal, sys\nsignal.signal(signal.SIGTERM, lambda *_: open(sys.argv[1], "a").write("term\\n"))\nwhile True: signal.pause()`;
  const victim = spawn("python3", ["-c", counter, count, tag], { uid, gid, stdio: "ignore" });
  t.after(() => {
    victim.kill("SIGKILL");
    rmSync(dir, { recursive: true, force: true });
  });

  await openTool(app, "Processes");
  const panel = inPanel("processes");
  await app.waitFor(() => app.exists(".process-row"), { what: "the process rows", timeoutMs: 20000 });
  await app.type(".right-panel-slot:not([hidden]) .process-filter", tag);
  const row = `${panel}//tr[contains(@class,"process-row")][td[1][normalize-space()="${victim.pid}"]]`;
  await waitForRow(app, panel, row, "the counting process");
  await app.clickXpath(`${row}//button[contains(@class,"process-stop-btn")]`);
  await app.waitFor(() => app.exists(".right-panel-slot:not([hidden]) .process-kill-confirm"), { what: "the question" });
  const stop = await app.exec(`
    const b = [...document.querySelectorAll('.right-panel-slot:not([hidden]) .process-kill-confirm button')]
      .find((x) => x.textContent === 'Stop (SIGTERM)');
    b.setAttribute('data-kd-stop', '');
    return true;`);
  assert.ok(stop);
  await xclick(app, "[data-kd-stop]", null, { repeat: 2 });
  await app.waitFor(() => app.exists(".right-panel-slot:not([hidden]) .process-status--success"), { what: "the success status" });
  await app.waitFor(() => existsSync(count), { what: "the signal" });
  // The question ends once the list has loaded again, behind any second signal on the tab's
  // one connection: the process still runs and got one.
  await app.waitFor(async () => !(await app.exists(".right-panel-slot:not([hidden]) .process-kill-confirm")),
    { what: "the question to close", timeoutMs: 20000 });
  assert.equal(victim.exitCode, null);
  assert.equal(readFileSync(count, "utf8"), "term\n");
});

test("Ctrl+, over Settings with a typed AI key asks first, and a second Ctrl+, under the question does nothing", { timeout: 120000 }, async (t) => {
  const app = await launchApp(t);
  await firstRun(app, PASSWORD);
  const win = appWindow();
  const SETTINGS = '[aria-labelledby="settings-title"]';
  const DISCARD = '[aria-labelledby="discard-question-title"]';
  const key = () => app.exec("return document.querySelector('#settings-ai-key')?.value ?? null");

  xkeysTo(win, "ctrl+comma");
  await app.waitFor(() => app.exists(SETTINGS), { what: "Settings" });
  await app.clickXpath(`//*[contains(@class,"settings-dialog")]//button[@role="tab" and normalize-space()="AI Assistant"]`);
  await xclick(app, "#settings-ai-key");
  xtypeTo(win, "sk-kept-1");
  await app.waitFor(async () => (await key()) === "sk-kept-1", { what: "the typed key" });

  xkeysTo(win, "ctrl+comma");
  await app.waitFor(() => app.exists(DISCARD), { what: "Discard changes?" });
  // The question is on top: the shortcuts reach neither it nor Settings beneath (asserted once
  // the page has had the last of them).
  await app.exec(`window.__kdSlashUp = false;
    window.addEventListener("keyup", (e) => { if (e.key === "/") setTimeout(() => (window.__kdSlashUp = true)); });`);
  xkeysTo(win, "ctrl+comma", "ctrl+slash");
  await app.waitFor(() => app.exec("return window.__kdSlashUp"), { what: "the keys to arrive" });
  assert.ok(await app.exists(DISCARD));
  assert.ok(await app.exists(SETTINGS));
  assert.equal(await app.exists('[aria-labelledby="shortcuts-title"]'), false);
  await app.screenshot("wintabs-settings-discard-question");
  xkeysTo(win, "Escape");
  await app.waitFor(async () => !(await app.exists(DISCARD)), { what: "the question to go" });
  assert.ok(await app.exists(SETTINGS));
  assert.equal(await key(), "sk-kept-1");
});
