// What is at stake, asked by every door that would throw it away, in the real window: the
// window's close over a typed New Session form, the crontab's Refresh over unsaved edits (Cards
// and Raw), and a session deleted under its open tab (the question names the tab and what it
// holds; the tab then says it cannot reconnect and its close still asks).
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";

import {
  appWindow, button, closeWindow, connectedApp, contextMenuOn, emptyCrontab, firstRun, inPanel, openTool,
  terminalText, windowNamed, xclick, xkeysTo, xtypeTo,
} from "./flows.mjs";
import { exitStatusWrapper, launchApp, makeHome, waitFor } from "./harness.mjs";
import { sshdUnavailable, startSshd } from "./sshd.mjs";

const QUESTION = "Quit Keldarion?";

test("the window's close asks over a New Session form typed into and not saved", { timeout: 240000 }, async (t) => {
  const { binary, ended } = exitStatusWrapper(makeHome(t));
  const app = await launchApp(t, { home: path.dirname(binary), binary });
  await firstRun(app, "master-Pass-1");
  await xclick(app, ".sidebar__add");
  await app.waitFor(() => app.exec("return document.activeElement?.id === 'session-name'"), { what: "the form" });
  xtypeTo(appWindow(), "typed-only");
  closeWindow(appWindow());
  const question = await waitFor(() => windowNamed(QUESTION), { what: "the close question" });
  await app.screenshot("stakes-close-typed-form");
  assert.equal(ended(), "");
  xkeysTo(question, "Escape");
  await waitFor(() => !windowNamed(QUESTION), { what: "the question to go" });
  assert.equal(ended(), "");
  assert.equal(await app.exec("return document.querySelector('#session-name').value"), "typed-only");
});

test("Refresh asks over unsaved crontab edits, and a deleted session's tab says so and still asks", {
  skip: sshdUnavailable() || undefined,
  timeout: 280000,
}, async (t) => {
  const sshd = await startSshd(t);
  await emptyCrontab(t);
  const app = await connectedApp(t, sshd);
  await openTool(app, "Cron");
  const panel = inPanel("cron");
  await app.clickXpath(button("Add your first cron job", panel));
  await app.waitFor(() => app.exists(".crontab-command-input"), { what: "the new card" });
  xtypeTo(appWindow(), "/usr/bin/true kd-stake");
  const refresh = '.right-panel-slot:not([hidden]) .crontab-icon-btn[title="Refresh"]';
  const discard = '[role="alertdialog"][aria-labelledby="confirm-dialog-title"]';
  const commands = () => app.exec("return [...document.querySelectorAll('.crontab-command-input')].map((i) => i.value)");

  // Cards: Refresh asks; Escape keeps the edit.
  await xclick(app, refresh);
  await app.waitFor(() => app.exists(discard), { what: "the discard question" });
  assert.match(await app.text(discard), /Refreshing loads the crontab from the host and discards them/);
  xkeysTo(appWindow(), "Escape");
  await app.waitFor(async () => !(await app.exists(discard)), { what: "the question to go" });
  assert.deepEqual(await commands(), ["/usr/bin/true kd-stake"]);

  // Raw: the same.
  await app.clickXpath(`${panel}//button[normalize-space()="Raw"]`);
  await app.waitFor(() => app.exists(".crontab-raw-editor"), { what: "the raw view" });
  const raw = () => app.exec("return document.querySelector('.crontab-raw-editor').value");
  const typed = await raw();
  assert.match(typed, /kd-stake/);
  await xclick(app, refresh);
  await app.waitFor(() => app.exists(discard), { what: "the discard question" });
  await app.clickXpath(button("Cancel", `//*[@aria-labelledby="confirm-dialog-title"]`));
  await app.waitFor(async () => !(await app.exists(discard)), { what: "the question to go" });
  assert.equal(await raw(), typed);

  // Deleting the session names its open tab and the unsaved crontab there.
  await contextMenuOn(app, ".tree-row--session");
  await app.clickXpath('//*[contains(@class,"context-menu-item") and normalize-space()="Delete"]');
  await app.waitFor(() => app.exists(discard), { what: "the delete question" });
  const asked = await app.text(discard);
  assert.match(asked, /Delete session "fixture"\? Open in 1 tab \("fixture"\): they stay open but cannot reconnect\./);
  assert.match(asked, /Still unsaved there: Unsaved changes to the crontab \(fixture\)\./);
  await app.screenshot("stakes-delete-session");
  await app.clickXpath(button("Delete", `//*[@aria-labelledby="confirm-dialog-title"]`));
  await app.waitFor(async () => !(await app.exists(".tree-row--session")), { what: "the session to go" });

  // The tab stays connected and says it cannot reconnect.
  const bar = '.terminal-box:not([hidden]) .disconnect-bar';
  await app.waitFor(async () => /this tab cannot reconnect once its connection ends/.test(await app.text(bar)),
    { what: "the tab's word" });
  // Once its shell ends, no reconnect is offered, and R asks the back end nothing.
  await xclick(app, ".terminal-box:not([hidden]) .xterm-screen");
  xtypeTo(appWindow(), "exit\n");
  await app.waitFor(async () => /its saved session was deleted: it cannot reconnect/.test(await app.text(bar)),
    { what: "the ended tab's word", timeoutMs: 30000 });
  assert.doesNotMatch(await app.text(bar), /to reconnect/);
  assert.equal(await app.exists(`${bar} .btn-primary`), false);
  await xclick(app, bar);
  xkeysTo(appWindow(), "r");
  // Its Close asks over the unsaved crontab.
  await app.clickXpath(button("Close", '//*[contains(@class,"disconnect-bar")]'));
  await app.waitFor(() => app.exists('[aria-labelledby="tab-close-confirm-title"]'), { what: "the close question" });
  assert.match(await app.text('[aria-labelledby="tab-close-confirm-title"]'), /Unsaved changes to the crontab \(fixture\)/);
  const text = await terminalText(app);
  assert.doesNotMatch(text, /reconnecting/);
  assert.equal(await app.exists(".terminal-error-banner"), false);
});
