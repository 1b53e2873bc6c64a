// The idle lock in the real window, with the program's clocks moved by libfaketime: the unlock
// screen covers the work and the unlock gives it back as it was (an editor's unsaved text, an
// unsaved crontab, a job running in the shell on a connection that stays up); keys typed as the
// lock appears do not go into the password field.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import {
  addPasswordSession, appWindow, button, connectFiles, doubleClick, emptyCrontab, goTo, inPanel, keysReach,
  openConnectedTab, openTool, userFolder, xclick, xkeysTo, xtypeTo,
} from "./flows.mjs";
import { appBinary, launchApp } from "./harness.mjs";
import { SSH_USER, sshdUnavailable, startSshd } from "./sshd.mjs";

const LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
const MASTER = "master-Pass-1";
const LOCK_SCREEN = '.master-card[aria-modal="true"]';

// The program behind libfaketime, its clocks (the monotonic one too) ahead of the real ones by
// what the test writes into a file, read again every second (read on every clock call, it made
// the page many times slower). The web view's processes inherit it: leaving them out
// (FAKETIME_SKIP_CMDS) gives them no monotonic clock at all, so they move with the program.
function fakeClock(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "keldarion-clock-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, "offset");
  writeFileSync(file, "+0\n");
  const binary = path.join(dir, "keldarion-faketime.sh");
  writeFileSync(binary, `#!/bin/sh\nexec env LD_PRELOAD='${LIBFAKETIME}' FAKETIME_TIMESTAMP_FILE='${file}' ` +
    `FAKETIME_CACHE_DURATION=1 '${appBinary()}' "$@"\n`);
  chmodSync(binary, 0o755);
  let seconds = 0;
  return {
    binary,
    // Ahead by `by` more seconds at once, as after a stall: the connection's keep-alives must
    // be given their time to be answered, not counted as missed all at once.
    advance(by) {
      seconds += by;
      writeFileSync(file, `+${seconds}\n`);
    },
  };
}

const sleepRunning = () => spawnSync("pgrep", ["-u", SSH_USER, "-f", "^sleep 1000$"], { encoding: "utf8" }).stdout.trim();

test("the idle lock covers the work and the unlock gives it back as it was", {
  skip: sshdUnavailable() || !existsSync(LIBFAKETIME) || undefined,
  timeout: 280000,
}, async (t) => {
  const sshd = await startSshd(t);
  const clock = fakeClock(t);
  const app = await launchApp(t, { binary: clock.binary });

  // A vault whose key is not remembered: the lock then shows its screen.
  await app.waitForPage();
  await app.type('input[placeholder="Enter password"]', MASTER);
  await app.type('input[placeholder="Confirm password"]', MASTER);
  await app.clickXpath('//label[normalize-space()="Remember on this device"]');
  await app.clickXpath(button("Set Password"));
  await app.waitFor(() => app.exists(".sidebar"), { what: "the main layout" });
  await addPasswordSession(app, sshd);
  await openConnectedTab(app);

  // A job running in the shell.
  const win = appWindow();
  await keysReach(app, "terminal");
  xtypeTo(win, "sleep 1000\n");
  await app.waitFor(sleepRunning, { what: "sleep 1000 on the server" });
  const pid = sleepRunning();

  // An unsaved crontab.
  await emptyCrontab(t);
  await openTool(app, "Cron");
  await app.clickXpath(button("Add your first cron job", inPanel("cron")));
  await app.waitFor(() => app.exists(".crontab-command-input"), { what: "the new card" });
  await app.type(".crontab-command-input", "/usr/bin/true kd-lock-kept", { clear: false });

  // An editor with unsaved text.
  const dir = userFolder(t, "kd-lock", { "notes.txt": "first line\n" });
  await connectFiles(app);
  await goTo(app, dir);
  await doubleClick(app, `[data-path="${dir}/notes.txt"]`);
  await app.waitFor(() => app.exists(".file-editor--open .monaco-editor textarea"), {
    what: "the code editor", timeoutMs: 30000,
  });
  await app.waitFor(() => app.exec("return document.activeElement?.closest('.monaco-editor') !== null"),
    { what: "the editor's focus" });
  await app.keys([..."kept "]);
  await app.waitFor(() => app.exists(".file-editor-dirty"), { what: "the unsaved mark" });
  const editorText = () =>
    app.exec("return document.querySelector('.monaco-editor .view-lines').innerText.replace(/\\u00a0/g, ' ')");
  assert.match(await editorText(), /kept first line/);

  // Just over thirty minutes later without a vault operation, the lock comes by itself (at the
  // next poll of the page or of the monitor strip) while the user types on in the editor: those
  // keys are the editor's, never the password field's. The clock stands still from there, so
  // the page's own short waits run as they would.
  clock.advance(30 * 60 + 20);
  xtypeTo(win, "q");
  const typing = spawn("xdotool", ["type", "--delay", "100", "q".repeat(300)], { stdio: "ignore" });
  t.after(() => typing.kill());
  const typed = new Promise((resolve) => typing.on("exit", resolve));
  await app.waitFor(() => app.exists(LOCK_SCREEN), { what: "the unlock screen", timeoutMs: 30000 });
  await typed;
  const field = 'input[placeholder="Enter password"]';
  // Checked at the end, so that a failure here still shows what the unlock gives back.
  const heldOff = await app.exec(`return document.querySelector('${field}').value`);
  assert.equal(await app.exec("return document.querySelector('.app-main').hidden"), true);
  assert.equal(await app.exists(".master-notice-held"), true, "the screen says how to type the password");
  await app.screenshot("idle-lock-covered");

  // The user's own click on the field, then the password.
  await xclick(app, field);
  xkeysTo(win, "ctrl+a");
  xtypeTo(win, MASTER);
  await app.waitFor(async () => (await app.exec(`return document.querySelector('${field}').value`)) === MASTER,
    { what: "the typed password in the field" });
  xkeysTo(win, "Return");
  try {
    await app.waitFor(async () => !(await app.exists(LOCK_SCREEN)), { what: "the unlock", timeoutMs: 30000 });
  } catch (e) {
    await app.screenshot("idle-lock-not-unlocked");
    const said = await app.exec("return document.querySelector('.master-error')?.textContent ?? ''");
    throw new Error(`${e.message} (the screen says: "${said}", the field held ${heldOff.length} keys)`);
  }

  // Everything is where it was: the editor's text, the crontab, the job on a connection still up.
  // The editor draws its lines anew once it is shown again (hidden, it had no room for them).
  await app.waitFor(async () => /kept q*first line/.test(await editorText()), { what: "the editor's unsaved text" });
  assert.equal(await app.exists(".file-editor-dirty"), true);
  assert.deepEqual(await app.exec("return [...document.querySelectorAll('.crontab-command-input')].map((i) => i.value)"),
    ["/usr/bin/true kd-lock-kept"]);
  assert.equal(await app.exists(".crontab-save-btn:not([disabled])"), true);
  assert.equal(sleepRunning(), pid);
  assert.equal(await app.exists(".tab-bar__badge--connected"), true);
  await app.screenshot("idle-lock-uncovered");

  // The editor still takes typing after the unlock.
  await app.waitFor(() => app.exec("return document.activeElement?.closest('.monaco-editor') !== null"),
    { what: "the editor's focus back" });
  await app.keys([..."more "]);
  await app.waitFor(async () => /kept q*more first line/.test(await editorText()), { what: "typing after the unlock" });
  assert.equal(heldOff, "", "keys typed as the lock appeared reached the password field");
});
