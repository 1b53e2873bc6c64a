// The Files tab never replaces a file on the server without asking: a paste and a dropped file
// whose name exists in the folder shown ask first; Cancel leaves the server's file as it was,
// Replace replaces it. Real mouse and keys in the real window, a real sshd on loopback.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { test } from "node:test";

import {
  addPasswordSession, button, chord, connectFiles, dropFile, FILES_PANEL as PANEL, fileRow as row, firstRun, goTo,
  openConnectedTab,
} from "./flows.mjs";
import { KEY, launchApp, run } from "./harness.mjs";
import { SSH_USER, sshdUnavailable, startSshd } from "./sshd.mjs";

const QUESTION = `//*[@role="alertdialog" and contains(@class,"sftp-replace")]`;
const ORIGINAL = "ORIGINAL IMPORTANT DATA\n";
const OTHER = "other version\n";

// Two folders of the test user, each with its own conflict.txt.
function serverTree(t) {
  const home = run("sh", ["-c", `getent passwd ${SSH_USER} | cut -d: -f6`]).trim();
  const base = path.join(home, `kd-e2e-replace-${process.pid}`);
  rmSync(base, { recursive: true, force: true });
  mkdirSync(path.join(base, "src"), { recursive: true });
  mkdirSync(path.join(base, "dst"), { recursive: true });
  writeFileSync(path.join(base, "src/conflict.txt"), OTHER);
  writeFileSync(path.join(base, "dst/conflict.txt"), ORIGINAL);
  run("chown", ["-R", `${SSH_USER}:`, base]);
  t.after(() => rmSync(base, { recursive: true, force: true }));
  return base;
}

async function question(app) {
  await app.waitFor(() => app.byXpath(QUESTION), { what: "the replace question" });
  return app.exec(`return document.querySelector(".sftp-replace").textContent`);
}

test("a paste or a drop over an existing name asks before replacing it", {
  skip: sshdUnavailable() || undefined,
  timeout: 200000,
}, async (t) => {
  const sshd = await startSshd(t);
  const base = serverTree(t);
  const target = path.join(base, "dst/conflict.txt");
  const onServer = () => readFileSync(target, "utf8");

  const app = await launchApp(t);
  await firstRun(app, "master-Pass-1");
  await addPasswordSession(app, sshd);
  await openConnectedTab(app);
  await connectFiles(app);

  await t.test("a paste: Cancel leaves the file, Replace replaces it", async () => {
    await goTo(app, `${base}/src`);
    await app.clickXpath(`${row(`${base}/src/conflict.txt`)}//*[contains(@class,"sftp-entry-name")]`);
    await chord(app, KEY.CTRL, "c");
    await app.waitFor(async () => (await app.text(".sftp-clip-badge")) === "1 copied", { what: "the clipboard badge" });
    await goTo(app, `${base}/dst`);
    await app.click(".right-panel-slot:not([hidden]) .sftp-list-area");
    await chord(app, KEY.CTRL, "v");
    assert.match(await question(app), new RegExp(`"conflict\\.txt" already exists in ${base}/dst\\. Replace it\\?`));
    await app.screenshot("files-replace-question");
    await app.clickXpath(button("Cancel", QUESTION));
    await app.waitFor(async () => !(await app.byXpath(QUESTION)), { what: "the question to close" });
    // Nothing may arrive late either.
    await sleep(1000);
    assert.equal(onServer(), ORIGINAL);

    await chord(app, KEY.CTRL, "v");
    await question(app);
    await app.clickXpath(button("Replace", QUESTION));
    await app.waitFor(() => onServer() === OTHER, { what: "the replaced file" });
    await app.waitFor(async () => !(await app.byXpath(QUESTION)), { what: "the question to close" });
  });

  await t.test("a file dropped on the window: Escape cancels, Replace uploads", async (st) => {
    writeFileSync(target, ORIGINAL);
    await app.clickXpath(`${PANEL}//button[@title="Refresh"]`);
    const local = mkdtempSync(path.join(os.tmpdir(), "kd-e2e-replace-local-"));
    st.after(() => rmSync(local, { recursive: true, force: true }));
    const dropped = path.join(local, "conflict.txt");
    writeFileSync(dropped, "dropped version\n");
    const at = await app.exec(`
      const r = document.querySelector('.right-panel-slot:not([hidden]) .sftp-list-area').getBoundingClientRect();
      return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height * 0.7)];`);

    await dropFile(st, dropped, at);
    await question(app);
    await app.keys(["\uE00C"]);
    await app.waitFor(async () => !(await app.byXpath(QUESTION)), { what: "the question to close" });
    await sleep(1000);
    assert.equal(onServer(), ORIGINAL);

    await dropFile(st, dropped, at);
    await question(app);
    await app.clickXpath(button("Replace", QUESTION));
    await app.waitFor(() => onServer() === "dropped version\n", { what: "the uploaded file" });
  });
});
