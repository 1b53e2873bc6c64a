// The AI panel over a longer session in the real window: a saved assistant answers after a
// restart, the list follows a streaming answer until the user's own wheel takes it away, and an
// answer cut off or failed mid-stream keeps what arrived.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { test } from "node:test";

import { fillCustomProvider, saveProvider, startAiServer, streamed } from "./ai_server.mjs";
import { addPasswordSession, firstRun, openConnectedTab, openTool, retype } from "./flows.mjs";
import { launchApp, makeHome } from "./harness.mjs";
import { sshdUnavailable, startSshd } from "./sshd.mjs";

const MASTER = "master-Pass-1";
const MODEL = "loopback-model";
const KEY_TEXT = "kd-restart-key";
const PANEL = '.right-panel-slot:not([hidden]) [id^="right-tabpanel-ai-"]';
const INPUT = `${PANEL} textarea[aria-label="AI chat message input"]`;
const LIST = `${PANEL} .ai-messages`;

const piece = (content) => JSON.stringify({ choices: [{ delta: { content } }] });
const longAnswer = (tag, lines) => Array.from({ length: lines }, (_, i) => `${tag} line ${i} of a long answer.\n\n`);

async function ask(app, text) {
  await app.type(INPUT, text, { clear: false });
  await app.click(`${PANEL} button[aria-label="Send message"]`);
}

const idle = (app, what) =>
  app.waitFor(async () => !(await app.exists(
    `${PANEL} .ai-bubble--streaming, ${PANEL} .ai-thinking, ${PANEL} .ai-stop-btn, ${PANEL} .ai-markdown-pending`)),
    { what, timeoutMs: 30000 });

const texts = (app, kind) =>
  app.exec(`return [...document.querySelectorAll(arguments[0])].map((b) => b.firstChild.textContent)`, `${PANEL} .ai-bubble--${kind}`);

// How far the list's end is below what it shows.
const belowView = (app) =>
  app.exec(`const l = document.querySelector(arguments[0]); return Math.round(l.scrollHeight - l.scrollTop - l.clientHeight);`, LIST);

test("the AI panel across a restart, following its answers, keeping cut answers", { skip: sshdUnavailable() || undefined, timeout: 240000 }, async (t) => {
  const ai = await startAiServer(t, [
    streamed(["Before ", "the restart."]),
    streamed(["After ", "the restart."]),
    streamed(longAnswer("follow", 120), 15),
    streamed(longAnswer("away", 160), 25),
    // Closed with neither "[DONE]" nor a finish reason: cut off.
    { sse: [piece("Half of "), piece("an answer")], gap_ms: 0 },
    { sse: [piece("Partial "), JSON.stringify({ error: { message: "model overloaded" } })], gap_ms: 0 },
  ]);
  const sshd = await startSshd(t);
  const home = makeHome(t);

  const first = await launchApp(null, { home });
  try {
    await firstRun(first, MASTER);
    await addPasswordSession(first, sshd);
    await openConnectedTab(first);
    await fillCustomProvider(first, ai.url, MODEL);
    await first.type("#settings-ai-key", KEY_TEXT, { clear: false });
    await saveProvider(first);
    await openTool(first, "AI");
    await ask(first, "before");
    await idle(first, "the first answer");
    assert.equal((await texts(first, "assistant")).at(-1), "Before the restart.");
  } finally {
    await first.close();
  }

  const app = await launchApp(t, { home });
  await app.waitFor(() => app.exists(".master-submit"), { what: "the unlock screen" });
  await retype(app, 'input[placeholder="Enter password"]', MASTER);
  await app.click(".master-submit");
  await app.waitFor(() => app.exists(".sidebar"), { what: "the main layout" });
  if ((await app.findAll(".tab-bar__tab")).length === 0) await openConnectedTab(app);
  await app.waitFor(async () => (await app.findAll(".tab-bar__badge--connected")).length > 0,
    { what: "the restored tab's connection", timeoutMs: 30000 });

  await t.test("a saved assistant answers after a restart, its key read from the vault", async () => {
    await openTool(app, "AI");
    await ask(app, "after");
    await idle(app, "the answer after the restart");
    assert.deepEqual(await texts(app, "error"), []);
    assert.equal((await texts(app, "assistant")).at(-1), "After the restart.");
    await ai.waitRequests(2);
    assert.equal(ai.requests.at(-1).headers.authorization, `Bearer ${KEY_TEXT}`);
  });

  await t.test("the list follows a streaming answer to its end", async () => {
    await ask(app, "a long one");
    await app.waitFor(async () => (await app.exec(`const l = document.querySelector(arguments[0]); return l.scrollHeight > 3 * l.clientHeight;`, LIST)),
      { what: "an answer taller than the list", timeoutMs: 30000 });
    await idle(app, "the long answer");
    await app.waitFor(async () => (await belowView(app)) < 40, { what: "the list at the answer's end", timeoutMs: 5000 });
    await app.screenshot("ai-panel-followed-answer");
  });

  await t.test("the user's own wheel takes the list away from the end, and it stays there", async () => {
    await ask(app, "another long one");
    await app.waitFor(async () => (await app.exec(`return document.querySelector(arguments[0])?.textContent ?? ""`,
      `${PANEL} .ai-bubble--streaming`)).includes("away line 20 "), { what: "part of the answer", timeoutMs: 30000 });
    const [x, y] = await app.exec(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`, LIST);
    const wheel = spawnSync("xdotool", ["mousemove", String(x), String(y), "click", "--repeat", "6", "--delay", "30", "4"], { timeout: 10000 });
    assert.equal(wheel.status, 0, String(wheel.stderr));
    await idle(app, "the second long answer");
    await sleep(500);
    // Neither carried back to the end while the rest streamed in, nor thrown to the top.
    const [below, top] = await app.exec(`const l = document.querySelector(arguments[0]);
      return [Math.round(l.scrollHeight - l.scrollTop - l.clientHeight), l.scrollTop];`, LIST);
    assert.ok(below > 400 && top > 400, `below the view ${below}, above it ${top}`);
  });

  await t.test("an answer cut off or failed mid-stream keeps what arrived, marked, with the cause", async () => {
    await ask(app, "cut");
    await idle(app, "the cut answer");
    await ask(app, "overloaded");
    await idle(app, "the failed answer");
    assert.deepEqual((await texts(app, "assistant")).slice(-2).map((s) => s.replace(/\s+/g, " ")), [
      "Half of an answer (answer cut off)",
      "Partial (answer cut off)",
    ]);
    assert.deepEqual(await texts(app, "error"), [
      "The answer was cut off: the AI server closed the connection before it was complete.",
      "The AI provider reported an error: model overloaded",
    ]);
    await app.screenshot("ai-panel-cut-answers");
  });
});
