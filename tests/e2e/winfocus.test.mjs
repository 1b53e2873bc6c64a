// The keyboard in the real window, with real keys and a real pointer: F6 and Shift+F6 lead out of
// the terminal to every region and back while Tab stays the shell's; Escape and a click outside a
// dialog both close it at once when nothing was typed and ask when something was; when a dialog,
// question or strip ends, and after the vault opens, the keyboard is where the user was working,
// never on the page; the paste question answers Space and keeps what is typed while it shows,
// also for a saved command's paste, Backspace included; a panel drawn anew while it works (Cron's
// Save, the process list after Stop, the Files path) keeps the keyboard, so nothing typed meanwhile
// reaches the shell; the tab's "Close tab" and the tree's background menu answer the keyboard.
// Every key is a real X key and every paste comes from the real X clipboard.
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import {
  addPasswordSession, answerable, answerFileDialog, button, clickAt, connectFiles, contextMenuOn, doubleClick, emptyCrontab, FILES_PANEL, fileRow, goTo,
  dialogShown, focusedText, focusLandsOn, inPanel, keysReach, openConnectedTab, openTool, rowsEqual, seeRows, setClipboard,
  shownRows, terminalText, userFolder, waitGone, where, xclick, xkeys, xtype,
} from "./flows.mjs";
import { launchApp, makeHome, run } from "./harness.mjs";
import { SSH_USER, sshdUnavailable, startSshd } from "./sshd.mjs";

const PASSWORD = "master-Pass-1";
const SHOWN = ".right-panel-slot:not([hidden])";

// A paste by the terminal's paste key from the real clipboard.
async function pasteInTerminal(t, text) {
  await setClipboard(t, text);
  xkeys("ctrl+v");
}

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
      xkeys("Return");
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
      xkeys("Escape");
      await waitGone(app, session);
      await keysReach(app, "sidebar");

      await addServer();
      await app.click("#session-name");
      xtype("kd-typed");
      xkeys("Tab");
      xtype("typed.example");
      await clickAt(app, await besideDialog(app));
      await app.waitFor(() => dialogShown(app, "Discard changes?"), { what: "the discard question" });
      await app.screenshot("winfocus-discard-question");
      await focusLandsOn(app, "Keep editing");
      xkeys("Return");
      await waitGone(app, "Discard changes?");
      assert.equal(await app.exec("return document.querySelector('#session-name').value"), "kd-typed");
      assert.equal(await where(app), "dialog");
      xkeys("Escape");
      await app.waitFor(() => dialogShown(app, "Discard changes?"), { what: "the discard question on Escape" });
      await app.clickXpath(button("Discard"));
      await waitGone(app, session);
      await keysReach(app, "sidebar");
      await addServer();
      assert.equal(await app.exec("return document.querySelector('#session-name').value"), "");
      xkeys("Escape");
      await waitGone(app, session);
    });

    await t.test("after Import's system file chooser the keyboard is in the wizard, never on the page", async () => {
      const csv = path.join(app.dir, "kd-import.csv");
      writeFileSync(csv, "kd-imported,10.0.0.9,22,deploy,password,\n");
      await app.click('.sidebar__footer button[aria-label="Import Sessions"]');
      await app.clickXpath('//button[.//span[normalize-space()="CSV File"]]');
      await app.clickXpath(button("Browse File..."));
      await answerFileDialog("Open File", csv);
      await app.waitFor(async () => (await app.text("#import-dialog-title")) === "Review Import", { what: "the review step" });
      await keysReach(app, "dialog");
      xkeys("Escape");
      await app.waitFor(async () => (await app.exists(".import-dialog")) === false || await dialogShown(app, "Discard changes?"),
        { what: "the wizard to close or ask" });
      if (await dialogShown(app, "Discard changes?")) await app.clickXpath(button("Discard"));
      await app.waitFor(async () => !(await app.exists(".import-dialog")), { what: "the wizard to close" });
      await keysReach(app, "sidebar");
    });

    await addPasswordSession(app, sshd);
    await openConnectedTab(app);
    await keysReach(app, "terminal");

    await t.test("F6 and Shift+F6 reach every region in turn; Tab and every other key stay the shell's", async () => {
      // cat shows what reaches it: a tab as ^I, an escape sequence as ^[.
      xtype("cat -vT");
      xkeys("Return");
      await app.waitFor(async () => (await terminalText(app)).includes("cat -vT"), { what: "cat -vT" });
      for (const place of ["panel", "sidebar", "tabs", "terminal"]) {
        xkeys("F6");
        await keysReach(app, place);
      }
      for (const place of ["tabs", "sidebar", "panel", "terminal"]) {
        xkeys("shift+F6");
        await keysReach(app, place);
      }
      xkeys("Tab", "x", "Return");
      await seeRows(app, "^Ix", 1);
      // No F6 reached the shell: cat would have shown its escape sequence.
      assert.ok(!(await terminalText(app)).includes("^["), await terminalText(app));
    });

    await t.test("the paste question: Space presses its buttons and stays out of the shell", async () => {
      await pasteInTerminal(t, "kd-p1\nkd-p2");
      await app.waitFor(() => dialogShown(app, "Paste several lines?"), { what: "the paste question" });
      await answerable(app);
      // It starts on itself: Shift+Tab goes round to its last button, then to Cancel.
      xkeys("shift+Tab", "shift+Tab");
      await focusLandsOn(app, "Cancel");
      xkeys("space");
      await waitGone(app, "Paste several lines?");
      await keysReach(app, "terminal");
      xkeys("q", "Return");
      await seeRows(app, "q", 2);

      await pasteInTerminal(t, "kd-p1\nkd-p2");
      await app.waitFor(() => dialogShown(app, "Paste several lines?"), { what: "the paste question" });
      await answerable(app);
      xkeys("shift+Tab");
      await focusLandsOn(app, "Paste and run");
      xkeys("space");
      await waitGone(app, "Paste several lines?");
      // Echoed, and cat's copy (which may land beside the echo of the line after).
      await app.waitFor(async () => (await terminalText(app)).split("kd-p1").length === 3, { what: "the paste, run" });
      xkeys("z", "Return");
      await seeRows(app, "kd-p2z", 1);
      xkeys("ctrl+c");
    });

    await t.test("a saved command's paste asks the same question and types what was typed meanwhile after it, Backspace too", async () => {
      // A shell that brackets pastes runs no pasted line and is not asked about.
      xtype("bind 'set enable-bracketed-paste off'");
      xkeys("Return");
      await openTool(app, "Commands");
      const commands = inPanel("commands");
      await app.clickXpath(button("Save your first command", commands));
      await app.type(".cmd-form-description", "two lines");
      await app.type(".cmd-form-command", "echo kd-s1\uE007echo kd-s2");
      await app.clickXpath(button("Save", `${commands}//*[contains(@class,"cmd-form")]`));
      await app.clickXpath(button("Paste", `${commands}//*[contains(@class,"cmd-card")]`));
      await app.waitFor(() => dialogShown(app, "Paste several lines?"), { what: "the paste question" });
      // Typed at once: kept for the shell, Backspace too; then, once it takes answers, "Paste and run".
      xtype("abx");
      xkeys("BackSpace");
      await answerable(app);
      xkeys("shift+Tab", "Return");
      await waitGone(app, "Paste several lines?");
      await seeRows(app, "kd-s1", 1);
      await keysReach(app, "terminal");
      xkeys("Return");
      await seeRows(app, "kd-s2ab", 1);
    });

    await t.test("Escape on the close question of a tab, × clicked, gives the keys to the terminal", async () => {
      await app.click(".tab-bar__tab--active .tab-bar__close");
      await app.waitFor(() => dialogShown(app, "Close Connection"), { what: "the close question" });
      xkeys("Escape");
      await waitGone(app, "Close Connection");
      await keysReach(app, "terminal");
    });

    await t.test("the tab's Close tab button is pressed by the keyboard, and Escape on its question gives the keyboard back to it", async () => {
      xkeys("shift+F6");
      await keysReach(app, "tabs");
      xkeys("Tab");
      await app.waitFor(() => app.exec("return document.activeElement.getAttribute('aria-label') === 'Close tab'"),
        { what: "the keyboard on Close tab" });
      xkeys("Return");
      await app.waitFor(() => dialogShown(app, "Close Connection"), { what: "the close question" });
      xkeys("Escape");
      await waitGone(app, "Close Connection");
      // Back where it was: on Close tab, and on from there to the terminal.
      await keysReach(app, "tabs");
      xkeys("F6");
      await keysReach(app, "terminal");
    });

    await t.test("Escape on the session's Delete question gives the keyboard back to its row", async () => {
      xkeys("F6");
      await keysReach(app, "panel");
      xkeys("F6");
      await keysReach(app, "sidebar");
      const row = await app.exec("return document.activeElement.dataset.rowKey");
      assert.match(row, /^s:/);
      xkeys("shift+F10");
      await app.waitFor(() => app.exists(".context-menu"), { what: "the row's menu" });
      xkeys("End", "Return");
      await app.waitFor(() => dialogShown(app, "Delete Session"), { what: "the Delete question" });
      xkeys("Escape");
      await waitGone(app, "Delete Session");
      await app.waitFor(async () => (await app.exec("return document.activeElement.dataset.rowKey")) === row, {
        what: "the keyboard on the row",
      }).catch(async (e) => assert.fail(`${e.message}; it is in: ${await where(app)}`));
    });

    await t.test("Shift+F10 on the tree's background opens its menu: a top-level folder made by keyboard", async () => {
      const [x, y] = await app.exec(`
        const r = document.querySelector(".sidebar__tree").getBoundingClientRect();
        return [20, Math.round(r.height - 12)];`);
      await xclick(app, ".sidebar__tree", [x, y]);
      await app.waitFor(() => app.exec("return document.activeElement.classList.contains('sidebar__tree')"),
        { what: "the keyboard on the tree" });
      xkeys("shift+F10");
      await app.waitFor(() => app.exists(".context-menu"), { what: "the tree's menu" });
      await focusLandsOn(app, "New Folder");
      xkeys("Return");
      await app.waitFor(() => app.exists('[aria-modal="true"] input'), { what: "the folder dialog" });
      xtype("kd-top");
      xkeys("Return");
      await app.waitFor(() => app.byXpath('//*[contains(@class,"tree-row--folder")]' +
        '[.//span[contains(@class,"tree-row__name")][normalize-space()="kd-top"]]'), { what: "the top-level folder" });
    });

    await t.test("Stop in the process list: the stopped process's row is gone, the keys stay in the list's panel", async () => {
      await app.click(".tab-bar__tab--active");
      await keysReach(app, "terminal");
      xtype("sleep 4242 &");
      xkeys("Return");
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
      await keysReach(app, "panel");
    });

    await t.test("keys typed on after Save in Cron stay in its panel: none reaches the shell", async () => {
      await emptyCrontab(t);
      await openTool(app, "Cron");
      const panel = inPanel("cron");
      const marker = path.join(dir, "kd-leak");
      await app.clickXpath(`${panel}//button[normalize-space()="Raw"]`);
      await xclick(app, `${SHOWN} .crontab-raw-editor`);
      xtype("# kd-raw\n");
      // Where each key goes from here on.
      await app.exec(`window.__keyTargets = [];
        document.addEventListener("keydown", (e) => {
          const t = e.target;
          window.__keyTargets.push(t.closest?.('[id^="right-tabpanel-cron-"]') ? "cron"
            : t.classList?.contains("xterm-helper-textarea") ? "terminal" : t === document.body ? "body" : t.tagName);
        }, true);`);
      await xclick(app, `${SHOWN} .crontab-save-btn`);
      // Typed on at once, as a user does: a shell that got it would make the marker.
      xtype(`touch ${marker}`);
      xkeys("Return");
      await app.waitFor(() => run("crontab", ["-u", SSH_USER, "-l"]).includes("kd-raw"), { what: "the save" });
      await app.waitFor(() => app.byXpath(`${panel}//button[contains(@class,"crontab-save-btn") and ` +
        'normalize-space()="Save"]'), { what: "the saved crontab, reloaded" });
      xtype("kd-more");
      await app.waitFor(async () => (await app.exec(
        `return document.querySelector('${SHOWN} .crontab-raw-editor').value`)).endsWith("kd-more"),
      { what: "the keys in the crontab's text" });
      await keysReach(app, "panel");
      const targets = await app.exec("return window.__keyTargets");
      assert.ok(targets.length > 0 && targets.every((w) => w === "cron"), JSON.stringify(targets));
      assert.ok(!existsSync(marker), "the shell ran what was typed after Save");
      assert.ok(!(await terminalText(app)).includes("kd-leak"), await terminalText(app));
    });

    await t.test("Cancel on the replace question gives the keyboard back to the file list", async () => {
      await connectFiles(app);
      await goTo(app, dir);
      await app.clickXpath(fileRow(path.join(dir, "notes.txt")));
      xkeys("ctrl+c");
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
      xkeys("Escape");
      await app.waitFor(async () => !(await app.exists(".monaco-editor")), { what: "the editor to close" });
      await keysReach(app, "panel");
    });

    await t.test("Enter in the Files path field leaves the keyboard in the panel", async () => {
      await app.clickXpath(`${FILES_PANEL}//button[contains(@class,"sftp-path-bar")]`);
      xkeys("ctrl+a");
      xtype(dir);
      xkeys("Return");
      await app.waitFor(() => app.byXpath(fileRow(path.join(dir, "notes.txt"))), { what: `the listing of ${dir}` });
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
      xtype(PASSWORD);
      xkeys("Return");
      await again.waitFor(() => again.exists(".sidebar"), { what: "the main layout" });
      await keysReach(again, "sidebar");
      // The first row: the folder made by keyboard above.
      assert.match(await again.exec("return document.activeElement.dataset.rowKey ?? ''"), /^f:/);
    } finally {
      await again.close();
    }
  });
});
