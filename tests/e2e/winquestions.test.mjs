// Questions and the keyboard in the real window, with real X keys: a key that a dialog or a
// question takes never reaches the shell (Escape closing Settings and the shortcuts list under
// `cat -v`), the paste question answers Enter and Escape and keeps what is typed meanwhile
// exactly (accents the input method composes, Ctrl+C, Tab), an AI code block still arrives as
// pasted text; and the window's own close asks first while an edit is unsaved (also of a file
// whose path is too long to show whole), and closes at once when nothing is at stake.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { fillCustomProvider, saveProvider, startAiServer, streamed } from "./ai_server.mjs";
import {
  addPasswordSession, answerable, chord, closeWindow, connectedApp, connectFiles, doubleClick, firstRun, goTo,
  openConnectedTab, openTool, pasteInTerminal, rowsEqual, setClipboard, shownRows, terminalText, userFolder, windowNamed,
  xkeysTo, xtypeTo,
} from "./flows.mjs";
import { KEY, exitStatusWrapper, launchApp, makeHome, waitFor } from "./harness.mjs";
import { sshdUnavailable, startSshd } from "./sshd.mjs";

const PASSWORD = "master-Pass-1";
const SETTINGS = '[aria-labelledby="settings-title"]';
const skip = sshdUnavailable() || undefined;


const times = async (app, word) => (await terminalText(app)).split(word).length - 1;
const focusedInTerminal = (app) => app.exec("return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false");

test("keys a dialog or a question takes never reach the shell", { skip, timeout: 240000 }, async (t) => {
  const fence = "```";
  const ai = await startAiServer(t, [streamed([`Two lines:\n\n${fence}bash\necho kd-one\necho kd-two\n${fence}\n`])]);
  const sshd = await startSshd(t);
  const app = await launchApp(t);
  await firstRun(app, PASSWORD);
  await addPasswordSession(app, sshd);
  await fillCustomProvider(app, ai.url, "loopback-model");
  await saveProvider(app);
  await openConnectedTab(app);
  const main = windowNamed("Keldarion");
  assert.ok(main, "the window");
  await waitFor(() => focusedInTerminal(app), { what: "the terminal's keyboard" });

  xtypeTo(main, "cat -v\n");
  await waitFor(async () => (await terminalText(app)).includes("cat -v"), { what: "cat -v" });

  await t.test("Escape closing Settings and the shortcuts list sends no ESC", async () => {
    for (const [open, dialog] of [["ctrl+comma", SETTINGS], ["ctrl+slash", '[aria-labelledby="shortcuts-title"]']]) {
      xkeysTo(main, open);
      await waitFor(() => app.exists(dialog), { what: dialog });
      xkeysTo(main, "Escape");
      await waitFor(async () => !(await app.exists(dialog)), { what: `${dialog} to close` });
      await waitFor(() => focusedInTerminal(app), { what: "the terminal's keyboard back" });
    }
    xtypeTo(main, "kd-after\n");
    await waitFor(async () => (await rowsEqual(app, "kd-after")) === 2, { what: "cat's copy of the line" });
    assert.ok(!(await terminalText(app)).includes("^["), await terminalText(app));
  });

  await t.test("the paste question has the keyboard: keys typed at once answer nothing, Escape cancels, Enter pastes", async () => {
    await pasteInTerminal(app, "kd-p1\nkd-p2");
    // Typed right after the paste: the space presses no button, the letters wait for the shell.
    xtypeTo(main, " xy");
    await waitFor(() => app.exists('[aria-labelledby="paste-question-title"]'), { what: "the paste question" });
    await answerable(app);
    // The keyboard is on the question's own holder, which names the question.
    assert.equal(await app.exec(`const a = document.activeElement;
      return a?.closest('[role="alertdialog"]') ? a.getAttribute("aria-labelledby") : null;`), "paste-question-title");
    await app.screenshot("winquestions-paste-question");
    xkeysTo(main, "Escape");
    await waitFor(async () => !(await app.exists('[aria-labelledby="paste-question-title"]')), { what: "the question to go" });
    await waitFor(() => focusedInTerminal(app), { what: "the terminal's keyboard back" });
    xkeysTo(main, "Return");
    // The keys reached the shell after the question; nothing was pasted.
    await waitFor(async () => (await rowsEqual(app, " xy")) === 2, { what: "the keys typed meanwhile" });
    assert.equal(await rowsEqual(app, "kd-p1"), 0);

    await pasteInTerminal(app, "kd-p1\nkd-p2");
    await waitFor(() => app.exists('[aria-labelledby="paste-question-title"]'), { what: "the paste question" });
    await answerable(app);
    xkeysTo(main, "shift+Tab", "Return");
    // The terminal echoes both lines at once, and cat's copy of the first follows.
    await waitFor(async () => (await times(app, "kd-p1")) === 2, { what: "the pasted first line, run" });
    await waitFor(() => focusedInTerminal(app), { what: "the terminal's keyboard back" });
    // The Enter that answered did not reach the shell: the last line waits, and a letter typed
    // now joins it before the user's own Enter runs it (its echo lands after cat's copy of the
    // first, so only cat's copy reads whole).
    xtypeTo(main, "z");
    xkeysTo(main, "Return");
    await waitFor(async () => (await times(app, "kd-p2z")) === 1, { what: "the last line, run by the user" })
      .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await terminalText(app))}`));
    assert.ok(!(await terminalText(app)).includes("^["), await terminalText(app));
  });

  await t.test("keys typed while the paste question shows reach the shell exactly: accents composed by the input method, Ctrl+C, Tab", async (st) => {
    // cat shows each byte it gets: é as M-CM-), Ctrl+C as ^C (no signal), a tab as ^I; no echo.
    await setClipboard(st, "kd-clip");
    xkeysTo(main, "ctrl+d");
    const lines = async () => (await shownRows(app)).filter(Boolean);
    xtypeTo(main, "stty -isig -echo; clear; cat -vT\n");
    await waitFor(async () => (await lines()).length === 0, { what: "a clear screen for cat -vT" });
    const rows = [
      [["Q", "3", "dead_acute", "e", "Z"], "Q3M-CM-)Z"],
      [["a", "Multi_key", "apostrophe", "u", "b"], "aM-CM-:b"],
      [["c", "ctrl+c", "d"], "c^Cd"],
      [["e", "Tab", "f"], "e^If"],
      // Once it takes answers: the paste keys put nothing in the question's keyboard holder.
      [["ctrl+shift+v", "shift+Insert", "g"], "g", "seen"],
    ];
    try {
      const got = [];
      for (const [keys, , seen] of rows) {
        const before = (await lines()).length;
        await pasteInTerminal(app, "kd-p1\nkd-p2");
        if (!seen) xkeysTo(main, ...keys);
        await waitFor(() => app.exists('[aria-labelledby="paste-question-title"]'), { what: "the paste question" });
        await answerable(app);
        if (seen) xkeysTo(main, ...keys);
        xkeysTo(main, "Escape");
        await waitFor(async () => !(await app.exists('[aria-labelledby="paste-question-title"]')), { what: "the question to go" });
        await waitFor(() => focusedInTerminal(app), { what: "the terminal's keyboard back" });
        xkeysTo(main, "Return");
        await waitFor(async () => (await lines()).length > before, { what: `cat's copy of ${keys.join(" ")}` });
        got.push((await lines()).at(-1));
      }
      assert.deepEqual(got, rows.map(([, line]) => line));
      // Every question was cancelled: nothing pasted.
      assert.equal(await times(app, "kd-p1"), 0);
    } finally {
      // The next test expects cat -v at a shell that takes Ctrl+C.
      xkeysTo(main, "ctrl+d");
      xtypeTo(main, "stty sane; cat -v\n");
    }
  });

  await t.test("after Escape at the prompt, an AI code block arrives as pasted text", async () => {
    xkeysTo(main, "ctrl+c");
    await waitFor(async () => /\$\s*$/.test((await shownRows(app)).filter((r) => r !== "").at(-1) ?? ""), { what: "the prompt" });
    xkeysTo(main, "ctrl+comma");
    await waitFor(() => app.exists(SETTINGS), { what: "Settings" });
    xkeysTo(main, "Escape");
    await waitFor(async () => !(await app.exists(SETTINGS)), { what: "Settings to close" });
    await waitFor(() => focusedInTerminal(app), { what: "the terminal's keyboard back" });

    await openTool(app, "AI");
    const panel = '.right-panel-slot:not([hidden]) [id^="right-tabpanel-ai-"]';
    await app.type(`${panel} textarea[aria-label="AI chat message input"]`, "two lines please", { clear: false });
    await app.click(`${panel} button[aria-label="Send message"]`);
    await app.click(`${panel} button[aria-label="Paste to terminal"]`);
    await app.clickXpath(`//button[normalize-space()="Send to terminal"]`);
    await waitFor(async () => (await terminalText(app)).includes("echo kd-two"), { what: "the pasted block" });
    const text = await terminalText(app);
    assert.ok(!text.includes("command not found") && !text.includes("[200~"), text);
    // Pasted, not run: neither line has printed anything yet.
    assert.equal(await rowsEqual(app, "kd-one"), 0, text);
  });
});

// The test user's file to edit, and its text; `depth` folders of 200-letter names below the
// test's own folder make its path long.
function serverFile(t, depth = 0) {
  const below = Array.from({ length: depth }, (_, i) => `${i}`.padEnd(200, "d"));
  const dir = path.join(userFolder(t, "kd-e2e-close", { [path.join(...below, "notes.txt")]: "first line\n" }), ...below);
  return { dir, file: path.join(dir, "notes.txt") };
}

// The program behind a wrapper that writes its exit status, with an editor open on unsaved text.
async function editing(t, sshd, where) {
  const { binary, ended } = exitStatusWrapper(makeHome(t));
  const app = await connectedApp(t, sshd, { home: path.dirname(binary), binary });
  await connectFiles(app);
  await goTo(app, where.dir);
  await doubleClick(app, `[data-path="${where.file}"]`);
  await waitFor(() => app.exec("return document.activeElement?.closest('.monaco-editor') != null"),
    { what: "the editor's keyboard", timeoutMs: 30000 });
  await app.keys([..."added "]);
  await waitFor(() => app.exists(".file-editor-dirty"), { what: "the unsaved mark" });
  return { app, main: windowNamed("Keldarion"), ended };
}

// Closes the window as its title bar does and answers the question it asks with `keys`; the
// program has not ended while the question shows.
async function answerClose({ app, main, ended }, keys, screenshot) {
  closeWindow(main);
  const question = await waitFor(() => windowNamed("Quit Keldarion?"), { what: "the close question" });
  if (screenshot) await app.screenshot(screenshot);
  assert.equal(ended(), "");
  xkeysTo(question, ...keys);
}

// As answerClose, with an answer that keeps the window and the edit.
async function closeKept(editor, keys, screenshot) {
  await answerClose(editor, keys, screenshot);
  await waitFor(() => !windowNamed("Quit Keldarion?"), { what: "the question to go" });
  assert.equal(editor.ended(), "");
  assert.ok(await editor.app.exists(".file-editor-dirty"));
}

test("the window's close asks first while an edit is unsaved", { skip, timeout: 240000 }, async (t) => {
  const sshd = await startSshd(t);
  const where = serverFile(t);
  const editor = await editing(t, sshd, where);

  await closeKept(editor, ["Escape"], "winquestions-close-question");
  // Enter answers the button the keyboard starts on: Cancel.
  await closeKept(editor, ["Return"]);
  await answerClose(editor, ["Tab", "Return"]);
  await waitFor(() => editor.ended() !== "", { what: "the program to end" });
  assert.equal(editor.ended(), "0");
  assert.equal(readFileSync(where.file, "utf8"), "first line\n");
});

test("the close still asks over an unsaved edit to a file whose path is over 1,000 bytes", { skip, timeout: 240000 }, async (t) => {
  const sshd = await startSshd(t);
  const where = serverFile(t, 5);
  assert.ok(Buffer.byteLength(`Unsaved changes to ${where.file}`) > 1000, where.file);
  // The window shortens the long line instead of refusing the list and keeping an empty one.
  await closeKept(await editing(t, sshd, where), ["Escape"], "winquestions-close-question-long-path");
});

test("with nothing at stake the window closes at once", { skip, timeout: 240000 }, async (t) => {
  const sshd = await startSshd(t);
  const where = serverFile(t);
  const { app, main, ended } = await editing(t, sshd, where);
  // Saved, the edit is no longer at stake.
  await chord(app, KEY.CTRL, "s");
  await waitFor(async () => !(await app.exists(".file-editor-dirty")), { what: "the save" });
  closeWindow(main);
  await waitFor(() => {
    assert.equal(windowNamed("Quit Keldarion?"), null);
    return ended() !== "";
  }, { what: "the program to end" });
  assert.equal(ended(), "0");
  assert.equal(readFileSync(where.file, "utf8"), "added first line\n");
});
