// The Files tab in the real window against a real sshd on loopback: listing and navigation,
// folder operations, the code editor with save and its unsaved-changes prompt, uploads through
// the platform's file dialog and by a dropped file, downloads with progress, cancel and folders
// as .zip, and the lost-connection banner with "Retry SFTP".
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import {
  addPasswordSession, answerFileDialog, button, chord, connectFiles, doubleClick, dropFile, FILES_PANEL as PANEL,
  fileRow as row, firstRun, goTo, openConnectedTab, retype,
} from "./flows.mjs";
import { KEY, launchApp, run } from "./harness.mjs";
import { SSH_USER, sshdUnavailable, startSshd } from "./sshd.mjs";

const DELETE_KEY = "\uE017";

// A folder in the test user's home, filled as that user would: small text files, a nested
// folder, a file of random bytes and a sparse one large enough to cancel in flight.
function serverTree(t) {
  const home = run("sh", ["-c", `getent passwd ${SSH_USER} | cut -d: -f6`]).trim();
  const base = path.join(home, `kd-e2e-files-${process.pid}`);
  rmSync(base, { recursive: true, force: true });
  mkdirSync(path.join(base, "docs/sub"), { recursive: true });
  writeFileSync(path.join(base, "docs/notes.txt"), "first line\n");
  writeFileSync(path.join(base, "docs/sub/deep.txt"), "deep\n");
  run("sh", ["-c", `head -c ${48 << 20} /dev/urandom > '${base}/data.bin' && truncate -s 480M '${base}/huge.bin'`]);
  run("chown", ["-R", `${SSH_USER}:`, base]);
  t.after(() => rmSync(base, { recursive: true, force: true }));
  return base;
}

// Commands on the server over SSH with a key of the test's own, for checks independent of the app.
function sshCommand(t, sshd) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "kd-e2e-files-key-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const key = path.join(dir, "id");
  run("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", key]);
  writeFileSync(path.join(sshd.dir, "authorized_keys"), readFileSync(`${key}.pub`));
  return (command) => run("ssh", ["-i", key, "-p", String(sshd.port), "-o", "BatchMode=yes",
    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
    `${sshd.user}@${sshd.host}`, command]);
}

function procStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    const uid = Number(/^Uid:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
    return { pid, comm: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")), ppid: Number(fields[1]), uid };
  } catch {
    return null;
  }
}

function sftpServerPids(sshd) {
  const listener = Number(readFileSync(path.join(sshd.dir, "sshd.pid"), "utf8"));
  const uid = Number(run("id", ["-u", SSH_USER]));
  const procs = readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number).map(procStat).filter(Boolean);
  const byPid = new Map(procs.map((p) => [p.pid, p]));
  const under = (p) => {
    for (let q = p; q; q = byPid.get(q.ppid)) if (q.ppid === listener) return true;
    return false;
  };
  return procs.filter((p) => p.comm === "sshd" && p.uid === uid && byPid.get(p.ppid)?.uid === uid &&
    under(p) && !procs.some((c) => c.ppid === p.pid)).map((p) => p.pid);
}

const shownNames = (app) => app.exec(`
  const panel = document.querySelector('.right-panel-slot:not([hidden]) [id^="right-tabpanel-files-"]');
  return [...panel.querySelectorAll('.sftp-entry-name')].map((e) => e.textContent);`);

async function clickRow(app, p) {
  await app.clickXpath(`${row(p)}//*[contains(@class,"sftp-entry-name")]`);
}

// Every label the transfer strip shows, recorded as the page changes.
const recordTransferLabels = (app) => app.exec(`
  window.__transferLabels = [];
  window.__transferObserver?.disconnect();
  window.__transferObserver = new MutationObserver(() => {
    for (const el of document.querySelectorAll('.sftp-transfer-label')) {
      const last = window.__transferLabels[window.__transferLabels.length - 1];
      if (el.textContent !== last) window.__transferLabels.push(el.textContent);
    }
  });
  window.__transferObserver.observe(document.body, { subtree: true, childList: true, characterData: true });`);

test("the Files tab browses, edits and transfers files in the real window", {
  skip: sshdUnavailable() || undefined,
  timeout: 280000,
}, async (t) => {
  const sshd = await startSshd(t);
  const onServer = sshCommand(t, sshd);
  const base = serverTree(t);
  const local = mkdtempSync(path.join(os.tmpdir(), "kd-e2e-files-local-"));
  t.after(() => rmSync(local, { recursive: true, force: true }));

  const app = await launchApp(t);
  await firstRun(app, "master-Pass-1");
  await addPasswordSession(app, sshd);
  await openConnectedTab(app);
  await connectFiles(app);

  await t.test("typed paths and the breadcrumb navigate; a failed listing keeps the list", async () => {
    await goTo(app, `${base}/docs/sub`);
    assert.deepEqual(await shownNames(app), ["deep.txt"]);
    await app.clickXpath(`${PANEL}//button[contains(@class,"sftp-breadcrumb-item") and normalize-space()="docs"]`);
    await app.waitFor(async () => (await shownNames(app)).join() === "sub,notes.txt", { what: "the docs folder" });
    await app.screenshot("files-listing");

    await app.clickXpath(`${PANEL}//button[contains(@class,"sftp-path-bar")]`);
    await retype(app, ".sftp-path-input", `${base}/missing${KEY.ENTER}`);
    await app.waitFor(() => app.exists(".sftp-toast"), { what: "the failure toast" });
    assert.match(await app.text(".sftp-toast > span"), /^Failed to load directory: .+/);
    assert.deepEqual(await shownNames(app), ["sub", "notes.txt"]);
    assert.match(await app.exec("return document.querySelector('.right-panel-slot:not([hidden]) .sftp-path-bar').title"),
      new RegExp(`^${base}/docs\\n`));
  });

  await t.test("a folder is created, renamed, copied and pasted, and deleted", async () => {
    await goTo(app, base);
    await app.clickXpath(`${PANEL}//button[@title="New folder"]`);
    await app.type(".sftp-name-input", "bad/name", { clear: false });
    await app.type(".sftp-name-input", KEY.ENTER, { clear: false });
    await app.waitFor(() => app.exists(".sftp-toast"), { what: "the refusal" });
    assert.equal(await app.text(".sftp-toast > span"), "Invalid folder name: must not contain /, \\, .., or be empty");
    assert.equal(await app.exec("return document.querySelector('.sftp-name-input')?.value"), "bad/name");
    await retype(app, ".sftp-name-input", `made${KEY.ENTER}`);
    await app.waitFor(() => app.byXpath(row(`${base}/made`)), { what: "the new folder's row" });
    assert.equal(onServer(`test -d '${base}/made' && echo dir`), "dir\n");

    await clickRow(app, `${base}/made`);
    await app.clickXpath(`${row(`${base}/made`)}//button[@title="Rename"]`);
    await retype(app, ".sftp-name-input", `renamed${KEY.ENTER}`);
    await app.waitFor(() => app.byXpath(row(`${base}/renamed`)), { what: "the renamed row" });
    assert.equal(onServer(`ls '${base}'`), "data.bin\ndocs\nhuge.bin\nrenamed\n");

    // Copy "docs" into "renamed" with the keys, then paste.
    await clickRow(app, `${base}/docs`);
    await chord(app, KEY.CTRL, "c");
    await app.waitFor(async () => (await app.text(".sftp-clip-badge")) === "1 copied", { what: "the clipboard badge" });
    await doubleClick(app, `[data-path="${base}/renamed"]`);
    await app.waitFor(() => app.exists(".sftp-empty"), { what: "the empty folder" });
    await app.click(".right-panel-slot:not([hidden]) .sftp-list-area");
    await chord(app, KEY.CTRL, "v");
    await app.waitFor(() => app.byXpath(row(`${base}/renamed/docs`)), { what: "the pasted folder" });
    assert.equal(onServer(`cd '${base}/renamed/docs' && find . -type f | sort && cat notes.txt sub/deep.txt`),
      "./notes.txt\n./sub/deep.txt\nfirst line\ndeep\n");
    await app.screenshot("files-pasted");

    // Delete asks first, then removes the folder and all it holds.
    await app.clickXpath(`${PANEL}//button[@title="Go back"]`);
    await app.waitFor(() => app.byXpath(row(`${base}/renamed`)), { what: "the base folder" });
    await clickRow(app, `${base}/renamed`);
    await app.keys([DELETE_KEY]);
    await app.waitFor(() => app.exists(".sftp-confirm"), { what: "the delete question" });
    assert.equal(await app.text(".sftp-confirm span"), 'Delete "renamed"?');
    await app.clickXpath(button("Delete", `${PANEL}//*[contains(@class,"sftp-confirm")]`));
    await app.waitFor(async () => !(await app.byXpath(row(`${base}/renamed`))), { what: "the row to go" });
    assert.equal(onServer(`ls '${base}'`), "data.bin\ndocs\nhuge.bin\n");
  });

  await t.test("a file is edited and saved, and unsaved edits are guarded on close", async () => {
    await goTo(app, `${base}/docs`);
    await doubleClick(app, `[data-path="${base}/docs/notes.txt"]`);
    await app.waitFor(() => app.exists(".file-editor--open .monaco-editor textarea"), {
      what: "the code editor", timeoutMs: 30000,
    });
    assert.equal(await app.text(".file-editor-lang"), "PLAINTEXT");
    await app.waitFor(() => app.exec("return document.activeElement?.closest('.monaco-editor') !== null"),
      { what: "the editor's focus" });
    await app.keys([..."added "]);
    await app.waitFor(() => app.exists(".file-editor-dirty"), { what: "the unsaved mark" });
    await app.screenshot("files-editor-dirty");
    await chord(app, KEY.CTRL, "s");
    await app.waitFor(async () => !(await app.exists(".file-editor-dirty")), { what: "the save" });
    assert.equal(onServer(`cat '${base}/docs/notes.txt'`), "added first line\n");

    // Closing with unsaved edits asks (Escape typed in the editor closes too); Cancel keeps the
    // editor, "Don't Save" drops the edits.
    await app.keys([..."more "]);
    await app.waitFor(() => app.exists(".file-editor-dirty"), { what: "the unsaved mark" });
    await app.keys(["\uE00C"]);
    await app.waitFor(() => app.exists(".file-editor-prompt"), { what: "the unsaved-changes prompt" });
    assert.match(await app.text(".file-editor-prompt"), /This file has unsaved changes\./);
    await app.screenshot("files-editor-prompt");
    await app.clickXpath(button("Cancel", '//*[contains(@class,"file-editor-prompt")]'));
    assert.equal(await app.exists(".file-editor-prompt"), false);
    assert.equal(await app.exists(".file-editor--open"), true);
    await app.click('.file-editor-header button[aria-label="Close"]');
    await app.clickXpath(button("Don't Save", '//*[contains(@class,"file-editor-prompt")]'));
    await app.waitFor(async () => !(await app.exists(".file-editor")), { what: "the editor to close" });
    assert.equal(onServer(`cat '${base}/docs/notes.txt'`), "added first line\n");

    // Another writer changes the file behind a link within the same second and at the same
    // size: the save asks instead of overwriting it, and Overwrite writes it.
    onServer(`ln -s '${base}/docs/notes.txt' '${base}/docs/link.txt'`);
    await goTo(app, base);
    await goTo(app, `${base}/docs`);
    await doubleClick(app, `[data-path="${base}/docs/link.txt"]`);
    await app.waitFor(() => app.exists(".file-editor--open .monaco-editor textarea"), {
      what: "the editor on the link", timeoutMs: 30000,
    });
    await app.waitFor(() => app.exec("return document.activeElement?.closest('.monaco-editor') !== null"),
      { what: "the editor's focus" });
    await app.keys([..."mine "]);
    await app.waitFor(() => app.exists(".file-editor-dirty"), { what: "the unsaved mark" });
    const notes = `${base}/docs/notes.txt`;
    onServer(`t=$(stat -c %Y '${notes}'); printf 'other first line\\n' > '${notes}'; touch -d @$t '${notes}'`);
    await chord(app, KEY.CTRL, "s");
    const conflict = '//*[contains(@class,"file-editor-prompt")]';
    await app.waitFor(() => app.byXpath(conflict), { what: "the changed-on-the-server question" });
    assert.match(await app.text(".file-editor-prompt"), /link\.txt changed on the server since you opened it/);
    assert.equal(onServer(`cat '${notes}'`), "other first line\n");
    await app.screenshot("files-editor-conflict");
    await app.clickXpath(button("Overwrite", conflict));
    await app.waitFor(async () => !(await app.exists(".file-editor-dirty")), { what: "the overwrite" });
    assert.equal(onServer(`cat '${notes}'`), "mine added first line\n");
    assert.equal(onServer(`test -L '${base}/docs/link.txt' && echo link`), "link\n");
    await app.click('.file-editor-header button[aria-label="Close"]');
    await app.waitFor(async () => !(await app.exists(".file-editor")), { what: "the editor to close" });
    onServer(`rm '${base}/docs/link.txt'`);
  });

  await t.test("uploads come from the file dialog and from a file dropped on the window", async (st) => {
    await goTo(app, `${base}/docs`);
    const picked = path.join(local, "picked.txt");
    writeFileSync(picked, "picked by the dialog\n");
    await app.clickXpath(`${PANEL}//button[@title="Upload file"]`);
    await answerFileDialog("Open File", picked);
    await app.waitFor(() => app.byXpath(row(`${base}/docs/picked.txt`)), { what: "the uploaded file's row" });
    assert.equal(onServer(`cat '${base}/docs/picked.txt'`), "picked by the dialog\n");

    const dropped = path.join(local, "dropped file.txt");
    writeFileSync(dropped, "dropped on the window\n");
    // Dropped on the file list itself, where the page sees the drag as well as the window.
    const at = await app.exec(`
      const r = document.querySelector('.right-panel-slot:not([hidden]) .sftp-list-area').getBoundingClientRect();
      return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height * 0.7)];`);
    await dropFile(st, dropped, at);
    await app.waitFor(() => app.byXpath(row(`${base}/docs/dropped file.txt`)), { what: "the dropped file's row" });
    assert.equal(onServer(`cat '${base}/docs/dropped file.txt'`), "dropped on the window\n");
    await app.waitFor(async () => !(await app.exists(".sftp-drop-overlay")), { what: "the drop overlay to go" });
    await app.screenshot("files-uploaded");
  });

  await t.test("downloads show progress, a cancelled one leaves nothing, a folder arrives as .zip", async () => {
    await goTo(app, base);
    await recordTransferLabels(app);
    const data = path.join(local, "data.bin");
    await clickRow(app, `${base}/data.bin`);
    await app.clickXpath(`${row(`${base}/data.bin`)}//button[@title="Download"]`);
    await answerFileDialog("Save File", data);
    await app.waitFor(() => app.exists(".sftp-transfer-row--done"), { what: "the finished download" });
    assert.equal(run("cmp", [data, `${base}/data.bin`]), "");
    const labels = await app.exec("return window.__transferLabels");
    assert.ok(labels.some((l) => /^\d+%$/.test(l) && l !== "100%"), `no progress shown: ${labels}`);

    const huge = path.join(local, "huge.bin");
    await clickRow(app, `${base}/huge.bin`);
    await app.clickXpath(`${row(`${base}/huge.bin`)}//button[@title="Download"]`);
    // Loopback moves the file in a second or two: the cancel button is pressed the moment the
    // row shows bytes moving (before that it reads "Preparing…").
    await app.exec(`
      const stop = new MutationObserver(() => {
        const b = document.querySelector('button[aria-label="Cancel download of huge.bin"]');
        const row = b?.closest('.sftp-transfer-row');
        if (!row || !/^\\d+%$/.test(row.querySelector('.sftp-transfer-label').textContent)) return;
        stop.disconnect();
        window.__cancelledAt = row.textContent;
        b.click();
      });
      stop.observe(document.body, { subtree: true, childList: true, characterData: true });`);
    await answerFileDialog("Save File", huge);
    await app.waitFor(() => app.exists(".sftp-transfer-row--cancelled"), { what: "the cancelled row" });
    assert.equal(await app.text(".sftp-transfer-row--cancelled .sftp-transfer-label"), "Cancelled");
    assert.match(await app.exec("return window.__cancelledAt"), /^huge\.bin\d+%/);
    await app.screenshot("files-download-cancelled");
    await app.waitFor(() => !existsSync(huge), { what: "the partial file to go", timeoutMs: 5000 });
    assert.deepEqual(readdirSync(local).sort(), ["data.bin", "dropped file.txt", "picked.txt"]);
    // The row says Cancelled before the download's own answer: no error once that is in too.
    await app.waitFor(async () => !(await app.exists(".sftp-transfer-row--cancelled")), { what: "the cancelled row to go" });
    assert.equal(await app.exists(".sftp-toast"), false);

    const zip = path.join(local, "docs.zip");
    await clickRow(app, `${base}/docs`);
    await app.clickXpath(`${row(`${base}/docs`)}//button[@title="Download"]`);
    await answerFileDialog("Save File", zip);
    await app.waitFor(() => existsSync(zip) && app.exists(".sftp-transfer-row--done"), { what: "the .zip" });
    const tested = run("unzip", ["-t", zip]);
    assert.match(tested, /No errors detected/);
    const listed = run("unzip", ["-Z1", zip]).split("\n").filter(Boolean).sort();
    assert.deepEqual(listed.filter((n) => !n.endsWith("/")),
      ["docs/dropped file.txt", "docs/notes.txt", "docs/picked.txt", "docs/sub/deep.txt"]);
  });

  await t.test("an SFTP server process killed alone is replaced by the next Files action", async () => {
    await goTo(app, `${base}/docs`);
    // The server's SFTP side runs in a process of its own, under this server's sshd (other
    // servers of the same user may run beside it): a user-owned sshd child of the user-owned
    // session process, with no children of its own (the shell's process has the shell).
    const pids = sftpServerPids(sshd);
    assert.equal(pids.length, 1, `the SFTP server process: ${pids}`);
    process.kill(pids[0], "SIGKILL");
    await app.waitFor(() => sftpServerPids(sshd).length === 0, { what: "the SFTP server process gone" });
    // The connection is up: Refresh opens a new SFTP channel and lists, with no banner.
    await app.clickXpath(`${PANEL}//button[@title="Refresh"]`);
    await app.waitFor(() => sftpServerPids(sshd).length === 1, { what: "a new SFTP server process" });
    assert.notEqual(sftpServerPids(sshd)[0], pids[0]);
    await app.waitFor(async () => (await shownNames(app)).join() === "sub,dropped file.txt,notes.txt,picked.txt",
      { what: "the listing again" });
    assert.equal(await app.exists('.sftp-panel[data-sftp-state="ready"]'), true);
    assert.equal(await app.exists(".sftp-banner"), false);
    await app.screenshot("files-reopened");
  });
});
