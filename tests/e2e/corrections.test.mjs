// Smaller window behaviours in the real window: the host-key question owns the keyboard, a link
// click offers what is under the pointer now, the chosen sign-in method stands out, the active
// tab stays in view, long folder names keep their icon, and a drag started by the page grants
// it no file.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { test } from "node:test";

import {
  addPasswordSession,
  answerable,
  button,
  clickAt,
  contextMenuOn,
  doubleClick,
  firstRun,
  RECORD_DROPS,
  terminalText,
} from "./flows.mjs";
import { freePort, KEY, launchApp } from "./harness.mjs";
import { SSH_PASSWORD, SSH_USER, sshdUnavailable, startSshd } from "./sshd.mjs";

const typeLine = async (app, line) => {
  await app.exec("document.querySelector('.xterm-helper-textarea').focus()");
  await app.keys([...line, KEY.ENTER]);
};

// The viewport point at the middle of character `index` of the terminal's row `row`.
const charPoint = (app, row, index) => app.exec(`
  const line = document.querySelectorAll('.xterm-rows > div')[arguments[0]];
  const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
  let left = arguments[1];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (left < node.length) {
      const range = document.createRange();
      range.setStart(node, left);
      range.setEnd(node, left + 1);
      const r = range.getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    }
    left -= node.length;
  }
  return null;
`, row, index);

const linkDialogUrl = (app) => app.exec("return document.querySelector('.link-confirm__url')?.textContent ?? null");

test("the host-key question takes the keyboard; a link click offers the link under the pointer now", {
  skip: sshdUnavailable() || undefined,
  timeout: 180000,
}, async (t) => {
  const sshd = await startSshd(t);
  const app = await launchApp(t);
  await firstRun(app, "master-Pass-1");
  await addPasswordSession(app, sshd);

  // The question has the keyboard, on its own unseen key holder; once it takes answers, Tab reaches its buttons.
  await doubleClick(app, ".tree-row--session");
  await app.waitFor(() => app.byXpath(button("Accept & Connect")), { what: "the host-key question", timeoutMs: 30000 });
  await app.waitFor(() => app.exec(
    "return document.activeElement?.matches('[role=alertdialog] .kd-question-keys') ?? false"),
  { what: "the focus on the question's own key holder", timeoutMs: 3000 });
  await answerable(app);
  await app.keys([KEY.TAB, KEY.TAB]);
  await app.waitFor(async () => (await app.exec("return document.activeElement?.textContent?.trim()")) === "Accept & Connect",
    { what: "the focus on Accept & Connect", timeoutMs: 3000 });
  await app.keys([KEY.ENTER]);
  await app.waitFor(() => app.exists(".tab-bar__badge--connected"), { what: "the connection", timeoutMs: 30000 });
  await app.waitFor(async () => /\$\s*$/m.test(await terminalText(app)), { what: "the shell prompt" });

  // Two links with the same text and different targets, printed in turn on the same row.
  const print = (target, mark) =>
    String.raw`clear; printf '\e]8;;${target}\e\\https://bank.example\e]8;;\e\\\n'; echo ${mark}`;
  const rowsAre = (mark) => app.waitFor(async () => {
    const lines = (await terminalText(app)).split("\n");
    return lines[0].trim() === "https://bank.example" && lines[1].trim() === mark;
  }, { what: `the link and ${mark}` });

  await typeLine(app, print("https://bank.example/", "first-done"));
  await rowsAre("first-done");
  await clickAt(app, await charPoint(app, 0, 3));
  assert.equal(await app.waitFor(() => linkDialogUrl(app), { what: "the link dialog" }), "https://bank.example/");
  // The pointer goes to Cancel and comes back to the same row of the terminal.
  await app.clickXpath(button("Cancel"));
  await app.waitFor(async () => (await linkDialogUrl(app)) === null, { what: "the dialog to close" });

  await typeLine(app, print("http://other.example/x", "second-done"));
  await rowsAre("second-done");
  await clickAt(app, await charPoint(app, 0, 6));
  assert.equal(await app.waitFor(() => linkDialogUrl(app), { what: "the second link dialog" }), "http://other.example/x");
  assert.equal(await app.text(".link-confirm__host"), "other.example");
  await app.clickXpath(button("Cancel"));
});

test("the chosen sign-in method stands out, the active tab stays in view, long folder names keep their icon", {
  timeout: 180000,
}, async (t) => {
  const app = await launchApp(t);
  await firstRun(app, "master-Pass-1");

  // Nothing listens on this port: the tabs fail to connect, which is all they need here.
  const closedPort = await freePort();
  await app.clickXpath(button("+ Add Server"));
  // Read once the buttons' colour transitions have ended.
  const look = async () => {
    await app.waitFor(() => app.exec(
      "return [...document.querySelectorAll('.auth-toggle button')].every((b) => b.getAnimations().length === 0)"),
    { what: "the sign-in buttons' colours to settle" });
    return app.exec(`
      return [...document.querySelectorAll('.auth-toggle button')].map((b) => {
        const s = getComputedStyle(b);
        return { label: b.textContent.trim(), on: b.getAttribute('aria-pressed') === 'true',
                 background: s.backgroundColor, border: s.borderColor, color: s.color };
      });
    `);
  };
  const differ = (buttons) => {
    const on = buttons.find((b) => b.on);
    const off = buttons.find((b) => !b.on);
    assert.ok(on && off, JSON.stringify(buttons));
    assert.notEqual(on.background, off.background, JSON.stringify(buttons));
    assert.notEqual(on.border, off.border, JSON.stringify(buttons));
    return on.label;
  };
  const first = differ(await look());
  const other = (await look()).find((b) => !b.on).label;
  await app.clickXpath(button(other, "//*[contains(@class,'auth-toggle')]"));
  assert.equal(differ(await look()), other);
  await app.screenshot("corrections-auth-toggle");
  await app.clickXpath(button(first, "//*[contains(@class,'auth-toggle')]"));
  await app.type("#session-name", "unreachable");
  await app.type("#session-host", "127.0.0.1");
  await app.type("#session-port", String(closedPort));
  await app.type("#session-username", SSH_USER);
  await app.type("#session-password", SSH_PASSWORD);
  await app.clickXpath(button("Create"));
  await app.waitFor(async () => !(await app.exists("#session-name")), { what: "the session dialog to close" });

  // The active tab is inside the bar's visible part, also after the bar was scrolled away.
  const activeInView = () => app.exec(`
    const bar = document.querySelector('.tab-bar').getBoundingClientRect();
    const tab = document.querySelector('.tab-bar__tab--active').getBoundingClientRect();
    return tab.left >= bar.left - 0.5 && tab.right <= bar.right + 0.5;
  `);
  const openTab = async () => {
    const before = (await app.findAll(".tab-bar__tab")).length;
    // Clicks in quick succession at one place would count as one triple or quadruple click.
    await sleep(600);
    await doubleClick(app, ".tree-row--session");
    await app.waitFor(async () => (await app.findAll(".tab-bar__tab")).length > before, { what: "the new tab" });
  };
  for (let i = 0; i < 16; i++) await openTab();
  assert.ok(await app.exec("const b = document.querySelector('.tab-bar'); return b.scrollWidth > b.clientWidth"),
    "the tabs overflow the bar");
  await app.waitFor(activeInView, { what: "the newest tab in view" });
  await app.exec("document.querySelector('.tab-bar').scrollLeft = 0");
  assert.equal(await activeInView(), false);
  await openTab();
  await app.waitFor(activeInView, { what: "the newest tab in view after scrolling away" });
  await app.screenshot("corrections-tabs");

  // A folder whose name is far wider than the sidebar.
  const name = "Production servers in the north-east region, rack seven and rack eight";
  await contextMenuOn(app, ".sidebar__tree");
  await app.clickXpath(`//button[@role="menuitem" and normalize-space()="New Folder"]`);
  await app.type("input[placeholder='Folder name']", name);
  await app.clickXpath(button("Create"));
  const row = await app.waitFor(() => app.exec(`
    const row = document.querySelector('.tree-row--folder');
    if (!row) return null;
    const label = row.querySelector('.tree-row__name');
    return { icon: row.querySelector('svg').getBoundingClientRect().width, title: label.title,
             cut: label.scrollWidth > label.clientWidth };
  `), { what: "the folder row" });
  assert.deepEqual(row, { icon: 14, title: name, cut: true });
  await app.screenshot("corrections-long-folder");
});

test("a drag started by the page and dropped on it grants the page nothing", async (t) => {
  const app = await launchApp(t);
  await app.waitForPage();
  const file = path.join(app.home, "never-picked.txt");
  writeFileSync(file, "private");
  await app.exec(RECORD_DROPS);
  const origin = await app.exec(`
    const a = document.createElement("div");
    a.id = "kd-drag";
    a.draggable = true;
    a.textContent = "drag me";
    a.style = "position:fixed;left:100px;top:100px;width:120px;height:40px;z-index:2147483647;background:#fff";
    a.addEventListener("dragstart", (e) => {
      e.dataTransfer.setData("text/uri-list", arguments[0]);
      e.dataTransfer.setData("text/plain", arguments[0]);
      window.__dragStarted = true;
    });
    document.body.appendChild(a);
    return { x: window.screenX + 160, y: window.screenY + 120 };
  `, `file://${file}`);
  const drag = spawnSync("xdotool", ["mousemove", String(origin.x), String(origin.y), "mousedown", "1",
    "sleep", "0.3", "mousemove", String(origin.x + 20), String(origin.y + 10), "sleep", "0.3",
    "mousemove", "600", "400", "sleep", "0.3", "mousemove", "620", "420", "sleep", "0.5", "mouseup", "1"],
  { timeout: 20000 });
  assert.equal(drag.status, 0, String(drag.stderr));
  assert.equal(await app.exec("return window.__dragStarted === true"), true, "the page's drag started");
  await sleep(1000);
  assert.deepEqual(await app.exec("return window.__drops"), []);
  assert.deepEqual(await app.exec("return window.__drags"), []);
  assert.deepEqual(await app.invoke("plugin:fs.readText", { path: file }), { ok: false, error: "path not permitted" });
});
