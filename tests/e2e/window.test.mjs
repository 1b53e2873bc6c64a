import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { dropFile, RECORD_DROPS } from "./flows.mjs";
import { appBinary, exitStatusWrapper, launchApp, makeHome, waitFor } from "./harness.mjs";

test("the window opens the embedded page and a command round trip reaches it", async (t) => {
  const app = await launchApp(t);
  assert.equal(app.capabilities.browserName, "Keldarion");
  await app.waitForPage();
  const page = await app.exec("return [location.href, innerWidth, innerHeight]");
  assert.deepEqual(page, ["keldarion://localhost/index.html", 1200, 800]);
  assert.deepEqual(await app.invoke("no_such_command", {}), {
    ok: false,
    error: "Command no_such_command not found",
  });
  const exists = await app.invoke("check_master_password_exists", {});
  if (exists.ok || exists.error !== "Command check_master_password_exists not found") {
    assert.deepEqual(exists, { ok: true, value: false });
  }
  await app.screenshot("window-start");
});

test("the policy refuses inline scripts and network fetches, and allows inline styles", async (t) => {
  const app = await launchApp(t);
  await app.waitForPage();
  const outcome = await app.execAsync(`
    const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true";
    document.body.appendChild(s);
    const styled = document.createElement("div");
    styled.setAttribute("style", "width: 37px");
    document.body.appendChild(styled);
    fetch("http://127.0.0.1:9/").then(() => "fetched", () => "refused").then((fetchResult) => {
      setTimeout(() => done({
        inlineRan: window.__inlineRan === true,
        inlineStyleWidth: styled.getBoundingClientRect().width,
        fetchResult,
        violations,
      }), 50);
    });
  `);
  assert.equal(outcome.inlineRan, false);
  assert.equal(outcome.inlineStyleWidth, 37);
  assert.equal(outcome.fetchResult, "refused");
  assert.ok(outcome.violations.some((d) => d.startsWith("script-src")), JSON.stringify(outcome.violations));
  assert.ok(outcome.violations.some((d) => d.startsWith("connect-src")), JSON.stringify(outcome.violations));
});

// A default handler of our own for web, mail and phone links (and plain files) that only
// writes down what it was asked to open.
function installLinkRecorder(home) {
  const log = path.join(home, "opened.txt");
  const recorder = path.join(home, "record-link.sh");
  // Its environment first, so it is complete once the link is written down.
  writeFileSync(recorder, `#!/bin/sh\nenv > '${home}/link-env.txt'\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(recorder, 0o755);
  const apps = path.join(home, ".local/share/applications");
  mkdirSync(apps, { recursive: true });
  const types = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
    "x-scheme-handler/tel", "text/plain", "application/octet-stream", "inode/directory"];
  writeFileSync(path.join(apps, "kd-link-recorder.desktop"), [
    "[Desktop Entry]", "Type=Application", "Name=Link recorder", `Exec=${recorder} %u`,
    `MimeType=${types.join(";")};`, "NoDisplay=true", ""].join("\n"));
  mkdirSync(path.join(home, ".config"), { recursive: true });
  writeFileSync(path.join(home, ".config/mimeapps.list"),
    ["[Default Applications]", ...types.map((m) => `${m}=kd-link-recorder.desktop`), ""].join("\n"));
  return () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean).sort() : []);
}

// The environment the recorder was last started with.
const handlerEnv = (home) => new Map(readFileSync(path.join(home, "link-env.txt"), "utf8").split("\n")
  .filter((line) => line.includes("=")).map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]));

test("only web, mail and phone links leave the app, through the default handler", async (t) => {
  const home = makeHome(t);
  const opened = installLinkRecorder(home);
  const app = await launchApp(t, { home });
  await app.waitForPage();
  await app.exec(`
    for (const [id, href] of arguments[0]) {
      const a = document.createElement("a");
      a.id = id; a.href = href; a.target = "_blank"; a.textContent = id;
      a.style = "position:fixed;left:10px;z-index:2147483647;background:#fff;top:" + (20 + 30 * document.querySelectorAll("a[id^=kd]").length) + "px";
      document.body.appendChild(a);
    }
  `, [["kd-web", "https://example.com/clicked"], ["kd-file", "file:///etc/passwd"], ["kd-self", "keldarion://localhost/x"]]);
  await app.click("#kd-web");
  await app.click("#kd-file");
  await app.click("#kd-self");
  await app.exec(`window.open("mailto:admin@example.com", "_blank"); window.open("file:///etc/hostname", "_blank");`);
  assert.deepEqual(await app.invoke("plugin:shell.open", { url: "tel:+441234567" }), { ok: true, value: null });
  assert.deepEqual(await app.invoke("plugin:shell.open", { url: "file:///etc/passwd" }), {
    ok: false,
    error: "URL scheme not allowed",
  });
  const expected = ["https://example.com/clicked", "mailto:admin@example.com", "tel:+441234567"];
  await waitFor(() => opened().length >= expected.length, { what: "the links to be opened" });
  assert.deepEqual(opened(), expected);
  assert.equal(await app.exec("return location.href"), "keldarion://localhost/index.html");
  // The user's own value of a variable the window would otherwise set for itself goes on.
  assert.equal(handlerEnv(home).get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
});

test("a link's handler gets the user's environment, not what the window set for itself", async (t) => {
  const home = makeHome(t);
  const opened = installLinkRecorder(home);
  // Without a GPU render node (as here) the window sets WEBKIT_DISABLE_DMABUF_RENDERER for itself.
  const env = { KD_USER_MARK: "kept", WEBKIT_DISABLE_DMABUF_RENDERER: undefined };
  const app = await launchApp(t, { home, env });
  await app.waitForPage();
  assert.deepEqual(await app.invoke("plugin:shell.open", { url: "https://example.com/env" }), { ok: true, value: null });
  await waitFor(() => opened().length === 1, { what: "the link to be opened" });
  const seen = handlerEnv(home);
  assert.equal(seen.get("KD_USER_MARK"), "kept");
  assert.equal(seen.get("WEBKIT_DISABLE_DMABUF_RENDERER"), undefined);
});

test("files the user did not pick are out of reach; alert and confirm show dialogs", async (t) => {
  const app = await launchApp(t);
  await app.waitForPage();
  const secret = path.join(app.home, "not-picked.txt");
  writeFileSync(secret, "private");
  assert.deepEqual(await app.invoke("plugin:fs.readText", { path: secret }), {
    ok: false,
    error: "path not permitted",
  });
  assert.deepEqual(await app.invoke("plugin:fs.writeText", { path: secret, contents: "x" }), {
    ok: false,
    error: "path not permitted",
  });
  assert.equal(readFileSync(secret, "utf8"), "private");

  await app.exec("setTimeout(() => { window.__answer = confirm('Delete the session?'); }, 0)");
  assert.equal(await waitFor(() => app.alertText(), { what: "the confirm dialog" }), "Delete the session?");
  await app.dismissAlert();
  assert.equal(await app.exec("return window.__answer"), false);
});

test("a file dropped on the window reaches the page and becomes readable", async (t) => {
  const app = await launchApp(t);
  await app.waitForPage();
  const file = path.join(app.home, "dropped file.txt");
  writeFileSync(file, "dropped text");
  await app.exec(RECORD_DROPS);
  await dropFile(t, file);
  const drops = await waitFor(() => app.exec("return window.__drops.length ? window.__drops : null"),
    { what: "the file-drop event" });
  // Where it was let go comes with it, in the page's own pixels.
  assert.deepEqual(drops.map(({ paths, folders }) => ({ paths, folders })), [{ paths: [file], folders: [] }]);
  assert.ok(Number.isInteger(drops[0].x) && Number.isInteger(drops[0].y), JSON.stringify(drops[0]));
  // The arrival of the files was told before the drop, and their leaving with it.
  assert.deepEqual(await app.exec("return window.__drags"), [{ over: true }, { over: false }]);
  assert.deepEqual(await app.invoke("plugin:fs.readText", { path: file }), { ok: true, value: "dropped text" });
  assert.equal(await app.exec("return location.href"), "keldarion://localhost/index.html");

  // The write is staged beside the file under a fresh random name: a file of the user's named
  // like the target plus ".tmp" is left alone, and the target keeps its mode.
  const staged = path.join(app.home, "dropped file.tmp");
  writeFileSync(staged, "mine");
  const modeBefore = statSync(file).mode & 0o777;
  assert.deepEqual(await app.invoke("plugin:fs.writeText", { path: file, contents: "new text" }), { ok: true, value: null });
  assert.equal(readFileSync(file, "utf8"), "new text");
  assert.equal(statSync(file).mode & 0o777, modeBefore);
  assert.equal(readFileSync(staged, "utf8"), "mine");
  rmSync(staged);
  const missing = await app.invoke("plugin:fs.writeText", { path: file });
  assert.equal(missing.ok, false);
  assert.match(missing.error, /^invalid args `contents` for command `plugin:fs.writeText`: /);
});

test("local storage of the page survives a restart", async (t) => {
  const home = makeHome(t);
  const first = await launchApp(null, { home });
  try {
    await first.waitForPage();
    await first.exec("localStorage.setItem('keldarion-e2e', 'kept')");
  } finally {
    await first.close();
  }
  const second = await launchApp(t, { home });
  await second.waitForPage();
  assert.equal(await second.exec("return localStorage.getItem('keldarion-e2e')"), "kept");
});

test("closing the window ends the program with exit code 0", async (t) => {
  const home = makeHome(t);
  const { binary, ended } = exitStatusWrapper(home);
  const app = await launchApp(t, { home, binary });
  await app.waitForPage();
  await app.wd("DELETE", "/window").catch(() => {});
  await waitFor(() => ended() !== "", { what: "the program to end" });
  assert.equal(ended(), "0");
});

test("without a display the program stops with exit code 101 and one line on standard error", () => {
  const home = mkdtempSync(path.join(os.tmpdir(), "keldarion-nodisplay-"));
  try {
    const env = { ...process.env, HOME: home };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const r = spawnSync(appBinary(), [], { env, encoding: "utf8", timeout: 60000 });
    assert.equal(r.status, 101);
    assert.equal(r.stdout, "");
    assert.equal(r.stderr, "error while running the Keldarion application: cannot open the display\n");
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
