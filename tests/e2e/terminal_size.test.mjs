// What the shell is told about its terminal, in the real window: the size the server knows
// after connecting and after a reconnect equals the rows and columns on screen, a pasted saved
// command leaves the keyboard with the terminal (Enter runs it, once), and Escape meant for a
// menu over the terminal closes the menu.
import assert from "node:assert/strict";
import { test } from "node:test";

import { addPasswordSession, button, contextMenuOn, firstRun, openConnectedTab, openTool, terminalText } from "./flows.mjs";
import { KEY, launchApp } from "./harness.mjs";
import { sshdUnavailable, startSshd } from "./sshd.mjs";

// Keeps every terminal the page creates, by tab id, so the test can read its rows and columns.
const RECORD_TERMINALS = `
  window.__terms = {};
  window.__kdTerminalCreated = (tabId, term) => { window.__terms[tabId] = term; };
`;

// The rows and columns of the shown tab's terminal.
const shownSize = (app) =>
  app.exec(`
    const shown = Object.values(window.__terms).filter((t) => t.element && t.element.offsetParent !== null);
    return shown.length === 1 ? { rows: shown[0].rows, cols: shown[0].cols } : null;
  `);

let marker = 0;

// Runs stty size in the shown tab: the size the server's side of the terminal holds.
async function sttySize(app) {
  const tag = `kd-size-${++marker}`;
  await app.type(".xterm-helper-textarea", `echo ${tag}=$(stty size)${KEY.ENTER}`, { clear: false });
  // Only the output line starts with the tag; the echoed command follows the prompt.
  const line = await app.waitFor(async () => (await terminalText(app)).split("\n").find((l) => l.startsWith(`${tag}=`)),
    { what: `the output of ${tag}` });
  const [rows, cols] = line.slice(tag.length + 1).trim().split(/\s+/).map(Number);
  return { rows, cols };
}

// The layout may still move just after connecting (the monitor strip, the bars): a size the
// page reports reaches the server a moment later, so ask a few times before failing.
async function assertSizeAgrees(app, when) {
  let last = "";
  const agreed = await app.waitFor(async () => {
    const shown = await shownSize(app);
    const told = await sttySize(app);
    last = `the shell has ${told.rows}x${told.cols}, the window shows ${shown?.rows}x${shown?.cols}`;
    return shown !== null && shown.rows === told.rows && shown.cols === told.cols;
  }, { what: `the sizes to agree ${when}`, timeoutMs: 5000, intervalMs: 500 }).catch(() => false);
  assert.ok(agreed, `${when}: ${last}`);
}

test("the shell's size, the focus after a paste, and Escape over the terminal", {
  skip: sshdUnavailable() || undefined,
  timeout: 180000,
}, async (t) => {
  const sshd = await startSshd(t);
  const app = await launchApp(t);
  await firstRun(app, "master-Pass-1");
  await app.exec(RECORD_TERMINALS);
  await addPasswordSession(app, sshd);

  await t.test("after connecting and after a reconnect", async () => {
    await openConnectedTab(app);
    await assertSizeAgrees(app, "after connecting");

    await app.type(".xterm-helper-textarea", `exit${KEY.ENTER}`, { clear: false });
    await app.waitFor(() => app.exists(".disconnect-bar"), { what: "the disconnect bar" });
    await app.clickXpath(button("Reconnect"));
    await app.waitFor(() => app.exists(".tab-bar__badge--connected"), { what: "the reconnection", timeoutMs: 30000 });
    await app.waitFor(async () => /\$\s*$/m.test(await terminalText(app)), { what: "the shell prompt" });
    await assertSizeAgrees(app, "after the reconnect");
  });

  await t.test("Enter after pasting a saved command runs it once", async () => {
    await openTool(app, "Commands");
    const panel = `//*[contains(@class,"right-panel-slot") and not(@hidden)]`;
    await app.clickXpath(button("Save your first command", panel));
    await app.type(".cmd-form-description", "sum");
    await app.type(".cmd-form-command", "echo kd-paste-$((20+22))");
    await app.clickXpath(button("Save", `${panel}//*[contains(@class,"cmd-form")]`));
    const card = `${panel}//*[contains(@class,"cmd-card")][.//code[normalize-space()="echo kd-paste-$((20+22))"]]`;
    await app.waitFor(() => app.byXpath(card), { what: "the saved command's card" });

    await app.clickXpath(button("Paste", card));
    await app.waitFor(async () => (await terminalText(app)).includes("echo kd-paste-$((20+22))"),
      { what: "the command at the prompt" });
    assert.equal(await app.exec("return document.activeElement?.className"), "xterm-helper-textarea");
    // Enter goes wherever the focus is, as a user's key does.
    await app.keys([KEY.ENTER]);
    const text = await app.waitFor(async () => {
      const t = await terminalText(app);
      return t.split("\n").some((l) => l.trim() === "kd-paste-42") && t;
    }, { what: "the command's output" });
    const typed = text.split("\n").filter((l) => l.includes("echo kd-paste-"));
    assert.equal(typed.length, 1, text);
    assert.equal(typed[0].split("echo kd-paste-").length, 2, typed[0]);
  });

  await t.test("Escape closes the sidebar's menu while the terminal has the focus", async () => {
    assert.equal(await app.exec("return document.activeElement?.className"), "xterm-helper-textarea");
    await contextMenuOn(app, ".sidebar__tree");
    await app.waitFor(() => app.exists(".sidebar .context-menu"), { what: "the sidebar's menu" });
    await app.keys(["\uE00C"]);
    await app.waitFor(async () => !(await app.exists(".sidebar .context-menu")), { what: "the menu to close" });
  });
});
