// End-to-end harness: drives the real Keldarion window through WebKitWebDriver.
//
//   import { launchApp } from "./harness.mjs";
//   test("...", async (t) => {
//     const app = await launchApp(t);            // closed again when the test ends
//     await app.waitFor(() => app.exists("#root > *"));
//     await app.click("button.primary");
//     assert.equal(await app.text(".status"), "ready");
//   });
//
// Each launch gets its own temporary $HOME, its own D-Bus session bus with an unlocked,
// empty Secret Service keyring, and its own WebKitWebDriver. Run under Xvfb (tests/e2e/run.sh).
// The program binary comes from $KELDARION_BIN.

import { spawn, spawnSync } from "node:child_process";
import { chmodSync, createWriteStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

// WebDriver's element reference key and the key codes the tests type.
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
export const KEY = { ENTER: "\uE007", CTRL: "\uE009", TAB: "\uE004" };
export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const ARTIFACTS = path.join(ROOT, "artifacts");

export function appBinary() {
  const bin = process.env.KELDARION_BIN;
  if (!bin) throw new Error("KELDARION_BIN is not set (path of the built keldarion program)");
  return path.resolve(bin);
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The program behind a wrapper that writes its exit status into `home`: `binary` goes to
// launchApp, `ended()` gives the status once the program has ended ("" until then).
export function exitStatusWrapper(home) {
  const binary = path.join(home, "keldarion-wrapper.sh");
  const status = path.join(home, "exit-status");
  writeFileSync(binary, `#!/bin/sh\n'${appBinary()}' "$@"\necho $? > '${status}'\n`);
  chmodSync(binary, 0o755);
  return { binary, ended: () => (existsSync(status) ? readFileSync(status, "utf8").trim() : "") };
}

// Runs a program to its end and gives its output; throws when it fails.
export function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: "utf8", timeout: 30000, ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")} failed: ${r.stderr || r.stdout}`);
  return r.stdout;
}

// Polls `probe` until it returns a truthy value; fails after `timeoutMs` with `what`.
export async function waitFor(probe, { timeoutMs = 20000, intervalMs = 50, what = "condition" } = {}) {
  const end = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ""}`);
    }
    await sleep(intervalMs);
  }
}

function spawnLogged(cmd, args, opts, logFile) {
  const child = spawn(cmd, args, { ...opts, detached: true, stdio: ["pipe", "pipe", "pipe"] });
  if (logFile) {
    const log = createWriteStream(logFile, { flags: "a" });
    child.stderr.pipe(log);
    if (!opts.keepStdout) child.stdout.pipe(log);
  }
  return child;
}

function killGroup(child, signal = "SIGKILL") {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, signal);
  } catch {
    try {
      child.kill(signal);
    } catch {
      /* already gone */
    }
  }
}

// The first line a child prints on standard output (an address, "ready", ...).
export function lineFrom(child, what, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    let buf = "";
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), timeoutMs);
    child.stdout.on("data", (d) => {
      buf += d;
      const nl = buf.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(buf.slice(0, nl).trim());
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}`));
    });
  });
}

// A $HOME that outlives one launch; removed when the test ends.
export function makeHome(t) {
  const home = mkdtempSync(path.join(os.tmpdir(), "keldarion-home-"));
  if (t) t.after(() => rmSync(home, { recursive: true, force: true }));
  return home;
}

// A private session bus with an unlocked, empty-password login keyring on it.
export async function startSecretService(dir) {
  const env = {
    ...process.env,
    HOME: path.join(dir, "keyring-home"),
    XDG_DATA_HOME: path.join(dir, "keyring-home/.local/share"),
    XDG_RUNTIME_DIR: path.join(dir, "keyring-run"),
  };
  mkdirSync(env.XDG_DATA_HOME, { recursive: true });
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const log = path.join(dir, "services.log");
  const bus = spawnLogged("dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=1"],
    { env, keepStdout: true }, log);
  const address = await lineFrom(bus, "the private session bus");
  env.DBUS_SESSION_BUS_ADDRESS = address;
  const keyring = spawnLogged("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"],
    { env }, log);
  keyring.stdin.end("\n");
  await waitFor(() => {
    const r = spawnSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus",
      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
    { env, encoding: "utf8", timeout: 5000 });
    return r.status === 0 && r.stdout.includes("boolean true");
  }, { what: "the Secret Service on the private bus", timeoutMs: 15000 });
  return {
    address,
    stop() {
      killGroup(keyring);
      killGroup(bus);
    },
  };
}

class WebDriverError extends Error {
  constructor(method, url, status, value) {
    super(`${method} ${url}: ${status} ${value?.error ?? ""} ${value?.message ?? JSON.stringify(value)}`);
    this.error = value?.error;
  }
}

export class App {
  constructor({ driverUrl, sessionId, home, dir, cleanups }) {
    this.driverUrl = driverUrl;
    this.sessionId = sessionId;
    this.home = home;
    this.dir = dir;
    this.cleanups = cleanups;
  }

  async wd(method, suffix, body, { timeoutMs = 30000 } = {}) {
    const url = `${this.driverUrl}/session/${this.sessionId}${suffix}`;
    return wdRequest(method, url, body, timeoutMs);
  }

  // ----- page -------------------------------------------------------------------------------
  exec(script, ...args) {
    return this.wd("POST", "/execute/sync", { script, args });
  }

  // `script` gets the arguments and must call the last one (the callback) with its result.
  execAsync(script, ...args) {
    return this.wd("POST", "/execute/async", { script, args });
  }

  waitFor(probe, opts) {
    return waitFor(probe, opts);
  }

  // The first element matching an XPath, or null.
  async byXpath(xpath) {
    const found = await this.wd("POST", "/elements", { using: "xpath", value: xpath });
    return found.length ? found[0][ELEMENT] : null;
  }

  async clickXpath(xpath) {
    const id = await this.waitFor(() => this.byXpath(xpath), { what: xpath });
    await this.wd("POST", `/element/${id}/click`, {});
  }

  // Waits until the page's document has loaded from the app's own origin.
  async waitForPage() {
    await waitFor(() => this.exec("return document.readyState === 'complete' && location.origin"), {
      what: "the page to load",
    });
  }

  // Calls a back-end command straight through the bridge (bypassing the page's own code) and
  // returns {ok, value} or {ok: false, error}.
  invoke(cmd, args = {}) {
    return this.execAsync(`
      const [cmd, args, done] = arguments;
      const id = 2000000000 + Math.floor(Math.random() * 100000000);
      const target = window.__keldarion || (window.__keldarion = { receive() {} });
      const previous = target.receive;
      target.receive = function (msg) {
        if (msg && msg.kind === "reply" && msg.id === id) {
          target.receive = previous;
          done(msg.ok ? { ok: true, value: msg.value } : { ok: false, error: msg.error });
          return;
        }
        return previous.apply(this, arguments);
      };
      window.webkit.messageHandlers.keldarion.postMessage(JSON.stringify({ id, cmd, args }));
    `, cmd, args);
  }

  // ----- script dialogs (alert, confirm) -----------------------------------------------------
  alertText() {
    return this.wd("GET", "/alert/text");
  }

  acceptAlert() {
    return this.wd("POST", "/alert/accept", {});
  }

  dismissAlert() {
    return this.wd("POST", "/alert/dismiss", {});
  }

  // ----- elements ---------------------------------------------------------------------------
  async find(css) {
    const v = await this.wd("POST", "/element", { using: "css selector", value: css });
    return v[ELEMENT];
  }

  async findAll(css) {
    const v = await this.wd("POST", "/elements", { using: "css selector", value: css });
    return v.map((e) => e[ELEMENT]);
  }

  async exists(css) {
    return (await this.findAll(css)).length > 0;
  }

  async click(css) {
    const id = await waitFor(() => this.find(css), { what: `element ${css}` });
    await this.wd("POST", `/element/${id}/click`, {});
  }

  async type(css, text, { clear = true } = {}) {
    const id = await waitFor(() => this.find(css), { what: `element ${css}` });
    if (clear) await this.wd("POST", `/element/${id}/clear`, {});
    await this.wd("POST", `/element/${id}/value`, { text });
  }

  async text(css) {
    const id = await waitFor(() => this.find(css), { what: `element ${css}` });
    return this.wd("GET", `/element/${id}/text`);
  }

  // Keys through the W3C actions API (use "\uE008" for Shift, "\uE007" for Enter, ...).
  keys(sequence) {
    const actions = [];
    for (const k of sequence) actions.push({ type: "keyDown", value: k }, { type: "keyUp", value: k });
    return this.wd("POST", "/actions", { actions: [{ type: "key", id: "kbd", actions }] });
  }

  // A picture of the whole Xvfb screen (WebDriver's own screenshot does not work here).
  async screenshot(name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    await sleep(400);  // the window paints a little after the DOM changes
    const file = path.join(ARTIFACTS, `${name}.png`);
    spawnSync("import", ["-window", "root", file], { stdio: "ignore", timeout: 20000 });
    return file;
  }

  // ----- end --------------------------------------------------------------------------------
  async close() {
    try {
      await wdRequest("DELETE", `${this.driverUrl}/session/${this.sessionId}`, undefined, 5000);
    } catch {
      /* quit can fail while the program still ends */
    }
    await sleep(200);
    for (const stop of this.cleanups) stop();
    if (!process.env.KD_E2E_KEEP) rmSync(this.dir, { recursive: true, force: true });
  }
}

async function wdRequest(method, url, body, timeoutMs) {
  let res;
  try {
    res = await fetch(url, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (e) {
    // Say which request the window did not answer (a script's first line is enough to find it).
    const what = typeof body?.script === "string" ? `: ${body.script.trim().split("\n")[0].slice(0, 120)}` : "";
    throw new Error(`WebDriver ${method} ${new URL(url).pathname.replace(/^\/session\/[^/]+/, "")}${what}: ${e.message}`,
      { cause: e });
  }
  const json = await res.json().catch(() => ({}));
  if (!res.ok) throw new WebDriverError(method, url, res.status, json.value);
  return json.value;
}

// Starts the program in its automation mode under WebKitWebDriver. With a test context `t`,
// the app is closed when the test ends. `home` reuses a folder (from `makeHome`) across runs;
// otherwise each launch gets a fresh one. `binary` replaces the program (e.g. a wrapper script);
// `browserName` is the name that program gives its automation sessions.
export async function launchApp(t, {
  env: extraEnv = {}, args = [], home: givenHome, binary, browserName = "Keldarion",
} = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "keldarion-e2e-"));
  const home = givenHome ?? path.join(dir, "home");
  const run = path.join(dir, "run");
  mkdirSync(home, { recursive: true });
  mkdirSync(run, { recursive: true, mode: 0o700 });
  const children = [];
  let secrets;
  try {
    secrets = await startSecretService(dir);
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_DATA_HOME: path.join(home, ".local/share"),
      XDG_CACHE_HOME: path.join(home, ".cache"),
      XDG_RUNTIME_DIR: run,
      DBUS_SESSION_BUS_ADDRESS: secrets.address,
      NO_AT_BRIDGE: "1",
      // Xvfb has no DMA-BUF support; the program's other compositing path paints there.
      WEBKIT_DISABLE_DMABUF_RENDERER: "1",
      ...extraEnv,
    };
    const port = await freePort();
    const driver = spawnLogged("WebKitWebDriver", [`--port=${port}`], { env }, path.join(dir, "driver.log"));
    children.push(driver);
    const driverUrl = `http://127.0.0.1:${port}`;
    await waitFor(async () => (await wdRequest("GET", `${driverUrl}/status`, undefined, 1000)).ready, {
      what: "WebKitWebDriver",
    });
    const launchedAt = Date.now();  // the driver starts the program on this request
    const session = await wdRequest("POST", `${driverUrl}/session`, {
      capabilities: {
        alwaysMatch: {
          browserName,
          "webkitgtk:browserOptions": { binary: binary ?? appBinary(), args: ["--automation", ...args] },
        },
      },
    }, 60000);
    // The driver's process group holds the program and its web processes.
    const cleanups = [() => killGroup(driver), () => secrets.stop()];
    const app = new App({ driverUrl, sessionId: session.sessionId, home, dir, cleanups });
    app.capabilities = session.capabilities;
    app.launchedAt = launchedAt;
    app.driverPid = driver.pid;
    if (t) t.after(() => app.close());
    return app;
  } catch (e) {
    for (const c of children) killGroup(c);
    secrets?.stop();
    if (!process.env.KD_E2E_KEEP) rmSync(dir, { recursive: true, force: true });
    throw e;
  }
}
