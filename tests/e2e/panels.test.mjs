// The tab tools in the real window against a real sshd on loopback: the process table and its
// two-step stop, the crontab cards and raw views with the discard guard, the monitor strip, and
// the saved-commands library (paste at the prompt, presets).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import os from "node:os";
import { setTimeout as sleep } from "node:timers/promises";
import { test } from "node:test";

import {
  button, connectedApp, emptyCrontab, inPanel, openTool, retype, terminalText, waitForRow,
} from "./flows.mjs";
import { KEY } from "./harness.mjs";
import { SSH_USER, sshdUnavailable, startSshd } from "./sshd.mjs";

function sh(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: "utf8" });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

const crontabOnServer = () => sh("crontab", ["-u", SSH_USER, "-l"]).out ?? "";

test("process table, crontab, monitor strip and saved commands in the real window", {
  skip: sshdUnavailable() || undefined,
  timeout: 280000,
}, async (t) => {
  const sshd = await startSshd(t);
  const app = await connectedApp(t, sshd);

  await t.test("the strip shows the server's hostname and memory", async () => {
    const up = '.monitor-strip .monitor-cell[title^="Uptime:"]';
    await app.waitFor(() => app.exists(up), { what: "the monitor strip", timeoutMs: 30000 });
    const upTitle = await app.exec(`return document.querySelector(arguments[0]).title`, up);
    assert.ok(upTitle.includes(`Hostname: ${os.hostname()}`), upTitle);

    const ram = await app.exec(`
      const c = document.querySelector('.monitor-strip .monitor-cell[title^="Memory:"]');
      return { title: c.title, text: c.textContent };`);
    const total = sh("sh", ["-c", "free -m | awk '/^Mem:/ {print $2}'"]).out.trim();
    const shown = /Memory: ([\d,.\s]+) \/ ([\d,.\s]+) MB \((\d+\.\d)%\)/.exec(ram.title);
    assert.ok(shown, ram.title);
    assert.equal(shown[2].replace(/\D/g, ""), total);
    assert.match(ram.text, /^RAM\d+%$/);
    await app.screenshot("panels-monitor-strip");
  });

  await t.test("a process appears in the table and the two-step stop ends it with SIGTERM", async (st) => {
    const { uid, gid } = userIds(SSH_USER);
    const seconds = String(500000 + Math.floor(Math.random() * 400000));
    const victim = spawn("sleep", [seconds], { uid, gid, stdio: "ignore" });
    const ended = new Promise((resolve) => victim.on("exit", (code, signal) => resolve(signal)));
    st.after(() => victim.kill("SIGKILL"));

    await openTool(app, "Processes");
    const panel = inPanel("processes");
    await app.waitFor(() => app.exists(".process-row"), { what: "the process rows", timeoutMs: 20000 });
    // Only the rows near the view are drawn, all at one pitch: the table is as tall as the header
    // and one pitch a process, and scrolled to its end it shows its last row at the bottom.
    const shownPanel = `document.querySelector('.right-panel-slot:not([hidden]) [id^="right-tabpanel-processes-"]')`;
    await app.exec(`const b = ${shownPanel}.querySelector('.process-body'); b.scrollTop = b.scrollHeight;`);
    const table = await app.waitFor(() => app.exec(`
      const panel = ${shownPanel};
      const body = panel.querySelector('.process-body');
      const rows = [...panel.querySelectorAll('.process-row')];
      const viewBottom = body.getBoundingClientRect().top + body.clientHeight;
      if (Math.abs(rows.at(-1).getBoundingClientRect().bottom - viewBottom) > 1) return null;
      return {
        count: Number(panel.querySelector('.process-title').textContent.match(/[0-9]+/)[0]),
        drawn: rows.length,
        pitches: [...new Set(rows.map((r) => r.getBoundingClientRect().height))],
        content: body.scrollHeight - panel.querySelector('.process-table thead').getBoundingClientRect().height,
      };`), { what: "the last process row at the bottom of the table" });
    assert.equal(table.pitches.length, 1, `row heights ${table.pitches}`);
    assert.ok(Math.abs(table.content - table.count * table.pitches[0]) <= 1, JSON.stringify(table));
    if (table.count > 100) assert.ok(table.drawn < table.count, JSON.stringify(table));
    await app.screenshot("panels-process-table-end");
    await app.type(".process-filter", seconds);
    const row = `${panel}//tr[contains(@class,"process-row")][td[1][normalize-space()="${victim.pid}"]]`;
    await waitForRow(app, panel, row, "the sleeping process in the table");
    const cells = await app.exec(`
      const rows = [...document.querySelectorAll('.process-row')];
      const r = rows.find((x) => x.cells[0].textContent === arguments[0]);
      return [...r.cells].map((c) => c.textContent);`, String(victim.pid));
    assert.equal(cells[1], SSH_USER);
    assert.equal(cells[4], `sleep ${seconds}`);

    await app.clickXpath(`${row}//button[contains(@class,"process-stop-btn")]`);
    const bar = `${panel}//*[contains(@class,"process-kill-confirm")]`;
    await app.waitFor(() => app.byXpath(bar), { what: "the confirmation bar" });
    assert.match(await app.text(".process-kill-confirm"), new RegExp(`Stop process ${victim.pid}\\?`));
    await app.screenshot("panels-process-confirm");
    await app.clickXpath(button("Stop (SIGTERM)", bar));

    assert.equal(await ended, "SIGTERM");
    await app.waitFor(() => app.exists(".process-status--success"), { what: "the success status" });
    await app.waitFor(async () => !(await app.byXpath(row)), { what: "the row to go", timeoutMs: 15000 });
    // A poll that was waiting behind the stop can take the row first; the bar closes after.
    await app.waitFor(async () => !(await app.exists(".process-kill-confirm")), { what: "the bar to close" });
    await app.screenshot("panels-process-stopped");

    // Another user's process: the refusal says so in a line of its own and the question closes.
    const roots = spawn("sleep", [seconds], { stdio: "ignore" });
    st.after(() => roots.kill("SIGKILL"));
    const rootRow = `${panel}//tr[contains(@class,"process-row")][td[1][normalize-space()="${roots.pid}"]]`;
    await waitForRow(app, panel, rootRow, "root's process in the table");
    await app.clickXpath(`${rootRow}//button[contains(@class,"process-stop-btn")]`);
    await app.waitFor(() => app.byXpath(bar), { what: "the confirmation bar" });
    await app.clickXpath(button("Stop (SIGTERM)", bar));
    await app.waitFor(() => app.exists(".process-status--error"), { what: "the error status" });
    assert.equal(await app.text(".process-status--error"), `Not allowed to stop process ${roots.pid}`);
    assert.equal(await app.exists(".process-kill-confirm"), false);
    assert.equal(roots.exitCode, null);
    await app.screenshot("panels-process-not-allowed");
  });

  await t.test("a cron job added as a card is on the server, edited raw, and unsaved edits are guarded", async (st) => {
    await emptyCrontab(st);
    await openTool(app, "Cron");
    const panel = inPanel("cron");
    await app.clickXpath(button("Add your first cron job", panel));
    const command = `${panel}//input[contains(@class,"crontab-command-input")]`;
    await app.waitFor(() => app.byXpath(command), { what: "the new card" });
    const focused = await app.exec("return document.activeElement.className");
    assert.equal(focused, "crontab-command-input");
    await app.type(".crontab-command-input", "/usr/bin/true kd-e2e-card", { clear: false });
    // The builder's minute field: 15 past every hour.
    await retype(app, ".crontab-card .cron-field-input", "15");
    await app.waitFor(async () => (await app.text(".crontab-card-cron-raw")) === "cron: 15 * * * *",
      { what: "the card's schedule" });
    await app.screenshot("panels-cron-card");
    await app.clickXpath(`${panel}//button[contains(@class,"crontab-save-btn") and not(@disabled)]`);
    await app.waitFor(() => crontabOnServer().includes("15 * * * * /usr/bin/true kd-e2e-card"),
      { what: "the job in crontab -l" });
    // Save is disabled while it runs too: saved is a disabled Save once the panel is no longer busy
    // with the save or the reload after it.
    const saved = `${panel}//*[contains(@class,"crontab-panel") and not(@aria-busy)]` +
      '//button[contains(@class,"crontab-save-btn") and @disabled]';
    await app.waitFor(() => app.byXpath(saved), { what: "the saved state" });

    // Raw view: the text as the server holds it, edited and saved.
    await app.clickXpath(button("Raw", panel));
    await app.waitFor(() => app.exists(".crontab-raw-editor"), { what: "the raw view" });
    const raw = await app.exec("return document.querySelector('.crontab-raw-editor').value");
    assert.equal(raw, crontabOnServer());
    const rawValue = () => app.exec("return document.querySelector('.crontab-raw-editor').value");
    // A last line typed without its line break is saved with one: the server's crontab tool
    // refuses it otherwise.
    await retype(app, ".crontab-raw-editor", "30 2 * * 1 /usr/bin/true kd-e2e-raw");
    await app.clickXpath(`${panel}//button[contains(@class,"crontab-save-btn") and not(@disabled)]`);
    await app.waitFor(() => crontabOnServer() === "30 2 * * 1 /usr/bin/true kd-e2e-raw\n",
      { what: "the raw edit in crontab -l" });
    await app.waitFor(() => app.byXpath(saved), { what: "the saved state" });
    assert.equal(await app.exists(".crontab-error-banner"), false);
    assert.equal(await rawValue(), "30 2 * * 1 /usr/bin/true kd-e2e-raw\n");

    // An unsaved raw edit: leaving for the cards asks; cancel keeps it, continue drops it.
    await app.type(".crontab-raw-editor", "0 0 * * * /usr/bin/true kd-e2e-unsaved", { clear: false });
    await app.clickXpath(button("Cards", panel));
    const dialog = '//*[@role="alertdialog" or @role="dialog"][.//*[normalize-space()="Discard unsaved changes?"]]';
    await app.waitFor(() => app.byXpath(dialog), { what: "the discard dialog" });
    await app.screenshot("panels-cron-discard");
    await app.clickXpath(button("Cancel", dialog));
    await app.waitFor(async () => !(await app.byXpath(dialog)), { what: "the dialog to close" });
    const kept = await rawValue();
    assert.ok(kept.includes("kd-e2e-unsaved"), kept);

    await app.clickXpath(button("Cards", panel));
    await app.clickXpath(button("Continue", dialog));
    await app.waitFor(() => app.exists(".crontab-card"), { what: "the cards view" });
    assert.equal(await app.exists(".crontab-raw-editor"), false);
    const cards = await app.exec(
      "return [...document.querySelectorAll('.crontab-command-input')].map((i) => i.value)");
    assert.deepEqual(cards, ["/usr/bin/true kd-e2e-raw"]);
    assert.equal(crontabOnServer(), "30 2 * * 1 /usr/bin/true kd-e2e-raw\n");
    await app.screenshot("panels-cron-cards-after-discard");

    // A job added from a shell after the panel loaded: Save asks instead of overwriting it;
    // Reload shows it, and Overwrite (asked again after another change) writes the panel's text.
    const setFromShell = (text) => spawnSync("crontab", ["-u", SSH_USER, "-"], { input: text });
    const conflictBar = `${panel}//*[contains(@class,"crontab-conflict")]`;
    const saveNow = async (value) => {
      await retype(app, ".crontab-command-input", value);
      await app.clickXpath(`${panel}//button[contains(@class,"crontab-save-btn") and not(@disabled)]`);
      await app.waitFor(() => app.byXpath(conflictBar), { what: "the changed-on-the-server question" });
    };
    const fromShell = "30 2 * * 1 /usr/bin/true kd-e2e-raw\n5 5 * * * /usr/bin/true kd-e2e-shell\n";
    setFromShell(fromShell);
    await saveNow("/usr/bin/true kd-e2e-mine");
    assert.match(await app.text(".crontab-conflict"), /The crontab changed on the server since it was loaded/);
    assert.equal(crontabOnServer(), fromShell);
    await app.screenshot("panels-cron-conflict");
    await app.clickXpath(button("Reload", conflictBar));
    const commandsShown = () => app.exec(
      "return [...document.querySelectorAll('.crontab-command-input')].map((i) => i.value).join('|')");
    await app.waitFor(async () => (await commandsShown()) === "/usr/bin/true kd-e2e-raw|/usr/bin/true kd-e2e-shell",
      { what: "the shell's job in the reloaded cards" });
    setFromShell("1 1 * * * /usr/bin/true kd-e2e-shell-2\n");
    await saveNow("/usr/bin/true kd-e2e-mine");
    await app.clickXpath(button("Overwrite", conflictBar));
    await app.waitFor(
      () => crontabOnServer() === "30 2 * * 1 /usr/bin/true kd-e2e-mine\n5 5 * * * /usr/bin/true kd-e2e-shell\n",
      { what: "the overwrite in crontab -l" });
    await app.waitFor(async () => !(await app.byXpath(conflictBar)), { what: "the question to close" });
    await app.waitFor(() => app.byXpath(saved), { what: "the saved state" });
  });

  await t.test("a saved command is pasted at the prompt without running", async () => {
    await openTool(app, "Commands");
    const panel = inPanel("commands");
    await app.clickXpath(button("Save your first command", panel));
    await app.type(".cmd-form-description", "the answer");
    await app.type(".cmd-form-command", "echo kd-paste-$((6*7))");
    await app.clickXpath(button("Save", `${panel}//*[contains(@class,"cmd-form")]`));
    const card = `${panel}//*[contains(@class,"cmd-card")][.//code[normalize-space()="echo kd-paste-$((6*7))"]]`;
    await app.waitFor(() => app.byXpath(card), { what: "the saved command's card" });

    const before = await terminalText(app);
    await app.clickXpath(button("Paste", card));
    await app.waitFor(async () => (await app.text(".cmd-flash")) === "Pasted!", { what: "Pasted!" });
    await app.waitFor(async () => (await terminalText(app)).includes("echo kd-paste-$((6*7))"),
      { what: "the command at the prompt" });
    // Nothing runs until Enter: no output line appears.
    await sleep(1000);
    const pasted = await terminalText(app);
    assert.ok(!pasted.includes("kd-paste-42"), pasted);
    const filled = (text) => text.split("\n").filter((l) => l.trim() !== "").length;
    assert.equal(filled(pasted), filled(before), pasted);
    await app.screenshot("panels-command-pasted");

    await app.type(".xterm-helper-textarea", KEY.ENTER, { clear: false });
    await app.waitFor(async () => (await terminalText(app)).includes("kd-paste-42"), { what: "the command's output" });
  });

  await t.test("a preset is added to the library", async () => {
    const panel = inPanel("commands");
    await app.clickXpath(button("Presets", panel));
    await app.type('input[placeholder="Search presets..."]', "df -hT");
    await app.clickXpath(`${panel}//*[contains(@class,"cmd-preset-category-header")][.//*[normalize-space()="Disk & Storage"]]`);
    await app.clickXpath(`${panel}//label[contains(@class,"cmd-preset")][.//code[normalize-space()="df -hT"]]//input`);
    await app.screenshot("panels-presets");
    await app.clickXpath(button("Add 1 Command", panel));
    await app.waitFor(async () => !(await app.exists(".cmd-presets")), { what: "the library view" });

    const data = await app.invoke("get_all_data");
    assert.equal(data.ok, true);
    const added = data.value.saved_commands.filter((c) => c.command === "df -hT");
    assert.equal(added.length, 1);
    assert.equal(added[0].category, "Disk & Storage");
    assert.equal(added[0].description, "Disk usage with file system types");
    assert.equal(added[0].session_id, null);
    // Its category opens by itself to show it.
    await app.waitFor(() => app.byXpath(`${panel}//code[normalize-space()="df -hT"]`), { what: "the preset's card" });
    await app.screenshot("panels-preset-added");
  });

  // A control drawn anew gets the keyboard back by its name: one without would send it to the
  // panel's first control instead.
  await t.test("every control of each tool carries its name", async () => {
    const unnamed = (key) => app.exec(`
      const panel = document.querySelector(
        '.right-panel-slot:not([hidden]) [id^="right-tabpanel-' + arguments[0] + '-"]:not([hidden])');
      if (!panel) return null;
      const controls = panel.querySelectorAll(
        'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])');
      return [...controls]
        .filter((c) => !c.hasAttribute("data-control") && !c.closest('[data-keyboard-box], [aria-modal="true"]'))
        .map((c) => c.outerHTML.slice(0, 160));`, key);
    const check = async (key, what) => {
      const found = await app.waitFor(() => unnamed(key), { what: `the ${what}` });
      assert.deepEqual(found, [], what);
    };
    for (const [key, label] of [["files", "Files"], ["ai", "AI"], ["cron", "Cron"], ["processes", "Processes"],
      ["commands", "Commands"]]) {
      await openTool(app, label);
      await check(key, `${label} tool`);
    }
    const panel = inPanel("commands");
    await app.clickXpath(button("Categories", panel));
    await app.waitFor(() => app.exists(".cmd-categories"), { what: "the categories" });
    await check("commands", "categories");
    await app.clickXpath(button("Presets", panel));
    await app.clickXpath(`${panel}//*[contains(@class,"cmd-preset-category-header")][.//*[normalize-space()="Disk & Storage"]]`);
    await app.waitFor(() => app.exists(".cmd-preset input"), { what: "the presets" });
    await check("commands", "presets");
  });
});

function userIds(name) {
  const uid = Number(sh("id", ["-u", name]).out);
  const gid = Number(sh("id", ["-g", name]).out);
  return { uid, gid };
}
