// Steps many window tests share: the first run, a password session to a fixture server, and
// opening a connected tab on it.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { ELEMENT, KEY, launchApp, lineFrom, run, waitFor } from "./harness.mjs";
import { SSH_USER } from "./sshd.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));

export const button = (label, within = "") => `${within}//button[normalize-space()=${JSON.stringify(label)}]`;

export const terminalText = (app) =>
  app.exec("return [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('\\n')");

const PRESS = [{ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }];

// One gesture of the mouse: the given moves and presses in order.
export function mouse(app, actions) {
  return app.wd("POST", "/actions", {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }],
  });
}

// A double click on the element of a CSS selector, or of an XPath (one starting with "/").
export async function doubleClick(app, css) {
  const id = await app.waitFor(() => (css.startsWith("/") ? app.byXpath(css) : app.find(css)), { what: css });
  await mouse(app, [{ type: "pointerMove", origin: { [ELEMENT]: id }, x: 0, y: 0 }, ...PRESS, ...PRESS]);
}

// Moves the pointer to a point of the viewport and clicks there.
export function clickAt(app, { x, y }) {
  return mouse(app, [{ type: "pointerMove", origin: "viewport", x, y, duration: 50 }, ...PRESS]);
}

// The rows of the terminal on screen, without their trailing blanks, and how many are `line`.
export const shownRows = (app) =>
  app.exec(`return [...document.querySelectorAll('.terminal-box:not([hidden]) .xterm-rows > div')]
    .map((r) => r.textContent.trimEnd())`);
export const rowsEqual = async (app, line) => (await shownRows(app)).filter((r) => r === line).length;

// A paste as the browser delivers one to the shown terminal (the clipboard itself is not ours to fill).
export const pasteInTerminal = (app, text) => app.exec(`
  const data = new DataTransfer();
  data.setData("text/plain", arguments[0]);
  document.querySelector('.terminal-box:not([hidden]) .xterm-helper-textarea')
    .dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));`, text);

// Page code that collects the window's file-drop events in `window.__drops`, and its file-drag
// events (files arriving over the window and leaving it) in `window.__drags`.
export const RECORD_DROPS = `
  window.__drops = [];
  window.__drags = [];
  const target = window.__keldarion;
  const previous = target.receive;
  target.receive = function (msg) {
    if (msg && msg.kind === "event" && msg.name === "keldarion://file-drop") window.__drops.push(msg.payload);
    if (msg && msg.kind === "event" && msg.name === "keldarion://file-drag") window.__drags.push(msg.payload);
    return previous.apply(this, arguments);
  };
`;

// WebKitWebDriver turns a real right-click's release into a left click: send the event itself.
export function contextMenuOn(app, css) {
  return app.exec(`
    const el = document.querySelector(arguments[0]);
    const r = el.getBoundingClientRect();
    el.dispatchEvent(new MouseEvent("contextmenu", {
      bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.bottom - 20 }));
  `, css);
}

// The first run's master password, then the empty layout.
// Types over the whole text of a field, as a user does after selecting it all (WebDriver's own
// clear sets the value behind React's back).
export async function retype(app, css, text) {
  await app.exec("const el = document.querySelector(arguments[0]); el.focus(); el.select();", css);
  await app.type(css, text, { clear: false });
}

export async function firstRun(app, password) {
  await app.waitForPage();
  await app.type('input[placeholder="Enter password"]', password);
  await app.type('input[placeholder="Confirm password"]', password);
  await app.clickXpath(button("Set Password"));
  await app.waitFor(() => app.exists(".sidebar"), { what: "the main layout" });
}

// A top-level session (named "fixture" unless `name`) that logs in to `sshd` with its stored password.
export async function addPasswordSession(app, sshd, name = "fixture") {
  await app.clickXpath(button("+ Add Server"));
  await app.type("#session-name", name);
  await app.type("#session-host", sshd.host);
  await app.type("#session-port", String(sshd.port));
  await app.type("#session-username", sshd.user);
  await app.type("#session-password", sshd.password);
  await app.clickXpath(button("Create"));
  await app.waitFor(async () => !(await app.exists("#session-name")), { what: "the session dialog to close" });
}

// Opens one more tab on the first session and waits for its shell; the host key is accepted
// when asked.
export async function openConnectedTab(app) {
  const before = (await app.findAll(".tab-bar__badge--connected")).length;
  const tabs = (await app.findAll(".tab-bar__tab")).length;
  await doubleClick(app, ".tree-row--session");
  await app.waitFor(async () => (await app.findAll(".tab-bar__tab")).length > tabs, { what: "the new tab" });
  await app.waitFor(async () => {
    const question = await app.byXpath(button("Accept & Connect"));
    if (question) await app.wd("POST", `/element/${question}/click`, {});
    return (await app.findAll(".tab-bar__badge--connected")).length > before;
  }, { what: "the connection", timeoutMs: 30000, intervalMs: 200 });
  await app.waitFor(async () => /\$\s*$/m.test(await terminalText(app)), { what: "the shell prompt" });
}

// Waits until the question on top takes keys as answers: a question that opens over typing
// takes none until the typing pauses.
export function answerable(app) {
  return app.waitFor(() => app.exists('[aria-modal="true"][data-answerable]'), { what: "the question to take answers" });
}

// A first run (master password "master-Pass-1") with a password session to `sshd`, connected in
// one tab; `launch` is passed to launchApp.
export async function connectedApp(t, sshd, launch = {}) {
  const app = await launchApp(t, launch);
  await firstRun(app, "master-Pass-1");
  await addPasswordSession(app, sshd);
  await openConnectedTab(app);
  return app;
}

// Shows one tool of the right panel (Files, AI, Commands, Cron, Processes) of the shown tab.
export async function openTool(app, label) {
  await app.clickXpath(`//*[contains(@class,"right-panel-slot") and not(@hidden)]` +
    `//button[@role="tab" and normalize-space()=${JSON.stringify(label)}]`);
}

// A folder in the test user's home holding `files` (path inside it → text), all the user's own;
// removed when the test ends.
export function userFolder(t, name, files) {
  const home = run("sh", ["-c", `getent passwd ${SSH_USER} | cut -d: -f6`]).trim();
  const dir = path.join(home, `${name}-${process.pid}`);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  for (const [file, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    writeFileSync(path.join(dir, file), text);
  }
  run("chown", ["-R", `${SSH_USER}:`, dir]);
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The content of one tool of the right panel ("files", "ai", "commands", "cron", "processes").
export const inPanel = (key) => `//*[@role="tabpanel" and starts-with(@id,"right-tabpanel-${key}-")]`;

// Waits for the row `row` (XPath) in the tool `panel` of the right panel; the panel polls every
// 5 seconds, so its refresh button is pressed meanwhile to ask at once.
export function waitForRow(app, panel, row, what) {
  return app.waitFor(async () => {
    if (await app.byXpath(row)) return true;
    const refresh = await app.byXpath(`${panel}//button[@title="Refresh now" and not(@disabled)]`);
    if (refresh) await app.wd("POST", `/element/${refresh}/click`, {});
    return false;
  }, { what, timeoutMs: 20000, intervalMs: 500 });
}

// The test user's crontab is shared with other tests and the back end's: their lock is held, and
// the crontab empty, from here to the end of the test.
export async function emptyCrontab(t) {
  const holder = spawn("flock", ["/tmp/keldarion-test-crontab.lock", "sh", "-c", "echo locked; exec cat >/dev/null"], {
    stdio: ["pipe", "pipe", "ignore"],
  });
  t.after(() => {
    spawnSync("crontab", ["-u", SSH_USER, "-r"]);
    holder.stdin.end();
  });
  await lineFrom(holder, "the crontab lock", 120000);
  spawnSync("crontab", ["-u", SSH_USER, "-r"]);
}

// The Files tab of the right panel, and the row of a path in its listing.
export const FILES_PANEL = `//*[@role="tabpanel" and starts-with(@id,"right-tabpanel-files-")]`;
export const fileRow = (p) => `${FILES_PANEL}//*[@data-path=${JSON.stringify(p)}]`;

// Shows the Files tab of the shown tab, connects its SFTP and waits for the first listing.
export async function connectFiles(app) {
  await openTool(app, "Files");
  await app.clickXpath(button("Connect SFTP", FILES_PANEL));
  await app.waitFor(() => app.exists('.sftp-panel[data-sftp-state="ready"] .sftp-entry'), {
    what: "the first listing", timeoutMs: 30000,
  });
}

// Presses the keys down in order and lets them go in reverse, as one chord.
export async function chord(app, ...keys) {
  const actions = [...keys.map((value) => ({ type: "keyDown", value })),
    ...[...keys].reverse().map((value) => ({ type: "keyUp", value }))];
  await app.wd("POST", "/actions", { actions: [{ type: "key", id: "kbd", actions }] });
  await app.wd("DELETE", "/actions");
}

// Opens a folder in the shown Files tab by typing its path into the path bar, and waits for
// its listing.
export async function goTo(app, dir) {
  await app.clickXpath(`${FILES_PANEL}//button[contains(@class,"sftp-path-bar")]`);
  await retype(app, ".sftp-path-input", dir + KEY.ENTER);
  await app.waitFor(async () => (await app.exec(
    "return document.querySelector('.right-panel-slot:not([hidden]) .sftp-path-bar')?.title.split('\\n')[0]")) === dir,
  { what: `the listing of ${dir}` });
  await app.waitFor(async () => !(await app.exists(".sftp-spinner")), { what: "the listing to finish" });
}

// Drags `file` (a path, or several paths as one drag) from a second window right of the app's
// (the screen has no window manager) and drops it at the screen point `at`, as a user drops files
// from the desktop. The source stays until the drag is over: killed sooner, it can take the data
// with it.
export async function dropFile(t, file, at = [600, 400]) {
  const files = Array.isArray(file) ? file : [file];
  const source = spawn("/usr/bin/python3", [path.join(HERE, "drag_source.py"), "1300", "100", ...files],
    { stdio: ["ignore", "pipe", "inherit"] });
  t.after(() => source.kill());
  if ((await lineFrom(source, "the drag source")) !== "ready") throw new Error("the drag source did not start");
  const ended = lineFrom(source, "the end of the drag");
  const [x, y] = at.map(String);
  const drag = spawnSync("xdotool", ["mousemove", "1400", "160", "mousedown", "1", "sleep", "0.3",
    "mousemove", "1380", "170", "sleep", "0.3", "mousemove", String(at[0] + 40), String(at[1] - 40), "sleep", "0.3",
    "mousemove", x, y, "sleep", "0.5", "mouseup", "1"], { timeout: 20000 });
  if (drag.status !== 0) throw new Error(`xdotool: ${drag.stderr}`);
  if ((await ended) !== "ended") throw new Error("the drag did not end");
  source.kill();
}

// The screen point of the shown Files list where the drop tests let go of their files.
export function filesDropPoint(app) {
  return app.exec(`
    const r = document.querySelector('.right-panel-slot:not([hidden]) .sftp-list-area').getBoundingClientRect();
    return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height * 0.7)];`);
}

// Drops `files` at the screen point `at` until the window has the drop (counted by the page code
// of RECORD_DROPS): a drag that a loaded X server loses never reaches the window, so it is made
// again, three times at most.
export async function dropOnWindow(app, t, files, at) {
  const before = await app.exec("return window.__drops.length");
  for (let attempt = 1; ; attempt++) {
    await dropFile(t, files, at);
    try {
      await app.waitFor(async () => (await app.exec("return window.__drops.length")) > before,
        { what: "the drop to reach the window", timeoutMs: 8000 });
      return;
    } catch (e) {
      if (attempt >= 3) throw e;
    }
  }
}

// ----- where the keyboard is -------------------------------------------------------------------

// Where the keyboard is: "body", "terminal", a region of the window, "dialog", or the element's tag.
export const where = (app) => app.exec(`
  const a = document.activeElement;
  if (!a || a === document.body) return "body";
  if (a.classList.contains("xterm-helper-textarea")) return "terminal";
  for (const [css, name] of [['[aria-modal="true"]', "dialog"], [".left-panel", "sidebar"], [".tab-strip", "tabs"],
    [".right-panel-box", "panel"]]) if (a.closest(css)) return name;
  return a.tagName;`);
export const focusedText = (app) => app.exec("return document.activeElement?.textContent.trim()");
// A key or click sent by X is handled by the page after xdotool returns: focus is waited for.
export const focusLandsOn = (app, text) =>
  app.waitFor(async () => (await focusedText(app)) === text, { what: `the keyboard on "${text}"`, timeoutMs: 10000 })
    .catch(async (e) => assert.fail(`${e.message}; it is on: ${await focusedText(app)}`));
export const keysReach = async (app, place) =>
  app.waitFor(async () => (await where(app)) === place, { what: `the keyboard in the ${place}`, timeoutMs: 10000 })
    .catch(async (e) => assert.fail(`${e.message}; it is in: ${await where(app)}`));

export const seeRows = (app, line, n) =>
  app.waitFor(async () => (await rowsEqual(app, line)) === n, { what: `${n} rows "${line}"`, timeoutMs: 10000 })
    .catch(async (e) => assert.fail(`${e.message}; the rows: ${JSON.stringify((await shownRows(app)).filter(Boolean))}`));

export const dialogShown = (app, title) => app.byXpath(`//*[@aria-modal="true"][.//h2[normalize-space()=${JSON.stringify(title)}]]`);
export const waitGone = (app, title) => app.waitFor(async () => !(await dialogShown(app, title)), { what: `"${title}" to close` });

// ----- real X keys, pointer and clipboard -------------------------------------------------------

// The shown X window whose title is exactly `title`, or null (the screen has no window manager:
// windows are found by their titles).
export function windowNamed(title) {
  const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", `^${title.replace(/[?.]/g, "\\$&")}$`],
    { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim().split("\n")[0] : null;
}

// The app's shown X window.
export function appWindow(title = "Keldarion") {
  const win = windowNamed(title);
  if (win === null) throw new Error(`no shown window "${title}"`);
  return win;
}

// Real keys from the X server to the X window `win`: xdotool key names ("Return", "shift+F6").
export function xkeysTo(win, ...names) {
  run("xdotool", ["windowfocus", "--sync", win]);
  run("xdotool", ["key", "--clearmodifiers", "--delay", "60", ...names]);
}

// Characters typed one by one by the X server into the X window `win` ("\n" is Return).
export function xtypeTo(win, text) {
  run("xdotool", ["windowfocus", "--sync", win]);
  run("xdotool", ["type", "--delay", "40", text]);
}

// The same, to the app's window.
export const xkeys = (...names) => xkeysTo(appWindow(), ...names);
export const xtype = (text) => xtypeTo(appWindow(), text);

// The screen point [x, y] of the middle of the first element matching `css`, or of the point
// `at` inside it.
export function screenPoint(app, css, at = null) {
  return app.exec(`
    const r = document.querySelector(arguments[0]).getBoundingClientRect();
    const at = arguments[1];
    return [Math.round(window.screenX + r.left + (at ? at[0] : r.width / 2)),
      Math.round(window.screenY + r.top + (at ? at[1] : r.height / 2))];`, css, at);
}

// A real click of the pointer on the middle of an element (CSS selector), or at `at` inside it;
// `repeat` presses in quick succession make a double click.
export async function xclick(app, css, at = null, { repeat = 1 } = {}) {
  await app.waitFor(() => app.exists(css), { what: css });
  const [x, y] = await screenPoint(app, css, at);
  const times = repeat > 1 ? ["--repeat", String(repeat), "--delay", "5"] : [];
  run("xdotool", ["mousemove", "--sync", String(x), String(y), "click", ...times, "1"]);
}

// Puts `text` on the X clipboard: xclip serves it, in the foreground, until another program takes
// the clipboard or the test ends.
export async function setClipboard(t, text) {
  const xclip = spawn("xclip", ["-quiet", "-selection", "clipboard", "-i"], { stdio: ["pipe", "ignore", "ignore"] });
  xclip.stdin.end(text);
  t.after(() => xclip.kill());
  await waitForClipboard(text);
}

async function waitForClipboard(text) {
  for (let i = 0; i < 100; i++) {
    const r = spawnSync("xclip", ["-selection", "clipboard", "-o"], { encoding: "utf8", timeout: 5000 });
    if (r.status === 0 && r.stdout === text) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("the clipboard did not take the text");
}

// Answers the platform's file dialog (a GTK file chooser in the app's process) as a user
// would: focus it, type the full path into its location or name field, press Enter.
export async function answerFileDialog(title, file) {
  // Windows come and go while the dialog opens: search again until it is there.
  const win = await waitFor(() => windowNamed(title), { what: `the "${title}" dialog`, intervalMs: 200 });
  run("xdotool", ["windowfocus", "--sync", win]);
  // The open dialog shows its location field on Ctrl+L; the save dialog's name field has focus.
  const field = title.startsWith("Save") ? "ctrl+a" : "ctrl+l";
  // "type" takes every word after it as text: each step is a call of its own.
  run("xdotool", ["sleep", "0.3", "key", "--clearmodifiers", field, "sleep", "0.2"]);
  run("xdotool", ["type", "--delay", "15", file]);
  run("xdotool", ["sleep", "0.3", "key", "Return"]);
  await waitFor(() => windowNamed(title) === null, { what: `the "${title}" dialog to close` });
}

// What a window manager sends on the title bar's × or Alt+F4: WM_DELETE_WINDOW.
const DELETE_WINDOW = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
x.XFlush.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
win = int(sys.argv[1])
e = Event()
e.xclient.type = 33
e.xclient.window = win
e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
e.xclient.format = 32
e.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, win, 0, 0, ctypes.byref(e))
x.XFlush(d)
`;
export const closeWindow = (win) => run("python3", ["-c", DELETE_WINDOW, win]);
