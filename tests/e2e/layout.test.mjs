// The window's layout with a connected tab: the tools' icons and fields are drawn legibly, and at
// the window's smallest size the side panels give way before the terminal does.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  addPasswordSession, button, emptyCrontab, firstRun, inPanel, mouse, openConnectedTab, openTool, terminalText,
} from "./flows.mjs";
import { fillCustomProvider, saveProvider } from "./ai_server.mjs";
import { KEY, launchApp } from "./harness.mjs";
import { sshdUnavailable, startSshd } from "./sshd.mjs";

// The terminal's size as the shell sees it, after a fresh `stty size`.
async function sttySize(app) {
  const marker = `kd${Date.now() % 100000}`;
  await app.type(".xterm-helper-textarea", `echo ${marker} $(stty size)${KEY.ENTER}`, { clear: false });
  const re = new RegExp(`^${marker} (\\d+) (\\d+)\\s*$`, "m");
  const m = await app.waitFor(async () => re.exec(await terminalText(app)), { what: "the stty answer" });
  return { rows: Number(m[1]), cols: Number(m[2]) };
}

// Whether the empty AI message box shows its whole hint: the hint laid out at the box's width.
async function placeholderRoom(app) {
  const room = await app.exec(`
    const box = document.querySelector(".right-panel-slot:not([hidden]) .ai-input-area textarea");
    const c = getComputedStyle(box);
    const probe = document.createElement("div");
    probe.textContent = box.placeholder;
    const inner = box.clientWidth - parseFloat(c.paddingLeft) - parseFloat(c.paddingRight);
    Object.assign(probe.style, { position: "absolute", visibility: "hidden", whiteSpace: "pre-wrap",
      overflowWrap: "break-word", font: c.font, letterSpacing: c.letterSpacing, width: inner + "px" });
    document.body.appendChild(probe);
    const need = probe.getBoundingClientRect().height + parseFloat(c.paddingTop) + parseFloat(c.paddingBottom);
    probe.remove();
    return { need, have: box.clientHeight, fieldSizing: CSS.supports("field-sizing", "content") };`);
  console.log("placeholder", JSON.stringify(room));
  return { cut: room.need > room.have + 0.5 };
}

test("tools are drawn legibly, and the smallest window leaves the terminal its columns", {
  skip: sshdUnavailable() || undefined,
  timeout: 240000,
}, async (t) => {
  const sshd = await startSshd(t);
  const app = await launchApp(t);
  await firstRun(app, "master-Pass-1");
  await addPasswordSession(app, sshd);
  await openConnectedTab(app);

  // The views whose icons and fields were too faint, for the record (the pointer out of the way).
  await mouse(app, [{ type: "pointerMove", origin: "viewport", x: 700, y: 300 }]);
  await app.clickXpath(button("Connect SFTP", inPanel("files")));
  await app.waitFor(() => app.exists('.sftp-panel[data-sftp-state="ready"] [data-path]'), { what: "the listing" });
  await app.clickXpath(button("/etc", inPanel("files")));
  await app.waitFor(() => app.exists('[data-path^="/etc/"]'), { what: "the /etc listing" });
  // The view switch shows which view is on.
  const views = await app.exec(`
    const shown = document.querySelector('.right-panel-slot:not([hidden])');
    const look = (b) => { const c = getComputedStyle(b); return c.color + " " + c.backgroundColor; };
    return [...shown.querySelectorAll('button[title$=" view"]')].map((b) => [b.title, b.getAttribute("aria-pressed"), look(b)]);`);
  assert.deepEqual(views.map((v) => v.slice(0, 2)), [["List view", "true"], ["Grid view", "false"]]);
  assert.notEqual(views[0][2], views[1][2]);
  await app.screenshot("layout-files");

  await openTool(app, "Commands");
  const commands = inPanel("commands");
  await app.clickXpath(button("Save your first command", commands));
  await app.type(".cmd-form-description", "disk use of the home folder");
  await app.type(".cmd-form-command", "du -sh ~ | sort -h");
  await app.clickXpath(button("Save", `${commands}//*[contains(@class,"cmd-form")]`));
  await app.waitFor(() => app.exists(".cmd-card"), { what: "the saved command's card" });
  await app.screenshot("layout-commands");

  await emptyCrontab(t);
  await openTool(app, "Cron");
  await app.clickXpath(button("Add your first cron job", inPanel("cron")));
  await app.waitFor(() => app.exists(".crontab-command-input"), { what: "the new card" });
  await app.type(".crontab-command-input", "/usr/bin/true nightly", { clear: false });
  await app.screenshot("layout-cron");

  // The AI tab of the settings fits its dialog; its selects are drawn as fields.
  await fillCustomProvider(app, "http://127.0.0.1:9/v1", "kd-model");
  const settings = await app.exec(`
    const body = document.querySelector(".settings-dialog .dialog-body");
    const look = (el) => { const c = getComputedStyle(el); return [c.backgroundColor, c.borderTopColor, c.color]; };
    const select = document.querySelector("#settings-ai-provider");
    return { overflow: body.scrollWidth - body.clientWidth, appearance: getComputedStyle(select).appearance,
             select: look(select), input: look(document.querySelector("#settings-ai-url")) };`);
  assert.equal(settings.overflow, 0, "the AI tab scrolls sideways");
  assert.equal(settings.appearance, "none");
  assert.deepEqual(settings.select, settings.input);
  await app.screenshot("layout-settings-ai");
  await saveProvider(app);
  await openTool(app, "AI");
  await app.waitFor(() => app.exists(".right-panel-slot:not([hidden]) .ai-input-area textarea"), { what: "the AI input" });
  assert.deepEqual(await placeholderRoom(app), { cut: false });

  // The window's smallest size, with the files panel shown.
  await openTool(app, "Files");
  await app.wd("POST", "/window/rect", { width: 900, height: 600 });
  await app.waitFor(() => app.exec("return innerWidth <= 900 && innerHeight <= 600"), { what: "the smaller window" });
  await app.waitFor(() => app.exists('.monitor-strip .monitor-cell[title^="Uptime:"]'),
    { what: "the monitor strip", timeoutMs: 30000 });
  await app.screenshot("layout-small-window");
  const { cols } = await sttySize(app);
  console.log("columns", cols);
  assert.ok(cols >= 60, `the terminal has ${cols} columns`);
  const strip = await app.exec(`
    const s = [...document.querySelectorAll(".monitor-strip")].find((e) => e.offsetParent);
    const r = s.getBoundingClientRect();
    const area = document.querySelector(".terminal-area").getBoundingClientRect();
    return { scroll: s.scrollWidth - s.clientWidth, bottom: innerHeight - r.bottom,
             right: area.right - r.right, height: r.height };`);
  assert.equal(strip.scroll, 0, `the strip scrolls: ${JSON.stringify(strip)}`);
  assert.ok(strip.bottom >= 0 && strip.right >= 0, JSON.stringify(strip));
  await openTool(app, "AI");
  assert.deepEqual(await placeholderRoom(app), { cut: false });
  // Nothing of the page lies beyond the window.
  const page = await app.exec("const r = document.querySelector('.app-layout').getBoundingClientRect(); " +
    "return [r.width <= innerWidth, document.documentElement.scrollWidth <= innerWidth];");
  assert.deepEqual(page, [true, true]);
});
