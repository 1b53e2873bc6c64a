// The AI panel, the settings dialog and the import wizard in the real window: a custom provider
// on a scripted loopback server (streamed answers, Stop, an error, "Explain with AI" from a
// terminal selection), the master-password change across a restart, the AI key kept across the
// settings tabs and asked for when a provider needs one, and CSV and export files dropped into
// the import wizard.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { test } from "node:test";

import {
  completion,
  failure,
  lastUserMessage,
  openSettings,
  saveProvider,
  startAiServer,
  streamed,
} from "./ai_server.mjs";
import { addPasswordSession, button, dropFile, firstRun, openConnectedTab, openTool, retype, terminalText } from "./flows.mjs";
import { KEY, launchApp, makeHome } from "./harness.mjs";
import { sshdUnavailable, startSshd } from "./sshd.mjs";

const MASTER = "master-Pass-1";
const BACKSPACE = "\uE003";
// The wait the vault imposes after one wrong master password.
const BACK_OFF_MS = 2100;
const MODEL = "loopback-model";
const PANEL = '.right-panel-slot:not([hidden]) [id^="right-tabpanel-ai-"]';
const INPUT = `${PANEL} textarea[aria-label="AI chat message input"]`;

const ANSWER = [
  "Use **bold move** to list files:",
  "",
  "| Flag | Meaning |",
  "| --- | --- |",
  "| -l | long form |",
  "| -a | hidden too |",
  "",
  "```bash",
  "ls -la /tmp",
  "```",
  "",
  "That is all.",
].join("\n");
const pieces = (text, size) => Array.from({ length: Math.ceil(text.length / size) }, (_, i) => text.slice(i * size, (i + 1) * size));

// The texts of the panel's bubbles of one kind, without their times.
const bubbles = (app, kind) =>
  app.exec(`return [...document.querySelectorAll(arguments[0])].map((b) => b.firstChild.textContent)`, `${PANEL} .ai-bubble--${kind}`);

async function ask(app, text) {
  await app.type(INPUT, text, { clear: false });
  await app.click(`${PANEL} button[aria-label="Send message"]`);
}

// The answer is in and the panel is idle again.
const waitIdle = (app, what) =>
  app.waitFor(async () => !(await app.exists(
    `${PANEL} .ai-bubble--streaming, ${PANEL} .ai-thinking, ${PANEL} .ai-stop-btn, ${PANEL} .ai-markdown-pending`)),
    { what, timeoutMs: 30000 });

test("AI panel against a scripted loopback provider", { skip: sshdUnavailable() || undefined, timeout: 200000 }, async (t) => {
  const ai = await startAiServer(t, [
    completion("Hello."),
    completion("Hello again."),
    streamed(pieces(ANSWER, 6), 40),
    streamed(Array.from({ length: 300 }, (_, i) => `word${i} `), 100),
    failure(500, "Internal Server Error", "boom"),
    streamed(["That line sets ", "a **password**."]),
  ]);
  const sshd = await startSshd(t);
  const app = await launchApp(t);
  await firstRun(app, MASTER);
  await addPasswordSession(app, sshd);
  await openConnectedTab(app);

  await t.test("a custom provider is tested without a key and saved with one", async () => {
    // The panel's way to settings lands on the AI tab.
    await openTool(app, "AI");
    await app.click(`${PANEL} .ai-empty-state button`);
    await app.waitFor(() => app.exists("#settings-ai-provider"), { what: "the settings dialog on its AI tab" });
    await app.clickXpath('//select[@id="settings-ai-provider"]//option[@value="custom"]');
    await app.type("#settings-ai-url", ai.url, { clear: false });
    await app.type("#settings-ai-model", MODEL, { clear: false });
    await app.clickXpath(button("Test Connection"));
    await app.waitFor(() => app.exists(".settings-result--success"), { what: "the test's outcome" });
    assert.equal(await app.text(".settings-result--success"), "Connection OK — Hello.");
    await app.screenshot("ai-settings-custom-provider");
    const [probe] = ai.requests;
    assert.equal(probe.target, "/v1/chat/completions");
    assert.equal(JSON.parse(probe.body).model, MODEL);
    // The client's stand-in key while the optional key field is empty.
    assert.equal(probe.headers.authorization, "Bearer unused");
    // A gateway's key typed for Custom URL is stored and goes with the chats.
    await app.type("#settings-ai-key", "kd-gateway-key");
    await saveProvider(app);

    // Reopened, the key field is empty: Test Connection tests the stored key, as the chats use it.
    await openSettings(app, "AI Assistant");
    assert.equal(await app.exec("return document.querySelector('#settings-ai-key').value"), "");
    await app.clickXpath(button("Test Connection"));
    await app.waitFor(async () => (await app.exists(".settings-result--success")) &&
      (await app.text(".settings-result--success")) === "Connection OK — Hello again.", { what: "the second test's outcome" });
    assert.equal(ai.requests[1].headers.authorization, "Bearer kd-gateway-key");

    // A bad address is refused with the back end's text; the saved provider stays in use (the
    // next question reaches the server).
    await retype(app, "#settings-ai-url", "http://example.com/v1");
    await app.clickXpath(button("Save AI Config"));
    await app.waitFor(() => app.exists(".settings-result--error"), { what: "the refusal" });
    assert.equal(await app.text(".settings-result--error"), "Base URL must use https for non-local hosts.");
    await app.click('.settings-dialog button[aria-label="Close"]');
    await openTool(app, "AI");
    await app.waitFor(async () => (await app.exec(`return document.querySelector(arguments[0])?.textContent`,
      `${PANEL} .ai-model-badge`)) === MODEL, { what: "the panel with the saved model" });
  });

  await t.test("an answer streams in and renders as Markdown", async () => {
    await ask(app, "how do I list files?");
    // Seen while it streams: part of the text in the streaming bubble.
    const partial = await app.waitFor(async () => {
      const text = await app.exec(`return document.querySelector(arguments[0])?.textContent ?? ""`, `${PANEL} .ai-bubble--streaming`);
      return text !== "" && text;
    }, { what: "the streaming bubble", intervalMs: 20 });
    assert.ok(!partial.includes("That is all."), partial);
    await waitIdle(app, "the end of the answer");
    await ai.waitRequests(3);
    assert.equal(lastUserMessage(ai.requests[2]), "how do I list files?");
    assert.equal(ai.requests[2].headers.authorization, "Bearer kd-gateway-key");
    const shown = await app.exec(`
      const b = [...document.querySelectorAll(arguments[0])].at(-1);
      return {
        strong: [...b.querySelectorAll("strong")].map((e) => e.textContent),
        head: [...b.querySelectorAll("table th")].map((e) => e.textContent),
        cells: [...b.querySelectorAll("table tbody tr")].map((r) => [...r.cells].map((c) => c.textContent)),
        lang: b.querySelector(".ai-codeblock-lang")?.textContent,
        code: b.querySelector(".ai-codeblock code, .ai-codeblock pre")?.textContent,
        last: b.querySelector("p:last-of-type")?.textContent,
      };`, `${PANEL} .ai-bubble--assistant`);
    assert.deepEqual(shown, {
      strong: ["bold move"],
      head: ["Flag", "Meaning"],
      cells: [["-l", "long form"], ["-a", "hidden too"]],
      lang: "BASH",
      code: "ls -la /tmp",
      last: "That is all.",
    });
    await app.screenshot("ai-panel-markdown-answer");

    // A one-line block goes to the prompt as typed text, not run.
    await app.click(`${PANEL} .ai-bubble--assistant button[aria-label="Paste to terminal"]`);
    await app.waitFor(async () => /\$ ls -la \/tmp\s*$/.test(await terminalText(app)), { what: "the pasted command at the prompt" });
    await app.type(".xterm-helper-textarea", `${KEY.CTRL}u\uE000`, { clear: false });
  });

  await t.test("Stop ends the answer mid-stream and keeps what came", async () => {
    await ask(app, "count slowly");
    await app.waitFor(async () => (await app.exec(`return document.querySelector(arguments[0])?.textContent ?? ""`,
      `${PANEL} .ai-bubble--streaming`)).includes("word3"), { what: "a few streamed words" });
    await app.click(`${PANEL} button[aria-label="Stop generating"]`);
    await waitIdle(app, "the stopped answer");
    const stopped = (await bubbles(app, "assistant")).at(-1);
    assert.match(stopped, /word3.*\(generation stopped\)$/s);
    assert.ok(!stopped.includes("word299"), "the stream ended early");
    await sleep(500);
    assert.equal((await bubbles(app, "assistant")).at(-1), stopped, "nothing arrives after Stop");
    await app.screenshot("ai-panel-stopped");
  });

  await t.test("an error answer shows its friendly text", async () => {
    await ask(app, "fail please");
    await app.waitFor(async () => (await bubbles(app, "error")).length === 1, { what: "the error bubble" });
    assert.deepEqual(await bubbles(app, "error"), ["The AI server returned an internal error. Please try again."]);
    await waitIdle(app, "the panel to be ready again");
  });

  await t.test("Explain with AI sends the terminal selection redacted", async () => {
    await app.type(".xterm-helper-textarea", `printf 'db_password=%s\\n' hunter2x${KEY.ENTER}`, { clear: false });
    await app.waitFor(async () => (await terminalText(app)).split("\n").includes("db_password=hunter2x"),
      { what: "the printed line" });
    // A point on the printed line, in the page's coordinates.
    const [x, y] = await app.exec(`
      const row = [...document.querySelectorAll(".xterm-rows > div")].find((r) => r.textContent.trim() === "db_password=hunter2x");
      const box = row.getBoundingClientRect();
      return [Math.round(box.left + 30), Math.round(box.top + box.height / 2)];`);
    // A real mouse (the window sits at the screen's corner): a triple click selects the line,
    // the right button opens the selection menu.
    const mouse = spawnSync("xdotool", ["mousemove", String(x), String(y), "click", "--repeat", "3", "--delay", "80", "1",
      "sleep", "0.3", "click", "3"], { timeout: 10000 });
    assert.equal(mouse.status, 0, String(mouse.stderr));
    await app.clickXpath('//*[@role="menu"]//button[normalize-space()="Explain with AI"]');
    await ai.waitRequests(6);
    const request = ai.requests[5];
    assert.ok(!request.body.includes("hunter2x"), "the secret never leaves");
    const message = lastUserMessage(request);
    assert.ok(message.startsWith("[Terminal Context]\ndb_password=[REDACTED]"), message);
    assert.ok(message.includes("(see the terminal context above)"), message);
    await waitIdle(app, "the explanation");
    assert.equal((await bubbles(app, "assistant")).at(-1), "That line sets a password.");
    assert.ok((await bubbles(app, "system")).at(-1).startsWith("Explaining selected terminal text"));
    await app.screenshot("ai-panel-explain");
  });
});

test("the master password changed in settings unlocks the next start; a wrong current one changes nothing", { timeout: 120000 }, async (t) => {
  const home = makeHome(t);
  const NEW = "new-Master-2";
  const first = await launchApp(null, { home });
  try {
    await firstRun(first, MASTER);
    await openSettings(first, "General");
    const change = async (current) => {
      await first.clickXpath(button("Change password", '//*[contains(@class,"settings-dialog")]'));
      await first.type("#settings-current-password", current);
      await first.type("#settings-new-password", NEW);
      await first.type("#settings-confirm-password", NEW);
      await first.click('.settings-dialog .settings-btn-primary');
      return first.waitFor(async () => {
        const [outcome] = await first.exec(`return [...document.querySelectorAll(".settings-result")].map((e) => e.className + "|" + e.textContent)`);
        return outcome;
      }, { what: "the change's outcome" });
    };
    assert.match(await change("wrong-Pass-9"), /^settings-result settings-result--error\|.+/);
    await first.screenshot("settings-password-wrong-current");
    await first.clickXpath(button("Cancel", '//*[contains(@class,"settings-dialog")]'));
    await sleep(BACK_OFF_MS);
    assert.equal(await change(MASTER),
      "settings-result settings-result--success|Master password updated. Saved credentials were re-encrypted.");
  } finally {
    await first.close();
  }

  const second = await launchApp(t, { home });
  await second.waitFor(() => second.exists(".master-submit"), { what: "the unlock screen" });
  for (const [password, opens] of [[MASTER, false], [NEW, true]]) {
    await retype(second, 'input[placeholder="Enter password"]', password);
    await second.click(".master-submit");
    if (opens) {
      await second.waitFor(() => second.exists(".sidebar"), { what: "the main layout" });
    } else {
      await second.waitFor(() => second.exists(".master-error"), { what: "the refusal" });
      assert.equal(await second.text(".master-error"), "Wrong password. Try again.");
      await sleep(BACK_OFF_MS);
      await second.waitFor(async () => (await second.text(".master-submit")) === "Unlock", { what: "the form to be ready" });
    }
  }
});

test("the AI key typed survives a look at General; a provider that needs a key is not saved without one", { timeout: 120000 }, async (t) => {
  const app = await launchApp(t);
  await firstRun(app, MASTER);
  const KEY_FIELD = "#settings-ai-key";
  const MISSING = '//*[@id="settings-ai-key-missing"]';
  const outcome = () => app.exec(`return document.querySelector(".settings-result")?.textContent ?? null`);
  const stored = async () => (await app.invoke("ai_key_stored", { provider: "openai" })).value;

  await openSettings(app, "AI Assistant");
  await retype(app, "#settings-ai-model", "gpt-4.1");
  await app.type(KEY_FIELD, "sk-typed-1", { clear: false });
  const showTab = (name) => app.clickXpath(`//*[contains(@class,"settings-dialog")]//button[@role="tab" and normalize-space()=${JSON.stringify(name)}]`);
  await showTab("General");
  await app.waitFor(async () => !(await app.exists(KEY_FIELD)), { what: "the General tab" });
  await showTab("AI Assistant");
  assert.deepEqual(await app.exec(`return ["#settings-ai-model", arguments[0]].map((f) => document.querySelector(f).value)`, KEY_FIELD),
    ["gpt-4.1", "sk-typed-1"]);

  // Emptied with the keyboard: nothing typed, nothing stored, so the save says so and stores nothing.
  await app.exec("const f = document.querySelector(arguments[0]); f.focus(); f.select();", KEY_FIELD);
  await app.keys([BACKSPACE]);
  await app.clickXpath(button("Save AI Config"));
  await app.waitFor(() => app.byXpath(MISSING), { what: "the missing key said beside the field" });
  assert.equal(await app.text("#settings-ai-key-missing"), "OpenAI needs an API key, and none is stored: enter one.");
  assert.equal(await outcome(), null);
  assert.equal(await stored(), false);
  await app.screenshot("settings-ai-key-missing");

  await app.type(KEY_FIELD, "sk-typed-2", { clear: false });
  assert.equal(await app.byXpath(MISSING), null);
  await app.clickXpath(button("Save AI Config"));
  await app.waitFor(async () => (await outcome()) === "AI configuration saved.", { what: "the save" });
  assert.equal(await stored(), true);
  // The field empty again, the stored key kept: saved as before.
  assert.equal(await app.exec("return document.querySelector(arguments[0]).value", KEY_FIELD), "");
  await retype(app, "#settings-ai-model", "gpt-4.1-mini");
  await app.clickXpath(button("Save AI Config"));
  await app.waitFor(() => app.exec("return localStorage.getItem('keldarion-settings')?.includes('gpt-4.1-mini') ?? false"),
    { what: "the second save" });
  assert.equal(await app.byXpath(MISSING), null);
  assert.equal(await outcome(), "AI configuration saved.");
});

test("CSV and export files dropped into the import wizard; duplicates are not imported twice", { timeout: 150000 }, async (t) => {
  const app = await launchApp(t);
  await firstRun(app, MASTER);
  const header = "name,host,port,username,auth_type,key_path";
  const write = (name, lines) => {
    const file = path.join(app.home, name);
    writeFileSync(file, [header, ...lines, ""].join("\n"));
    return file;
  };
  const first = write("first.csv", ["web-1,10.0.0.1,22,deploy,password,", "db-1,10.0.0.2,2222,postgres,password,"]);
  const second = write("second.csv", ["web-1,10.0.0.1,22,deploy,password,", "db-1,10.0.0.2,2222,postgres,password,",
    "cache-1,10.0.0.3,22,redis,password,"]);
  const sidebar = () => app.exec(`return [...document.querySelectorAll(".tree-row--session .tree-row__name")].map((r) => r.textContent).sort()`);
  const title = () => app.text("#import-dialog-title");
  const openWizard = async () => {
    await app.click('.sidebar__footer button[aria-label="Import Sessions"]');
    await app.waitFor(async () => (await title()) === "Import Sessions", { what: "the wizard" });
  };
  const finish = async (label) => {
    await app.clickXpath(button(label, '//*[contains(@class,"import-dialog")]'));
    await app.waitFor(async () => (await title()) === "Import Complete", { what: "the result step" });
    await app.clickXpath(button("Done"));
    await app.waitFor(async () => !(await app.exists(".import-dialog")), { what: "the wizard to close" });
  };

  await t.test("a CSV file: review, import, sessions in the sidebar", async (st) => {
    await openWizard();
    await app.clickXpath('//button[.//span[normalize-space()="CSV File"]]');
    await dropFile(st, first);
    await app.waitFor(async () => (await title()) === "Review Import", { what: "the review step" });
    await app.screenshot("import-review-csv");
    await finish("Import 2 sessions");
    await app.waitFor(async () => (await sidebar()).length === 2, { what: "two sessions in the sidebar" });
    assert.deepEqual(await sidebar(), ["db-1", "web-1"]);
  });

  await t.test("the same rows again are marked and left out", async (st) => {
    await openWizard();
    await dropFile(st, second);
    await app.waitFor(async () => (await title()) === "Review Import", { what: "the review step" });
    const rows = await app.exec(`return [...document.querySelectorAll(".import-table tbody tr:not(.import-group-row)")]
      .map((r) => [r.querySelector("input[type=checkbox]").checked, !!r.querySelector(".import-badge--duplicate")])`);
    assert.deepEqual(rows, [[false, true], [false, true], [true, false]]);
    await app.screenshot("import-review-duplicates");
    await finish("Import 1 session");
    await app.waitFor(async () => (await sidebar()).length === 3, { what: "three sessions" });
    await sleep(300);
    assert.equal((await sidebar()).length, 3);
  });

  await t.test("an export file: a wrong password leaves the store, the right one adds only what is missing", async (st) => {
    // A stored password, so the file has a credential to test the export password on.
    const cache = (await app.invoke("get_all_data")).value.sessions.find((s) => s.name === "cache-1");
    assert.equal((await app.invoke("save_session_cmd", { session: cache, password: "redis-Pw" })).ok, true);
    const exported = await app.invoke("export_native_cmd", { exportPassword: "export-Pass-1" });
    assert.equal(exported.ok, true, exported.error);
    const file = path.join(app.home, "backup.keldarion");
    writeFileSync(file, exported.value);
    assert.equal((await app.invoke("delete_session_cmd", { id: cache.id })).ok, true);
    const stored = async () => (await app.invoke("get_all_data")).value.sessions.map((s) => s.name).sort();

    await openWizard();
    await dropFile(st, file);
    // A wrong password asks again for the same file, saying why.
    const promptError = '[aria-labelledby="password-prompt-title"] [role="alert"]';
    for (const [password, wrong] of [["not-it", true], ["export-Pass-1", false]]) {
      await app.type("#password-prompt-input", password);
      await app.clickXpath(button("Import", '//*[@aria-labelledby="password-prompt-title"]'));
      if (wrong) {
        await app.waitFor(() => app.exists(promptError), { what: "the prompt's error" });
        assert.equal(await app.exec(`return document.querySelector(arguments[0]).textContent`, promptError),
          "Wrong password for this export file.");
        assert.deepEqual(await stored(), ["db-1", "web-1"]);
        await app.screenshot("import-export-wrong-password");
      }
    }
    await app.waitFor(async () => (await title()) === "Import Complete", { what: "the result step" });
    // The session came back with its password: no first-connect prompt tip.
    assert.equal(await app.exec(`return document.querySelector(".import-result-step").textContent`),
      "Imported 1 sessionSkipped 2 sessions already in the vault (same host, port and user name)" +
        "Passwords carried over for 1 session");
    await app.clickXpath(button("Done"));
    await app.waitFor(async () => (await sidebar()).length === 3, { what: "the missing session back" });
    assert.deepEqual(await stored(), ["cache-1", "db-1", "web-1"]);
    const back = await app.invoke("get_password_cmd", { sessionId: cache.id });
    assert.deepEqual(back, { ok: true, value: "redis-Pw" });
  });
});
