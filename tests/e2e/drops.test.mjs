// Files and folders dropped together on the Files tab of the real window, against a real sshd on
// loopback: folders are left out and named, and the question about a name that exists offers
// Cancel (nothing is uploaded, and the message names what was not) and Skip (that name is left
// out, the others go up). Two files of one name in one drop: the second is left out and named. A
// drop while a dialog is open is not uploaded, and a note over the dialog says why; dropped on the
// editor's text or a dialog's field, nothing is typed there. Only the Files list takes a drop: on the
// terminal or the session tree nothing goes up and the page says where to drop, on a folder row
// the files go into that folder, and on a Files tab not yet connected the page says so.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import {
  button, connectedApp, connectFiles, doubleClick, dropOnWindow, FILES_PANEL as PANEL, fileRow as row, filesDropPoint,
  goTo, openTool, RECORD_DROPS, screenPoint, userFolder, xkeys,
} from "./flows.mjs";
import { run } from "./harness.mjs";
import { sshdUnavailable, startSshd } from "./sshd.mjs";

const TOAST = ".right-panel-slot:not([hidden]) .sftp-toast span";

function localFolder(t) {
  const local = mkdtempSync(path.join(os.tmpdir(), "kd-e2e-drops-local-"));
  t.after(() => rmSync(local, { recursive: true, force: true }));
  return local;
}

// The window with a tab on `sshd`, its Files tab showing `base`, and its drops recorded.
async function filesAt(t, sshd, base) {
  const app = await connectedApp(t, sshd);
  await connectFiles(app);
  await goTo(app, base);
  await app.exec(RECORD_DROPS);
  return app;
}

test("a drop of a folder and files uploads the files, names the folder, and asks Skip, Replace or Cancel", {
  skip: sshdUnavailable() || undefined,
  timeout: 200000,
}, async (t) => {
  const sshd = await startSshd(t);
  const base = userFolder(t, "kd-e2e-drops", { "a.txt": "on the server\n" });
  const local = localFolder(t);
  mkdirSync(path.join(local, "photos"));
  writeFileSync(path.join(local, "photos", "inside.txt"), "in a folder\n");
  for (const name of ["a.txt", "b.txt", "c.txt"]) writeFileSync(path.join(local, name), `local ${name}\n`);
  const dropped = ["photos", "a.txt", "b.txt", "c.txt"].map((n) => path.join(local, n));

  const app = await filesAt(t, sshd, base);
  const listArea = await filesDropPoint(app);
  const question = '//*[@role="alertdialog" and .//*[@id="sftp-replace-title"]]';
  const drop = () => dropOnWindow(app, t, dropped, listArea);
  const names = () => run("ls", [base]).trim().split("\n");

  // Cancel: nothing goes up, and the message says so, with the folder left out.
  await drop();
  const { paths, folders } = await app.exec("return window.__drops.at(-1)");
  assert.deepEqual({ paths, folders }, { paths: dropped, folders: [dropped[0]] });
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

test("two files of one name in one drop: the first goes up and the other is named as left out; a drop behind a dialog says why", {
  skip: sshdUnavailable() || undefined,
  timeout: 200000,
}, async (t) => {
  const sshd = await startSshd(t);
  const base = userFolder(t, "kd-e2e-drop-twins", {});
  const local = localFolder(t);
  for (const dir of ["a", "b"]) {
    mkdirSync(path.join(local, dir));
    writeFileSync(path.join(local, dir, "same.txt"), `from ${dir}\n`);
  }
  writeFileSync(path.join(local, "later.txt"), "later\n");
  const twins = ["a", "b"].map((dir) => path.join(local, dir, "same.txt"));

  const app = await filesAt(t, sshd, base);
  const at = await filesDropPoint(app);
  await dropOnWindow(app, t, twins, at);
  await app.waitFor(() => app.byXpath(row(`${base}/same.txt`)), { what: "the uploaded file's row" });
  await app.waitFor(() => app.exists(TOAST), { what: "the message" });
  assert.equal(await app.text(TOAST), `Left out, another dropped file has the same name: ${twins[1]}`);
  assert.equal(readFileSync(path.join(base, "same.txt"), "utf8"), "from a\n");
  assert.deepEqual(run("ls", [base]).trim().split("\n"), ["same.txt"]);

  // A drop while the settings dialog is open is not uploaded, and the note over the dialog says why.
  await app.click('.sidebar__footer button[aria-label="Settings"]');
  await app.waitFor(() => app.exists(".settings-dialog"), { what: "the settings dialog" });
  await dropOnWindow(app, t, [path.join(local, "later.txt")], at);
  await app.waitFor(() => app.exists(".page-drop-note"), { what: "the note on the refused drop" });
  assert.equal(await app.text(".page-drop-note span"),
    "A dialog is open: close it, then drop the files again. Not uploaded: later.txt");
  await app.screenshot("drops-behind-dialog");
  assert.equal(await app.exists(".settings-dialog"), true);
  assert.deepEqual(run("ls", [base]).trim().split("\n"), ["same.txt"]);
});

test("a file and a folder dropped on the editor's text or the New Session dialog's Host type nothing there", {
  skip: sshdUnavailable() || undefined,
  timeout: 200000,
}, async (t) => {
  const sshd = await startSshd(t);
  const base = userFolder(t, "kd-e2e-drop-typed", { "notes.txt": "line one\nline two\n" });
  const local = localFolder(t);
  mkdirSync(path.join(local, "folder"));
  writeFileSync(path.join(local, "same.txt"), "local\n");
  const dropped = [path.join(local, "same.txt"), path.join(local, "folder")];
  const refused = "A dialog is open: close it, then drop the files again. Not uploaded: same.txt, folder";
  const app = await filesAt(t, sshd, base);
  const noted = async () => {
    await app.waitFor(() => app.exists(".page-drop-note"), { what: "the note on the refused drop" });
    assert.equal(await app.text(".page-drop-note span"), refused);
    await app.click('.page-drop-note button[aria-label="Dismiss"]');
  };

  await doubleClick(app, `[data-path="${base}/notes.txt"]`);
  await app.waitFor(() => app.exists(".monaco-editor .view-line"), { what: "the editor", timeoutMs: 30000 });
  await dropOnWindow(app, t, dropped, await screenPoint(app, ".monaco-editor .view-lines"));
  await noted();
  const text = () => app.exec("return document.querySelector('.monaco-editor .view-lines').innerText");
  assert.doesNotMatch(await text(), /\$0|file:/);
  // Nothing to save: the file on the server is as it was.
  xkeys("ctrl+s");
  xkeys("Escape");
  await app.waitFor(async () => !(await app.exists(".monaco-editor")), { what: "the editor to close" });
  assert.equal(readFileSync(path.join(base, "notes.txt"), "utf8"), "line one\nline two\n");

  await app.clickXpath(button("+ Add Server"));
  await app.waitFor(() => app.exists("#session-host"), { what: "the New Session dialog" });
  await dropOnWindow(app, t, dropped, await screenPoint(app, "#session-host"));
  await noted();
  assert.equal(await app.exec("return document.querySelector('#session-host').value"), "");
  await app.screenshot("drops-on-fields");
});

test("only the Files list takes a drop: on the terminal or the tree nothing goes up and the page says where to drop; on a folder row it goes into that folder", {
  skip: sshdUnavailable() || undefined,
  timeout: 240000,
}, async (t) => {
  const sshd = await startSshd(t);
  const base = userFolder(t, "kd-e2e-drop-where", { "sub/keep.txt": "keep\n" });
  const local = localFolder(t);
  const key = path.join(local, "id_walk_key");
  writeFileSync(key, "secret\n");
  const app = await connectedApp(t, sshd);
  await app.exec(RECORD_DROPS);
  const noteSays = async (text) => {
    await app.waitFor(async () => (await app.exists(".page-drop-note"))
      && (await app.text(".page-drop-note span")) === text, { what: `the note "${text}"` });
    await app.click('.page-drop-note button[aria-label="Dismiss"]');
    await app.waitFor(async () => !(await app.exists(".page-drop-note")), { what: "the note to go" });
  };

  // The Files tab shows, not yet connected: a drop there says so.
  await openTool(app, "Files");
  await dropOnWindow(app, t, [key], await screenPoint(app, ".right-panel-slot:not([hidden]) .sftp-closed-body"));
  await noteSays("Files is not connected: connect it, then drop the files again. Not uploaded: id_walk_key");

  await connectFiles(app);
  await goTo(app, base);
  const elsewhere = "Only the Files list takes dropped files: drop them there to upload them. Not uploaded: id_walk_key";
  for (const place of [".terminal-box:not([hidden]) .xterm-screen", ".tree-row--session"]) {
    await dropOnWindow(app, t, [key], await screenPoint(app, place));
    await noteSays(elsewhere);
  }
  await app.screenshot("drops-elsewhere");

  // On the folder row: into that folder, not the one shown.
  await dropOnWindow(app, t, [key], await screenPoint(app, `.right-panel-slot:not([hidden]) [data-path="${base}/sub"]`));
  await app.waitFor(() => run("ls", [path.join(base, "sub")]).includes("id_walk_key"), { what: "the upload into sub" });
  assert.deepEqual(run("ls", [base]).trim().split("\n"), ["sub"]);
});
