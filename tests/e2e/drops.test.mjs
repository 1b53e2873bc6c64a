// Files and folders dropped together on the Files tab of the real window, against a real sshd on
// loopback: folders are left out and named, and the question about a name that exists offers
// Cancel (nothing is uploaded, and the message names what was not) and Skip (that name is left
// out, the others go up).
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import {
  addPasswordSession, button, connectFiles, dropFile, FILES_PANEL as PANEL, fileRow as row, firstRun, goTo,
  openConnectedTab, RECORD_DROPS,
} from "./flows.mjs";
import { launchApp, run } from "./harness.mjs";
import { SSH_USER, sshdUnavailable, startSshd } from "./sshd.mjs";

const TOAST = ".right-panel-slot:not([hidden]) .sftp-toast span";

test("a drop of a folder and files uploads the files, names the folder, and asks Skip, Replace or Cancel", {
  skip: sshdUnavailable() || undefined,
  timeout: 200000,
}, async (t) => {
  const sshd = await startSshd(t);
  const home = run("sh", ["-c", `getent passwd ${SSH_USER} | cut -d: -f6`]).trim();
  const base = path.join(home, `kd-e2e-drops-${process.pid}`);
  rmSync(base, { recursive: true, force: true });
  mkdirSync(base, { recursive: true });
  writeFileSync(path.join(base, "a.txt"), "on the server\n");
  run("chown", ["-R", `${SSH_USER}:`, base]);
  t.after(() => rmSync(base, { recursive: true, force: true }));

  const local = mkdtempSync(path.join(os.tmpdir(), "kd-e2e-drops-local-"));
  t.after(() => rmSync(local, { recursive: true, force: true }));
  mkdirSync(path.join(local, "photos"));
  writeFileSync(path.join(local, "photos", "inside.txt"), "in a folder\n");
  for (const name of ["a.txt", "b.txt", "c.txt"]) writeFileSync(path.join(local, name), `local ${name}\n`);
  const dropped = ["photos", "a.txt", "b.txt", "c.txt"].map((n) => path.join(local, n));

  const app = await launchApp(t);
  await firstRun(app, "master-Pass-1");
  await addPasswordSession(app, sshd);
  await openConnectedTab(app);
  await connectFiles(app);
  await goTo(app, base);
  const listArea = await app.exec(`
    const r = document.querySelector('.right-panel-slot:not([hidden]) .sftp-list-area').getBoundingClientRect();
    return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height * 0.7)];`);
  const question = '//*[@role="alertdialog" and .//*[@id="sftp-replace-title"]]';
  // A drag that a loaded X server loses never reaches the window: drag again until one lands.
  await app.exec(RECORD_DROPS);
  const drop = async () => {
    const before = await app.exec("return window.__drops.length");
    for (let attempt = 1; ; attempt++) {
      await dropFile(t, dropped, listArea);
      try {
        await app.waitFor(async () => (await app.exec("return window.__drops.length")) > before,
          { what: "the drop to reach the window", timeoutMs: 8000 });
        return;
      } catch (e) {
        if (attempt >= 3) throw e;
      }
    }
  };
  const names = () => run("ls", [base]).trim().split("\n");

  // Cancel: nothing goes up, and the message says so, with the folder left out.
  await drop();
  assert.deepEqual(await app.exec("return window.__drops.at(-1)"), { paths: dropped, folders: [dropped[0]] });
  await app.waitFor(() => app.byXpath(question), { what: "the replace question" });
  assert.match(await app.exec(`return document.querySelector('[role="alertdialog"]').textContent`),
    /"a\.txt" already exists/);
  await app.clickXpath(button("Cancel", question));
  await app.waitFor(async () => (await app.exists(TOAST)) && !(await app.byXpath(question)), { what: "the message" });
  assert.equal(await app.text(TOAST),
    "Folders cannot be uploaded here: photos — Upload cancelled. Not uploaded: a.txt, b.txt, c.txt");
  assert.deepEqual(names(), ["a.txt"]);

  // Skip: the other files go up, the one that exists stays as it was.
  await drop();
  await app.waitFor(() => app.byXpath(question), { what: "the replace question again" });
  await app.clickXpath(button("Skip", question));
  await app.waitFor(() => app.byXpath(row(`${base}/c.txt`)), { what: "the uploaded files' rows" });
  assert.deepEqual(names(), ["a.txt", "b.txt", "c.txt"]);
  assert.equal(readFileSync(path.join(base, "a.txt"), "utf8"), "on the server\n");
  assert.equal(readFileSync(path.join(base, "c.txt"), "utf8"), "local c.txt\n");
  assert.equal(await app.text(TOAST), "Folders cannot be uploaded here: photos — Skipped, already there: a.txt");
  // The message lies over the list: the rows keep their place when it goes (measured once the
  // finished transfers' rows, which take a line of the toolbar, have gone).
  await app.waitFor(async () => !(await app.exists(".right-panel-slot:not([hidden]) .sftp-transfer-row")),
    { what: "the finished transfers to go" });
  await app.waitFor(() => app.exists(TOAST), { what: "the message still shown" });
  const rowTop = () => app.exec(`return document.querySelector('[data-path="${base}/a.txt"]').getBoundingClientRect().top`);
  const withToast = await rowTop();
  await app.screenshot("drops-skip");
  await app.clickXpath(`${PANEL}//*[contains(@class,"sftp-toast")]//button[@aria-label="Dismiss"]`);
  await app.waitFor(async () => !(await app.exists(TOAST)), { what: "the message to go" });
  assert.equal(await rowTop(), withToast);
});
