// The terminal context the AI panel sends, in the real window: a command longer than the
// terminal is wide reaches the loopback provider as the one line it was typed as, so the
// password that the screen wrapped onto two rows is redacted whole; and rows of every group of
// secrets by where they stand (tests/fixtures/redaction/placed_secrets.jsonl), printed in the
// tab, reach it redacted.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { fillCustomProvider, lastUserMessage, saveProvider, startAiServer, streamed } from "./ai_server.mjs";
import { addPasswordSession, firstRun, openConnectedTab, openTool, terminalText } from "./flows.mjs";
import { KEY, launchApp } from "./harness.mjs";
import { sshdUnavailable, startSshd } from "./sshd.mjs";

const PANEL = '.right-panel-slot:not([hidden]) [id^="right-tabpanel-ai-"]';
const SECRET = "Tr0ub4dor3xyz";

// Keeps every terminal the page creates, so the test can read its width and cursor.
const RECORD_TERMINALS = `
  window.__terms = {};
  window.__kdTerminalCreated = (tabId, term) => { window.__terms[tabId] = term; };
`;
const shownTerminal = `Object.values(window.__terms).find((t) => t.element && t.element.offsetParent !== null)`;

// A window with a connected terminal tab and the AI panel beside it, talking to a provider on
// loopback.
async function connectedAiTab(t) {
  const ai = await startAiServer(t, [streamed(["ok"])]);
  const sshd = await startSshd(t);
  const app = await launchApp(t);
  await firstRun(app, "master-Pass-1");
  await app.exec(RECORD_TERMINALS);
  await addPasswordSession(app, sshd);
  await fillCustomProvider(app, ai.url, "loopback-model");
  await saveProvider(app);
  await openConnectedTab(app);
  // The panel beside the terminal leaves it narrower; the size is read once it is shown.
  await openTool(app, "AI");
  await app.waitFor(() => app.exists(`${PANEL} textarea[aria-label="AI chat message input"]`), { what: "the AI panel" });
  return { app, ai };
}

async function sendWithContext(app, ai, question) {
  await app.click(`${PANEL} button[aria-label="Toggle terminal context inclusion"]`);
  await app.type(`${PANEL} textarea[aria-label="AI chat message input"]`, question, { clear: false });
  await app.click(`${PANEL} button[aria-label="Send message"]`);
  await ai.waitRequests(1);
  return ai.requests[0];
}

test("a wrapped command reaches the AI provider as one line", { skip: sshdUnavailable() || undefined, timeout: 180000 }, async (t) => {
  const { app, ai } = await connectedAiTab(t);

  const { cols, x } = await app.exec(`const t = ${shownTerminal}; return { cols: t.cols, x: t.buffer.active.cursorX };`);
  // Padding puts the wrap four characters into the password, and makes the line three rows.
  const head = `: psql "postgres://billing:`;
  const pad = "p".repeat(((((cols - 4 - x - head.length - 1) % cols) + cols) % cols) + cols);
  const command = `: ${pad} psql "postgres://billing:${SECRET}@db.internal:5432/billing" -c 'select 1'`;
  await app.type(".xterm-helper-textarea", `${command}${KEY.ENTER}`, { clear: false });
  await app.waitFor(async () => {
    const shown = (await terminalText(app)).split("\n").filter((l) => l.trim() !== "");
    const end = shown.findIndex((l) => l.trimEnd().endsWith("'select 1'"));
    return end >= 0 && end < shown.length - 1 && /\$\s*$/.test(shown.at(-1));
  }, { what: "the prompt after the command" });
  // The screen holds the command as rows, the password cut between two of them.
  const rows = (await terminalText(app)).split("\n");
  assert.ok(rows.some((r) => r.trimEnd().endsWith(SECRET.slice(0, 4))), rows.join("\n"));
  assert.ok(rows.some((r) => r.startsWith(`${SECRET.slice(4)}@db.internal`)), rows.join("\n"));

  const request = await sendWithContext(app, ai, "what does this do?");
  assert.ok(!request.body.includes(SECRET.slice(0, 4)) && !request.body.includes(SECRET.slice(4)), request.body);
  const lines = lastUserMessage(request).split("\n");
  const expected = `: ${pad} psql "postgres://[REDACTED]@db.internal:5432/billing" -c 'select 1'`;
  assert.ok(lines.some((l) => l.endsWith(expected)), lines.join("\n"));
});

// Two rows of each group (and public rows), printed by the shell in the tab: the text the tab
// sends holds each row as the table says. Rows of wide characters are left to the unit test,
// since the screen's columns are not the text's bytes.
const PLACED = readFileSync(new URL("../fixtures/redaction/placed_secrets.jsonl", import.meta.url), "utf8")
  .split("\n")
  .filter((l) => l.trim() !== "")
  .map((l) => JSON.parse(l));

function rowsOfEachGroup(perGroup) {
  const taken = new Map();
  return PLACED.filter((row) => {
    if (/[^\u0000-\u024f\u0400-\u04ff]/.test(row.text) || row.text.includes("\t")) return false;
    const n = taken.get(row.group) ?? 0;
    if (n >= perGroup) return false;
    taken.set(row.group, n + 1);
    return true;
  });
}

test("secrets of every group reach the AI provider redacted from a terminal tab", { skip: sshdUnavailable() || undefined, timeout: 300000 }, async (t) => {
  const { app, ai } = await connectedAiTab(t);
  const rows = rowsOfEachGroup(2);
  assert.ok(new Set(rows.map((r) => r.group)).size >= 8, rows.map((r) => r.group).join());
  const text = `${rows.map((r) => r.text.replace(/\n$/, "")).join("\n")}\n`;
  const b64 = Buffer.from(text, "utf8").toString("base64");
  await app.type(".xterm-helper-textarea", `echo ${b64} | base64 -d; echo END-OF-ROWS${KEY.ENTER}`, { clear: false });
  await app.waitFor(async () => (await terminalText(app)).split("\n").some((l) => l.startsWith("END-OF-ROWS")), { what: "the rows printed" });

  const request = await sendWithContext(app, ai, "what happened here?");
  const sent = lastUserMessage(request);
  for (const row of rows) {
    for (const gone of row.gone) assert.ok(!sent.includes(gone), `${row.group}: ${gone} in\n${sent}`);
    for (const kept of row.kept) assert.ok(sent.includes(kept), `${row.group}: ${kept} missing from\n${sent}`);
    if (row.gone.length === 0) assert.ok(sent.includes(row.text.split("\n")[0]), `${row.group}: ${row.text} changed in\n${sent}`);
  }
});
