// Terminal output in the real window against a real sshd on loopback: every byte arrives in
// order and before the close, on the byte stream and on the event path alike; tabs stay
// separate; a reload or a closed tab leaves no stream open; Ctrl-C under a flood gets the
// prompt back.
import assert from "node:assert/strict";
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { KEY, launchApp } from "./harness.mjs";
import { sshdUnavailable, startSshd } from "./sshd.mjs";

const ENTER = KEY.ENTER;
const SESSION_ID = "11111111-2222-4333-8444-555555555555";

// Keeps every byte of each tab's output as the page receives it, from either path, and the
// length received when the tab's close event came.
const CAPTURE = `
  if (!window.__kdCap) {
    const cap = (window.__kdCap = {});
    const tab = (id) => (cap[id] ??= { parts: [], bytes: 0, atClose: null, streams: 0 });
    const add = (id, bytes) => { const t = tab(id); t.parts.push(bytes); t.bytes += bytes.length; };
    const k = window.__keldarion;
    const previous = k.receive;
    k.receive = function (raw) {
      const m = typeof raw === "string" ? JSON.parse(raw) : raw;
      if (m && m.kind === "event" && typeof m.name === "string") {
        if (m.name.startsWith("ssh-data-")) {
          add(m.name.slice(9), Uint8Array.from(atob(String(m.payload)), (c) => c.charCodeAt(0)));
        } else if (m.name.startsWith("ssh-close-")) {
          tab(m.name.slice(10)).atClose = tab(m.name.slice(10)).bytes;
        }
      }
      return previous.apply(this, arguments);
    };
    // The byte stream: the page extension calls this with a tab's bytes.
    const output = k.output;
    k.output = function (id, bytes) {
      tab(id).streams = 1;
      add(id, bytes.slice());
      return output.apply(this, arguments);
    };
  }
`;

const captured = (app, tabId) => app.exec(`
  const t = window.__kdCap[arguments[0]];
  if (!t) return null;
  const all = new Uint8Array(t.bytes);
  let at = 0;
  for (const p of t.parts) { all.set(p, at); at += p.length; }
  let text = "";
  for (let i = 0; i < all.length; i += 8192) text += String.fromCharCode(...all.subarray(i, i + 8192));
  return { text, atClose: t.atClose, streams: t.streams };
`, tabId);

const tabIds = (app) => app.exec(`return window.__kdCap ? Object.keys(window.__kdCap) : []`);
// The visible tab's screen and keyboard.
const VISIBLE = "[...document.querySelectorAll('.xterm')].find((x) => x.offsetParent !== null)";
const rows = (app) =>
  app.exec(`return [...${VISIBLE}.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('\\n')`);
const send = (app, tabId, text) =>
  app.invoke("ssh_write", { tabId, data: Buffer.from(text).toString("base64") }).then((r) => assert.equal(r.ok, true, r.error));
const typeLine = async (app, line) => {
  await app.exec(`${VISIBLE}.querySelector('.xterm-helper-textarea').focus()`);
  await app.wd("POST", "/actions", { actions: [{ type: "key", id: "kbd", actions:
    [...`${line}${ENTER}`].flatMap((c) => [{ type: "keyDown", value: c }, { type: "keyUp", value: c }]) }] });
};
const ctrlC = (app) => app.wd("POST", "/actions", {
  actions: [{ type: "key", id: "kbd", actions: [
    { type: "keyDown", value: KEY.CTRL }, { type: "keyDown", value: "c" },
    { type: "keyUp", value: "c" }, { type: "keyUp", value: KEY.CTRL }] }],
});

// 3 MB of printable lines, different per name; readable by the fixture's user.
function makeFile(dir, name, letter) {
  let text = "";
  for (let i = 0; text.length < 3_000_000; i++) text += `${letter}${i} ${letter.repeat(60 + (i % 37))}\n`;
  const file = path.join(dir, name);
  writeFileSync(file, text);
  chmodSync(file, 0o644);
  return { file, text };
}

// The bytes between the two markers, as the pty delivers the file.
function between(text, begin, end) {
  const a = text.indexOf(begin);
  const b = text.indexOf(end, a);
  assert.ok(a >= 0 && b > a, `markers ${begin} / ${end} in ${text.length} bytes`);
  return text.slice(a + begin.length, b);
}

async function openApp(t, sshd, env) {
  const app = await launchApp(t, { env: { KELDARION_TRACE_OUTPUT: "1", ...env } });
  await app.waitForPage();
  await app.type('input[placeholder="Enter password"]', "stream-Pass-1");
  await app.type('input[placeholder="Confirm password"]', "stream-Pass-1");
  await app.clickXpath(`//button[normalize-space()="Set Password"]`);
  await app.waitFor(() => app.exists(".sidebar"), { what: "the main layout" });
  const session = {
    id: SESSION_ID, name: "stream", host: sshd.host, port: sshd.port, username: sshd.user,
    auth_method: { type: "Password" }, folder_id: null, sort_order: 0,
  };
  const saved = await app.invoke("save_session_cmd", { session, password: sshd.password });
  assert.equal(saved.ok, true, saved.error);
  await reload(app);
  return app;
}

async function reload(app) {
  await app.exec("window.__kdOldPage = true; location.reload()");
  await app.waitFor(async () => !(await app.exec("return window.__kdOldPage === true")) && (await app.exists(".tree-row--session")),
    { what: "the reloaded page's session row", timeoutMs: 30000 });
  await app.exec(CAPTURE);
}

// Opens one more tab of the session and waits for its prompt; answers its tab id.
async function openTab(app, known = []) {
  await app.waitFor(() => app.exists(".tree-row--session"), { what: "the session row", timeoutMs: 30000 });
  await app.exec(`document.querySelector(".tree-row--session").dispatchEvent(new MouseEvent("dblclick", { bubbles: true }))`);
  if (!app.hostKeyAccepted) {
    await app.clickXpath(`//button[normalize-space()="Accept & Connect"]`);
    app.hostKeyAccepted = true;
  }
  const id = await app.waitFor(async () => (await tabIds(app)).find((x) => !known.includes(x)),
    { what: "the new tab's output", timeoutMs: 30000 });
  await app.waitFor(async () => /\$\s*$/.test((await captured(app, id)).text), { what: "the prompt", timeoutMs: 30000 });
  return id;
}

const traceOf = (app) => readFileSync(path.join(app.dir, "driver.log"), "utf8");
const openStreams = (app) => {
  const open = new Map();
  for (const m of traceOf(app).matchAll(/^output stream (opened|closed): (.+)$/gm)) {
    open.set(m[2], (open.get(m[2]) ?? 0) + (m[1] === "opened" ? 1 : -1));
  }
  return [...open].filter(([, n]) => n > 0).map(([id]) => id);
};

const skip = sshdUnavailable() || undefined;

for (const [mode, env] of [["the byte stream", {}], ["the event path", { KELDARION_OUTPUT_STREAM: "0" }]]) {
  test(`3 MB then exit: every byte arrives, in order, before the close (${mode})`, { skip, timeout: 240000 }, async (t) => {
    const sshd = await startSshd(t);
    const dir = mkdtempSync(path.join(os.tmpdir(), "kd-stream-"));
    chmodSync(dir, 0o755);
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const { file, text } = makeFile(dir, "a.txt", "a");
    const app = await openApp(t, sshd, env);
    const tab = await openTab(app);
    await typeLine(app, `printf 'KD-%s\\n' BEGIN; cat ${file}; printf 'KD-%s\\n' END; exit`);
    await app.waitFor(() => app.exists(".disconnect-bar"), { what: "the disconnect bar", timeoutMs: 120000 });
    const got = await captured(app, tab);
    assert.equal(got.streams, env.KELDARION_OUTPUT_STREAM === "0" ? 0 : 1);
    const body = between(got.text, "KD-BEGIN\r\n", "KD-END\r\n");
    assert.equal(body.length, text.replaceAll("\n", "\r\n").length);
    assert.ok(body === text.replaceAll("\n", "\r\n"), "the file's bytes, in order");
    // The close came after the last byte, and the screen shows the end.
    assert.ok(got.atClose !== null && got.atClose === got.text.length, `close at ${got.atClose} of ${got.text.length}`);
    await app.waitFor(async () => /KD-END/.test(await rows(app)), { what: "the end drawn", timeoutMs: 60000 });
  });
}

test("two tabs flooding at once stay separate and complete; Ctrl-C under yes; closing mid-flood frees the stream", { skip, timeout: 300000 }, async (t) => {
  const sshd = await startSshd(t);
  const dir = mkdtempSync(path.join(os.tmpdir(), "kd-stream-"));
  chmodSync(dir, 0o755);
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const a = makeFile(dir, "a.txt", "a");
  const b = makeFile(dir, "b.txt", "b");
  const app = await openApp(t, sshd, {});
  const first = await openTab(app);
  const second = await openTab(app, [first]);
  assert.deepEqual(openStreams(app).sort(), [first, second].sort());

  // The second tab is the visible one: start its flood, then the first one's through the back end.
  const marked = (f, n) => `printf 'KD-%s\\n' B${n}; cat ${f}; printf 'KD-%s\\n' E${n}`;
  await send(app, second, `${marked(b.file, 2)}\n`);
  await send(app, first, `${marked(a.file, 1)}\n`);
  for (const [tab, n, f] of [[first, 1, a], [second, 2, b]]) {
    await app.waitFor(async () => (await captured(app, tab)).text.includes(`KD-E${n}\r\n`), { what: `tab ${n}'s end`, timeoutMs: 120000 });
    const body = between((await captured(app, tab)).text, `KD-B${n}\r\n`, `KD-E${n}\r\n`);
    assert.ok(body === f.text.replaceAll("\n", "\r\n"), `tab ${n}: its own file, complete and in order`);
  }

  // Ctrl-C under a flood brings the prompt back.
  await typeLine(app, "yes");
  await app.waitFor(async () => /^y\s*$/m.test(await rows(app)), { what: "yes on screen" });
  await ctrlC(app);
  await app.waitFor(async () => /\^C\s*\n.*\$\s*$/m.test((await rows(app)).trimEnd()), { what: "the prompt after Ctrl-C", timeoutMs: 10000 });
  await typeLine(app, "echo kd-$((6*7))");
  await app.waitFor(async () => (await rows(app)).includes("kd-42"), { what: "the shell answering again" });

  // Closing the visible tab mid-flood ends its stream; the other one keeps its own.
  await typeLine(app, "yes");
  await app.waitFor(async () => /^y\s*$/m.test(await rows(app)), { what: "yes on screen" });
  await app.exec(`document.querySelectorAll(".tab-bar__close")[1].click()`);
  const confirm = `//*[@aria-labelledby="tab-close-confirm-title"]`;
  await app.clickXpath(`${confirm}//button[normalize-space()="Close" and not(@aria-label)]`);
  await app.waitFor(async () => openStreams(app).length === 1, { what: "the closed tab's stream to end" });
  assert.deepEqual(openStreams(app), [first]);
});

test("a reload mid-flood ends the old page's stream and connection; the restored tab works", { skip, timeout: 180000 }, async (t) => {
  const sshd = await startSshd(t);
  const app = await openApp(t, sshd, {});
  const before = await openTab(app);
  await typeLine(app, "yes");
  await app.waitFor(async () => (await captured(app, before)).text.length > 1_000_000, { what: "a flood" });
  await reload(app);
  // The old page's tab went with it: its connection ends instead of flooding the new page.
  await sshd.waitLog("Disconnected from user", 30000);
  // The reloaded page brings the tab back under a new id and connects it again.
  const after = await app.waitFor(async () => openStreams(app).length === 1 && openStreams(app)[0],
    { what: "the restored tab's stream", timeoutMs: 60000 });
  assert.notEqual(after, before, "the old page's stream ended");
  await app.waitFor(() => app.exists(".tab-bar__badge--connected"), { what: "the restored tab connected", timeoutMs: 60000 });
  await app.waitFor(async () => /\$\s*$/.test((await rows(app)).trimEnd()), { what: "the restored tab's prompt", timeoutMs: 30000 });
  await typeLine(app, "echo kd-$((6*7))");
  await app.waitFor(async () => (await rows(app)).includes("kd-42"), { what: "the restored tab answering" });
  assert.deepEqual(openStreams(app), [after]);
  assert.equal(await app.exec(`return document.querySelectorAll(".tab-bar__tab").length`), 1);
});
