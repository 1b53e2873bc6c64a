// Keys and focus where the user is, in the real window: the terminal takes the keyboard when its
// tab connects (also after the host-key question), when the user switches to it or closes
// another tab, and after an unlock with restored tabs; Ctrl+C copies a selection and clears it,
// interrupts otherwise, and Ctrl+V pastes (Ctrl+Shift+C/V too). Then the connection-error
// banner's whole text and the process list's Stop button at narrow widths, with screenshots.
import assert from "node:assert/strict";
import { test } from "node:test";

import { button, doubleClick, mouse, openTool } from "./flows.mjs";
import { ELEMENT, KEY, launchApp, makeHome } from "./harness.mjs";
import { sshdUnavailable, startSshd } from "./sshd.mjs";

const PASSWORD = "master-Pass-1";
const SHIFT = "\uE008";
const TERMINAL_INPUT = "xterm-helper-textarea";

// Keeps every terminal the page creates, by tab id, so the test can read its selection.
const RECORD_TERMINALS = `
  window.__terms = {};
  window.__kdTerminalCreated = (tabId, term) => { window.__terms[tabId] = term; };
`;

// The rows of the terminal on screen (hidden tabs keep theirs).
const shownRows = (app) =>
  app.exec(`return [...document.querySelectorAll('.terminal-box:not([hidden]) .xterm-rows > div')]
    .map((r) => r.textContent)`);
const shownText = async (app) => (await shownRows(app)).join("\n");

const focusedClass = (app) => app.exec("return document.activeElement?.className ?? null");

// Types wherever the focus is, as a user's keys do.
const typeKeys = (app, text) => app.keys([...text]);

// One chord: the modifiers held around the key.
function chord(app, modifiers, key) {
  const actions = [
    ...modifiers.map((m) => ({ type: "keyDown", value: m })),
    { type: "keyDown", value: key },
    { type: "keyUp", value: key },
    ...modifiers.reverse().map((m) => ({ type: "keyUp", value: m })),
  ];
  return app.wd("POST", "/actions", { actions: [{ type: "key", id: "kbd", actions }] });
}

// Runs a command by typing it wherever the focus is and waits for a line of its output.
async function run(app, command, outputLine) {
  await typeKeys(app, `${command}${KEY.ENTER}`);
  await app.waitFor(async () => (await shownRows(app)).some((l) => l.trim() === outputLine), {
    what: `"${outputLine}" in the shown terminal`,
  });
}

const tabCount = async (app) => (await app.findAll(".tab-bar__tab")).length;

async function waitForPrompt(app) {
  await app.waitFor(async () => /\$\s*$/m.test(await shownText(app)), { what: "the shell prompt", timeoutMs: 30000 });
}

// Double-clicks the word that starts the shown terminal's row `line`: the terminal selects it.
async function selectWord(app, line) {
  const at = await app.waitFor(() => app.exec(`
    const rows = [...document.querySelectorAll('.terminal-box:not([hidden]) .xterm-rows > div')];
    const row = rows.find((r) => r.textContent.trim() === arguments[0]);
    if (!row) return null;
    const r = row.getBoundingClientRect();
    return { x: Math.round(r.left + 20), y: Math.round(r.top + r.height / 2) };`, line), { what: `the row "${line}"` });
  const press = [{ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }];
  await mouse(app, [{ type: "pointerMove", origin: "viewport", x: at.x, y: at.y }, ...press, ...press]);
}

const shownTabId = (app) => app.exec("return document.querySelector('.terminal-box:not([hidden]) .terminal-view')?.dataset.tabId");
const hasSelection = async (app) => app.exec("return window.__terms[arguments[0]].hasSelection()", await shownTabId(app));

// The first run with "Remember on this device" unticked, so a restart asks for the password.
async function firstRunForgetting(app) {
  await app.waitForPage();
  await app.type('input[placeholder="Enter password"]', PASSWORD);
  await app.type('input[placeholder="Confirm password"]', PASSWORD);
  await app.click(".master-remember input");
  await app.clickXpath(button("Set Password"));
  await app.waitFor(() => app.exists(".sidebar"), { what: "the main layout" });
}

async function addSession(app, { name, host, port, user, password }) {
  await app.clickXpath(button("+ Add Server"));
  await app.type("#session-name", name);
  await app.type("#session-host", host);
  await app.type("#session-port", String(port));
  await app.type("#session-username", user);
  await app.type("#session-password", password);
  await app.clickXpath(button("Create"));
  await app.waitFor(async () => !(await app.exists("#session-name")), { what: "the session dialog to close" });
}

test("the terminal has the keys: connect, host key, tabs, clipboard keys, unlock and restored tabs", {
  skip: sshdUnavailable() || undefined,
  timeout: 240000,
}, async (t) => {
  const sshd = await startSshd(t);
  const home = makeHome(t);
  const app = await launchApp(null, { home });
  try {
    await firstRunForgetting(app);
    await app.exec(RECORD_TERMINALS);
    await addSession(app, { name: "fixture", host: sshd.host, port: sshd.port, user: sshd.user, password: sshd.password });

    await t.test("after a double-click and Accept & Connect the keys reach the shell", async () => {
      await doubleClick(app, ".tree-row--session");
      const accept = await app.waitFor(() => app.byXpath(button("Accept & Connect")), { what: "the host-key question" });
      await app.wd("POST", `/element/${accept}/click`, {});
      await app.waitFor(() => app.exists(".tab-bar__badge--connected"), { what: "the connection", timeoutMs: 30000 });
      await waitForPrompt(app);
      assert.equal(await focusedClass(app), TERMINAL_INPUT);
      await run(app, "echo first-command", "first-command");
      // The space and the Enter went to the shell, not to the session row: still one tab.
      assert.equal(await tabCount(app), 1);
    });

    await t.test("Ctrl+C copies a selection and clears it, Ctrl+V pastes it", async () => {
      await run(app, "echo kd-copied", "kd-copied");
      await selectWord(app, "kd-copied");
      await app.waitFor(() => hasSelection(app), { what: "the selected word" });
      await chord(app, [KEY.CTRL], "c");
      await app.waitFor(async () => !(await hasSelection(app)), { what: "the selection to clear" });
      await typeKeys(app, "echo pasted-");
      await chord(app, [KEY.CTRL], "v");
      await app.waitFor(async () => (await shownText(app)).includes("echo pasted-kd-copied"), { what: "the paste" });
      await run(app, "", "pasted-kd-copied");
      // No interrupt went out with the copy.
      assert.ok(!(await shownText(app)).includes("^C"), await shownText(app));
    });

    await t.test("Ctrl+Shift+C and Ctrl+Shift+V do the same", async () => {
      await run(app, "echo kd-shifted", "kd-shifted");
      await selectWord(app, "kd-shifted");
      await app.waitFor(() => hasSelection(app), { what: "the selected word" });
      await chord(app, [KEY.CTRL, SHIFT], "C");
      await app.waitFor(async () => !(await hasSelection(app)), { what: "the selection to clear" });
      await typeKeys(app, "echo again-");
      await chord(app, [KEY.CTRL, SHIFT], "V");
      await run(app, "", "again-kd-shifted");
    });

    await t.test("Ctrl+C without a selection interrupts", async () => {
      await typeKeys(app, `sleep 60; echo kd-slept${KEY.ENTER}`);
      await app.waitFor(async () => (await shownText(app)).includes("sleep 60; echo kd-slept"), { what: "the command" });
      const before = (await shownRows(app)).filter((l) => l.includes("^C")).length;
      await chord(app, [KEY.CTRL], "c");
      await app.waitFor(async () => (await shownRows(app)).filter((l) => l.includes("^C")).length > before, {
        what: "the interrupt",
        timeoutMs: 10000,
      });
      await run(app, "echo kd-after-interrupt", "kd-after-interrupt");
      assert.ok(!(await shownRows(app)).some((l) => l.trim() === "kd-slept"));
    });

    await t.test("a new tab, a switch back and the close of the other tab keep the keys in the terminal", async () => {
      await doubleClick(app, ".tree-row--session");
      await app.waitFor(async () => (await tabCount(app)) === 2, { what: "the second tab" });
      await app.waitFor(async () => (await app.findAll(".tab-bar__badge--connected")).length === 2, {
        what: "the second connection",
        timeoutMs: 30000,
      });
      await waitForPrompt(app);
      await run(app, "echo in-second", "in-second");

      await app.click(".tab-bar__tab:first-child");
      await app.waitFor(async () => (await shownText(app)).includes("first-command"), { what: "the first tab" });
      assert.equal(await focusedClass(app), TERMINAL_INPUT);
      await run(app, "echo back-in-first", "back-in-first");

      // The close button of the other tab takes the click; the keys go on to this terminal.
      await app.click(".tab-bar__tab:last-child .tab-bar__close");
      const confirmClose = await app.waitFor(() => app.byXpath(button("Close", "//*[@role='dialog']")), {
        what: "the close confirmation",
      });
      await app.wd("POST", `/element/${confirmClose}/click`, {});
      await app.waitFor(async () => (await tabCount(app)) === 1, { what: "the second tab to close" });
      assert.equal(await focusedClass(app), TERMINAL_INPUT);
      await run(app, "echo still-first", "still-first");
    });
  } finally {
    await app.close();
  }

  await t.test("after a restart, unlocking gives the restored tab's terminal the keys", async () => {
    const again = await launchApp(null, { home });
    try {
      await again.waitForPage();
      await again.exec(RECORD_TERMINALS);
      await again.waitFor(async () => (await focusedClass(again)) !== null && (await again.exists(".master-card")), {
        what: "the unlock screen",
      });
      // The password field has the focus: the keys go there, then Enter unlocks.
      await typeKeys(again, `${PASSWORD}${KEY.ENTER}`);
      await again.waitFor(() => again.exists(".tab-bar__badge--connected"), { what: "the restored tab", timeoutMs: 60000 });
      await waitForPrompt(again);
      assert.equal(await focusedClass(again), TERMINAL_INPUT);
      await run(again, "echo restored", "restored");
      assert.equal(await tabCount(again), 1);
    } finally {
      await again.close();
    }
  });
});

// Screenshots carry the stage in their names (KD_SHOT_STAGE, "after" unless told), so the
// picture of the fault and of the fix sit side by side.
const stage = process.env.KD_SHOT_STAGE || "after";

test("the connection-error banner shows its whole cause; Stop stays on screen at narrow widths", {
  skip: sshdUnavailable() || undefined,
  timeout: 180000,
}, async (t) => {
  const sshd = await startSshd(t);
  const app = await launchApp(t);
  await app.waitForPage();
  await app.type('input[placeholder="Enter password"]', PASSWORD);
  await app.type('input[placeholder="Confirm password"]', PASSWORD);
  await app.clickXpath(button("Set Password"));
  await app.waitFor(() => app.exists(".sidebar"), { what: "the main layout" });

  await t.test("the banner wraps its whole text", async () => {
    // A label longer than 63 characters: the resolver refuses it without asking any server.
    const host = `kd-${"unresolvable-".repeat(5)}label-beyond-sixty-three-characters.invalid`;
    await addSession(app, { name: "nowhere", host, port: 22, user: "nobody", password: "unused-1" });
    await doubleClick(app, ".tree-row--session");
    const banner = await app.waitFor(
      () => app.exec("return document.querySelector('.terminal-error-banner__text')?.textContent"),
      { what: "the error banner", timeoutMs: 30000 },
    );
    assert.match(banner, new RegExp(`^Connection failed: SSH connection failed: Failed to resolve hostname ${host} \\(.+\\)$`));
    await app.screenshot(`winkeys-error-banner-${stage}`);
    const shape = await app.exec(`
      const el = document.querySelector('.terminal-error-banner__text');
      return { fits: el.scrollWidth <= el.clientWidth, lines: Math.round(el.getBoundingClientRect().height /
        parseFloat(getComputedStyle(el).lineHeight)), select: getComputedStyle(el).webkitUserSelect || getComputedStyle(el).userSelect };`);
    assert.ok(shape.fits, JSON.stringify(shape));
    assert.ok(shape.lines > 1, JSON.stringify(shape));
    assert.equal(shape.select, "text");
    await app.click(".tab-bar__tab .tab-bar__close");
    const confirmClose = await app.waitFor(() => app.byXpath(button("Close", "//*[@role='dialog']")), { what: "the close confirmation" });
    await app.wd("POST", `/element/${confirmClose}/click`, {});
    await app.waitFor(async () => (await tabCount(app)) === 0, { what: "the tab to close" });
  });

  await t.test("the Stop button is within the panel at 460 pixels and in a 900 x 600 window", async () => {
    await addSession(app, { name: "fixture", host: sshd.host, port: sshd.port, user: sshd.user, password: sshd.password });
    const row = await app.waitFor(
      () => app.byXpath('//*[contains(@class,"tree-row--session")][.//*[normalize-space()="fixture"]]'),
      { what: "the fixture's row" },
    );
    const press = [{ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }];
    await mouse(app, [{ type: "pointerMove", origin: { [ELEMENT]: row }, x: 0, y: 0 }, ...press, ...press]);
    const accept = await app.waitFor(() => app.byXpath(button("Accept & Connect")), { what: "the host-key question" });
    await app.wd("POST", `/element/${accept}/click`, {});
    await app.waitFor(() => app.exists(".tab-bar__badge--connected"), { what: "the connection", timeoutMs: 30000 });
    await openTool(app, "Processes");
    await app.waitFor(() => app.exists(".process-row"), { what: "the process rows", timeoutMs: 20000 });

    // Within the panel's box, and within the window.
    const stopShown = () => app.exec(`
      const panel = document.querySelector('.right-panel-box');
      const stop = document.querySelector('.right-panel-slot:not([hidden]) .process-row .process-stop-btn');
      const p = panel.getBoundingClientRect();
      const s = stop.getBoundingClientRect();
      return { panel: [p.left, p.right], stop: [s.left, s.right], window: innerWidth,
        shown: s.left >= p.left && s.right <= p.right && s.right <= innerWidth };`);

    // Room for the sidebar, a 460-pixel panel and the terminal's least width.
    await app.wd("POST", "/window/rect", { width: 1400, height: 800 });
    await app.waitFor(() => app.exec("return innerWidth >= 1300"), { what: "the wider window" });
    // A drag of the handle sets the width as a user does; 460 is the width the fault was seen at.
    const width = () => app.exec("return Math.round(document.querySelector('.right-panel-box').getBoundingClientRect().width)");
    const handle = await app.exec(`
      const r = document.querySelector('.resize-handle--right').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + 40) };`);
    const delta = 460 - (await width());
    await mouse(app, [
      { type: "pointerMove", origin: "viewport", x: handle.x, y: handle.y },
      { type: "pointerDown", button: 0 },
      { type: "pointerMove", origin: "viewport", x: handle.x - delta, y: handle.y, duration: 200 },
      { type: "pointerUp", button: 0 },
    ]);
    await app.waitFor(async () => Math.abs((await width()) - 460) <= 1, { what: "the panel at 460 pixels" });
    await app.screenshot(`winkeys-processes-460-${stage}`);
    const wide = await stopShown();

    await app.wd("POST", "/window/rect", { width: 900, height: 600 });
    await app.waitFor(() => app.exec("return innerWidth <= 900 && innerHeight <= 600"), { what: "the smaller window" });
    await app.screenshot(`winkeys-processes-900x600-${stage}`);
    const small = await stopShown();
    assert.ok(wide.shown, `at 460 pixels: ${JSON.stringify(wide)}`);
    assert.ok(small.shown, `in a 900 x 600 window: ${JSON.stringify(small)}`);
  });
});
