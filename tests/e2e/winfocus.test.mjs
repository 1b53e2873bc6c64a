// The keyboard in the real window, with real keys and a real pointer: F6 and Shift+F6 lead out of
// the terminal to every region and back while Tab stays the shell's; Escape and a click outside a
// dialog both close it at once when nothing was typed and ask when something was; when a dialog,
// question or strip ends, and after the vault opens, the keyboard is where the user was working,
// never on the page; the paste question answers Space and keeps what is typed while it shows,
// also for a saved command's paste.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";

import {
  addPasswordSession, button, chord, clickAt, connectFiles, contextMenuOn, doubleClick, emptyCrontab, fileRow, goTo, inPanel,
  openConnectedTab, openTool, pasteInTerminal, rowsEqual, shownRows, terminalText, userFolder,
} from "./flows.mjs";
import { KEY, launchApp, makeHome, run } from "./harness.mjs";
import { SSH_USER, sshdUnavailable, startSshd } from "./sshd.mjs";

const PASSWORD = "master-Pass-1";
const K = { ...KEY, SHIFT: "\uE008", TAB: "\uE004", ESCAPE: "\uE00C", SPACE: "\uE00D", END: "\uE010", F6: "\uE036",
  F10: "\uE03A" };

// Where the keyboard is: "body", "terminal", a region of the window, "dialog", or the element's tag.
const where = (app) => app.exec(`
  const a = document.activeElement;
  if (!a || a === document.body) return "body";
  if (a.classList.contains("xterm-helper-textarea")) return "terminal";
  for (const [css, name] of [['[aria-modal="true"]', "dialog"], [".left-panel", "sidebar"], [".tab-strip", "tabs"],
    [".right-panel-box", "panel"]]) if (a.closest(css)) return name;
  return a.tagName;`);
const focusedText = (app) => app.exec("return document.activeElement?.textContent.trim()");
const keysReach = async (app, place) =>
  app.waitFor(async () => (await where(app)) === place, { what: `the keyboard in the ${place}`, timeoutMs: 10000 })
    .catch(async (e) => assert.fail(`${e.message}; it is in: ${await where(app)}`));

const seeRows = (app, line, n) =>
  app.waitFor(async () => (await rowsEqual(app, line)) === n, { what: `${n} rows "${line}"`, timeoutMs: 10000 })
    .catch(async (e) => assert.fail(`${e.message}; the rows: ${JSON.stringify((await shownRows(app)).filter(Boolean))}`));

const dialogShown = (app, title) => app.byXpath(`//*[@aria-modal="true"][.//h2[normalize-space()=${JSON.stringify(title)}]]`);
const waitGone = (app, title) => app.waitFor(async () => !(await dialogShown(app, title)), { what: `"${title}" to close` });

// A point of the dimmed overlay, left of the dialog box.
const besideDialog = (app) => app.exec(`
  const r = [...document.querySelectorAll('.dialog[aria-modal="true"]')].pop().getBoundingClientRect();
  return { x: Math.round(r.left / 2), y: Math.round(r.top + r.height / 2) };`);

test("the keyboard goes where the user works, in and out of the terminal", {
  skip: sshdUnavailable() || undefined,
  timeout: 300000,
}, async (t) => {
  const sshd = await startSshd(t);
  // notes.txt, and a folder "sub" with a notes.txt of its own.
  const dir = userFolder(t, "kd-e2e-focus", { "notes.txt": "first line\n", "sub/notes.txt": "first line\n" });
  const home = makeHome(t);
  const app = await launchApp(null, { home });
  try {
    await t.test("after the vault's set-up the keyboard is in the sidebar", async () => {
      await app.waitForPage();
      await app.type('input[placeholder="Enter password"]', PASSWORD);
      await app.type('input[placeholder="Confirm password"]', PASSWORD);
      // Unticked, so the next start asks for the password.
      await app.click(".master-remember input");
      await app.keys([K.ENTER]);
      await app.waitFor(() => app.exists(".sidebar"), { what: "the main layout" });
      await keysReach(app, "sidebar");
    });

    await t.test("Escape and a click outside close an empty dialog at once and ask before dropping typed input", async () => {
      const addServer = () => app.clickXpath(button("+ Add Server"));
      const session = "New Session";
      await addServer();
      await clickAt(app, await besideDialog(app));
      await waitGone(app, session);
      await keysReach(app, "sidebar");
      await addServer();
      await app.keys([K.ESCAPE]);
      await waitGone(app, session);
      await keysReach(app, "sidebar");

      await addServer();
      await app.type("#session-name", "kd-typed");
      await app.type("#session-host", "typed.example");
      await clickAt(app, await besideDialog(app));
      await app.waitFor(() => dialogShown(app, "Discard changes?"), { what: "the discard question" });
      await app.screenshot("winfocus-discard-question");
      assert.equal(await focusedText(app), "Keep editing");
      await app.keys([K.ENTER]);
      await waitGone(app, "Discard changes?");
      assert.equal(await app.exec("return document.querySelector('#session-name').value"), "kd-typed");
      assert.equal(await where(app), "dialog");
      await app.keys([K.ESCAPE]);
      await app.waitFor(() => dialogShown(app, "Discard changes?"), { what: "the discard question on Escape" });
      await app.clickXpath(button("Discard"));
      await waitGone(app, session);
      await keysReach(app, "sidebar");
      await addServer();
      assert.equal(await app.exec("return document.querySelector('#session-name').value"), "");
      await app.keys([K.ESCAPE]);
      await waitGone(app, session);
    });

    await addPasswordSession(app, sshd);
    await openConnectedTab(app);
    await keysReach(app, "terminal");

    await t.test("F6 and Shift+F6 reach every region in turn; Tab and every other key stay the shell's", async () => {
      // cat shows what reaches it: a tab as ^I, an escape sequence as ^[.
      await app.keys([..."cat -vT", K.ENTER]);
      await app.waitFor(async () => (await terminalText(app)).includes("cat -vT"), { what: "cat -vT" });
      for (const place of ["panel", "sidebar", "tabs", "terminal"]) {
        await app.keys([K.F6]);
        await keysReach(app, place);
      }
      for (const place of ["tabs", "sidebar", "panel", "terminal"]) {
        await chord(app, K.SHIFT, K.F6);
        await keysReach(app, place);
      }
      await app.keys([K.TAB, ..."x", K.ENTER]);
      await seeRows(app, "^Ix", 1);
      // No F6 reached the shell: cat would have shown its escape sequence.
      assert.ok(!(await terminalText(app)).includes("^["), await terminalText(app));
    });

    await t.test("the paste question: Space presses its buttons and stays out of the shell", async () => {
      await pasteInTerminal(app, "kd-p1\nkd-p2");
      await app.waitFor(() => dialogShown(app, "Paste several lines?"), { what: "the paste question" });
      await chord(app, K.SHIFT, K.TAB);
      assert.equal(await focusedText(app), "Cancel");
      await app.keys([K.SPACE]);
      await waitGone(app, "Paste several lines?");
      await keysReach(app, "terminal");
      await app.keys(["q", K.ENTER]);
      await seeRows(app, "q", 2);

      await pasteInTerminal(app, "kd-p1\nkd-p2");
      await app.waitFor(() => dialogShown(app, "Paste several lines?"), { what: "the paste question" });
      assert.equal(await focusedText(app), "Paste and run");
      await app.keys([K.SPACE]);
      await waitGone(app, "Paste several lines?");
      // Echoed, and cat's copy (which may land beside the echo of the line after).
      await app.waitFor(async () => (await terminalText(app)).split("kd-p1").length === 3, { what: "the paste, run" });
      await app.keys(["z", K.ENTER]);
      await seeRows(app, "kd-p2z", 1);
      await chord(app, K.CTRL, "c");
    });

    await t.test("a saved command's paste asks the same question and types what was typed meanwhile after it", async () => {
      // A shell that brackets pastes runs no pasted line and is not asked about.
      await app.keys([..."bind 'set enable-bracketed-paste off'", K.ENTER]);
      await openTool(app, "Commands");
      const commands = inPanel("commands");
      await app.clickXpath(button("Save your first command", commands));
      await app.type(".cmd-form-description", "two lines");
      await app.type(".cmd-form-command", `echo kd-s1${K.ENTER}echo kd-s2`);
      await app.clickXpath(button("Save", `${commands}//*[contains(@class,"cmd-form")]`));
      await app.clickXpath(button("Paste", `${commands}//*[contains(@class,"cmd-card")]`));
      await app.waitFor(() => dialogShown(app, "Paste several lines?"), { what: "the paste question" });
      await app.keys([..."abc", K.ENTER]);
      await waitGone(app, "Paste several lines?");
      await seeRows(app, "kd-s1", 1);
      await keysReach(app, "terminal");
      await app.keys([K.ENTER]);
      await seeRows(app, "kd-s2abc", 1);
    });

    await t.test("Escape on the close question of a tab, × clicked, gives the keys to the terminal", async () => {
      await app.click(".tab-bar__tab--active .tab-bar__close");
      await app.waitFor(() => dialogShown(app, "Close Connection"), { what: "the close question" });
      await app.keys([K.ESCAPE]);
      await waitGone(app, "Close Connection");
      await keysReach(app, "terminal");
    });

    await t.test("Escape on the session's Delete question gives the keyboard back to its row", async () => {
      await app.keys([K.F6]);
      await keysReach(app, "panel");
      await app.keys([K.F6]);
      await keysReach(app, "sidebar");
      const row = await app.exec("return document.activeElement.dataset.rowKey");
      assert.match(row, /^s:/);
      await chord(app, K.SHIFT, K.F10);
      await app.waitFor(() => app.exists(".context-menu"), { what: "the row's menu" });
      await app.keys([K.END, K.ENTER]);
      await app.waitFor(() => dialogShown(app, "Delete Session"), { what: "the Delete question" });
      await app.keys([K.ESCAPE]);
      await waitGone(app, "Delete Session");
      await app.waitFor(async () => (await app.exec("return document.activeElement.dataset.rowKey")) === row, {
        what: "the keyboard on the row",
      }).catch(async (e) => assert.fail(`${e.message}; it is in: ${await where(app)}`));
    });

    await t.test("Stop in the process list: the stopped process's row is gone, the keys go to the terminal", async () => {
      await app.click(".tab-bar__tab--active");
      await keysReach(app, "terminal");
      await app.keys([..."sleep 4242 &", K.ENTER]);
      await openTool(app, "Processes");
      const panel = inPanel("processes");
      await app.type(`${'.right-panel-slot:not([hidden])'} .process-filter`, "sleep 4242");
      const stop = `${panel}//tr[contains(., "sleep 4242")]//button[contains(@class,"process-stop-btn")]`;
      await app.waitFor(async () => {
        if (await app.byXpath(stop)) return true;
        await app.click('.right-panel-slot:not([hidden]) button[title="Refresh now"]');
        return false;
      }, { what: "the sleeping process", intervalMs: 500 });
      await app.clickXpath(stop);
      await app.clickXpath(button("Stop (SIGTERM)", panel));
      await app.waitFor(async () => !(await app.exists(".process-kill-confirm")), { what: "the question to end" });
      assert.equal(await app.byXpath(stop), null);
      await keysReach(app, "terminal");
    });

    await t.test("Save in Cron leaves the keyboard in the window", async () => {
      await emptyCrontab(t);
      await openTool(app, "Cron");
      const panel = inPanel("cron");
      await app.clickXpath(button("Add your first cron job", panel));
      await app.waitFor(() => app.exists(".crontab-command-input"), { what: "the new card" });
      await app.type(".crontab-command-input", "/usr/bin/true kd-focus", { clear: false });
      await app.clickXpath(`${panel}//button[contains(@class,"crontab-save-btn")]`);
      await app.waitFor(() => run("crontab", ["-u", SSH_USER, "-l"]).includes("kd-focus"), { what: "the save" });
      await app.waitFor(() => app.byXpath(`${panel}//button[contains(@class,"crontab-save-btn") and @disabled and ` +
        'normalize-space()="Save"]'), { what: "the saved crontab, reloaded" });
      await keysReach(app, "terminal");
    });

    await t.test("Cancel on the replace question gives the keyboard back to the file list", async () => {
      await connectFiles(app);
      await goTo(app, dir);
      await app.clickXpath(fileRow(path.join(dir, "notes.txt")));
      await chord(app, K.CTRL, "c");
      await doubleClick(app, `[data-path="${path.join(dir, "sub")}"]`);
      await app.waitFor(() => app.byXpath(fileRow(path.join(dir, "sub", "notes.txt"))), { what: "the listing of sub" });
      // Pasted from the listing's menu, whose item is gone when the question ends.
      await contextMenuOn(app, ".right-panel-slot:not([hidden]) .sftp-list-area");
      await app.clickXpath('//button[@role="menuitem"][span[1][normalize-space()="Paste"]]');
      await app.waitFor(() => dialogShown(app, "Replace existing file?"), { what: "the replace question" });
      await app.clickXpath(button("Cancel", '//*[@aria-modal="true"]'));
      await waitGone(app, "Replace existing file?");
      await keysReach(app, "panel");
      assert.ok(await app.exec("return document.activeElement.closest('.sftp-panel') !== null"));
    });

    await t.test("a file opened in the editor has the keyboard in its text", async () => {
      await doubleClick(app, `[data-path="${path.join(dir, "sub", "notes.txt")}"]`);
      await app.waitFor(() => app.exists(".monaco-editor"), { what: "the editor", timeoutMs: 30000 });
      await app.waitFor(() => app.exec("return document.activeElement?.matches('.monaco-editor textarea') ?? false"),
        { what: "the keyboard in the editor's text" })
        .catch(async (e) => assert.fail(`${e.message}; it is on: ${await app.exec("return document.activeElement?.className")}`));
      await app.keys([K.ESCAPE]);
      await app.waitFor(async () => !(await app.exists(".monaco-editor")), { what: "the editor to close" });
      await keysReach(app, "panel");
    });

    // Closed with no tab, so the next start restores none.
    await app.click(".tab-bar__tab--active .tab-bar__close");
    await app.clickXpath(button("Close", '//*[@aria-modal="true"]'));
    await app.waitFor(async () => !(await app.exists(".tab-bar__tab")), { what: "the tab to close" });
  } finally {
    await app.close();
  }

  await t.test("after unlocking, the keyboard is in the session tree", async () => {
    const again = await launchApp(null, { home });
    try {
      await again.waitForPage();
      await again.waitFor(() => again.exists(".master-card"), { what: "the unlock screen" });
      await again.keys([...PASSWORD, K.ENTER]);
      await again.waitFor(() => again.exists(".sidebar"), { what: "the main layout" });
      await keysReach(again, "sidebar");
      assert.match(await again.exec("return document.activeElement.dataset.rowKey ?? ''"), /^s:/);
    } finally {
      await again.close();
    }
  });
});
