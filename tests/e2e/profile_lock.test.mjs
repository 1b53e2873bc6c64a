// One running window per data folder: a second start on it brings the running window forward
// and leaves without touching the folder. Every refusal to start is said in a message dialog
// (read here as a screen reader hears it), and the program ends once the user dismisses it.
// Every end lets go of the folder, so a start on another machine of a shared home opens it.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { appBinary, exitStatusWrapper, launchApp, lineFrom, makeHome, run, waitFor } from "./harness.mjs";

const xdotool = (...args) => spawnSync("xdotool", args, { encoding: "utf8" });
const mapState = (id) =>
  /Map State: (\w+)/.exec(spawnSync("xwininfo", ["-id", id], { encoding: "utf8" }).stdout)?.[1];

// The program's top-level window: the one titled "Keldarion" that is shown.
function programWindow() {
  const found = xdotool("search", "--onlyvisible", "--name", "^Keldarion$").stdout.trim().split("\n");
  assert.equal(found.length, 1, `one Keldarion window (found ${JSON.stringify(found)})`);
  return found[0];
}

const A11Y_TEXTS = path.join(path.dirname(fileURLToPath(import.meta.url)), "a11y_texts.py");
const DRIVER = path.join(path.dirname(path.dirname(appBinary())), "keldarion-driver");

// A start of the program that is refused: its dialog's texts once it shows, and its end once the
// user answered the dialog with Return.
function refusedStart(env) {
  const child = spawn(appBinary(), [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve({ code, stderr })));
  let ended = false;
  exited.then(() => (ended = true));
  return {
    ended: () => ended,
    window: () => xdotool("search", "--onlyvisible", "--pid", String(child.pid)).stdout.trim() || null,
    texts: () => run("/usr/bin/python3", [A11Y_TEXTS, String(child.pid)]).trim().split("\n"),
    answer(win) {
      run("xdotool", ["windowfocus", "--sync", win]);
      run("xdotool", ["key", "Return"]);
      return exited;
    },
    kill: () => child.kill("SIGKILL"),
  };
}

// Waits for the dialog of a refused start, checks what it says and that the program waits for
// the user, then answers it.
async function dismissRefusal(start, expected) {
  const win = await waitFor(() => start.window(), { what: "the refusal's dialog" });
  await waitFor(() => start.texts().some((line) => expected.test(line)), {
    what: `the dialog saying ${expected}`,
  });
  assert.equal(start.ended(), false, "the program waits for the user");
  return start.answer(win);
}

test("a second start on the same data folder brings the running window forward and writes nothing", async (t) => {
  const home = makeHome(t);
  const app = await launchApp(t, { home });
  await app.waitForPage();
  assert.deepEqual(await app.invoke("setup_master_password", { password: "first window", hint: null }), {
    ok: true,
    value: null,
  });
  const master = readFileSync(path.join(home, ".keldarion/master.json"), "utf8");

  // Hidden from the screen, as a window behind others or minimised would be.
  const win = programWindow();
  xdotool("windowunmap", "--sync", win);
  assert.equal(mapState(win), "IsUnMapped");

  const second = refusedStart({ ...process.env, HOME: home });
  t.after(() => second.kill());
  await waitFor(() => mapState(win) === "IsViewable", { what: "the running window to come forward" });
  const { code, stderr } = await dismissRefusal(second, /^Keldarion is already running for this user$/);
  assert.equal(code, 1);
  assert.equal(stderr, "Keldarion is already running for this user\n");

  assert.equal(readFileSync(path.join(home, ".keldarion/master.json"), "utf8"), master);
  assert.deepEqual(await app.invoke("is_store_unlocked", {}), { ok: true, value: true });
});

test("a start refused for its data folder says why in a dialog, then exits", async (t) => {
  const cases = [
    {
      what: "the folder held by a running driver",
      needsDriver: true,
      hold: async (home, st) => {
        const driver = spawn(DRIVER, [], { env: { ...process.env, HOME: home }, stdio: ["pipe", "pipe", "inherit"] });
        st.after(() => driver.kill("SIGKILL"));
        driver.stdin.write('{"id":1,"cmd":"check_master_password_exists","args":{}}\n');
        // Its first answer means its store is open, and the folder locked.
        await lineFrom(driver, "the driver's first answer");
      },
      says: /^Keldarion is already running for this user$/,
    },
    {
      what: "a folder in place of the lock file",
      hold: async (home) => mkdirSync(path.join(home, ".keldarion/keldarion.lock"), { recursive: true }),
      says: /^Could not open the lock file .*keldarion\.lock: /,
    },
  ];
  for (const c of cases) {
    const skip = c.needsDriver && !existsSync(DRIVER) && "keldarion-driver is not built";
    await t.test(c.what, { skip }, async (st) => {
      const home = makeHome(st);
      await c.hold(home, st);
      const start = refusedStart({ ...process.env, HOME: home });
      st.after(() => start.kill());
      const { code, stderr } = await dismissRefusal(start, c.says);
      assert.equal(code, 1);
      assert.match(stderr.trim(), c.says);
    });
  }
});

// The driver's answer to one question on `home`, started on a machine named "vm-b" (a UTS
// namespace of its own), as on another machine that mounts the same home.
function askFromAnotherMachine(home) {
  const r = spawnSync("unshare", ["--uts", "sh", "-c", 'hostname vm-b && exec "$0"', DRIVER], {
    env: { ...process.env, HOME: home },
    input: '{"id":1,"cmd":"check_master_password_exists","args":{}}\n',
    encoding: "utf8",
    timeout: 60000,
  });
  return r.stdout;
}

const cannotAnotherMachine =
  (process.getuid?.() !== 0 && "a machine name of its own needs root") ||
  (!existsSync(DRIVER) && "keldarion-driver is not built");

test("closing the window, or the end of the user's session, lets go of the data folder", {
  skip: cannotAnotherMachine,
}, async (t) => {
  const ends = [
    { how: "closed", end: (app) => app.wd("DELETE", "/window").catch(() => {}) },
    {
      how: "SIGTERM",
      end: () => process.kill(Number(xdotool("getwindowpid", programWindow()).stdout.trim()), "SIGTERM"),
    },
  ];
  for (const { how, end } of ends) {
    await t.test(how, async (st) => {
      const home = makeHome(st);
      const pidFile = path.join(home, ".keldarion/keldarion.pid");
      const { binary, ended } = exitStatusWrapper(home);
      const app = await launchApp(st, { home, binary });
      await app.waitForPage();
      assert.deepEqual(await app.invoke("setup_master_password", { password: "first window", hint: null }), {
        ok: true,
        value: null,
      });
      assert.ok(existsSync(pidFile), "the running window's pid file");
      assert.match(askFromAnotherMachine(home), /"error":"Keldarion is already running for this user/);

      await end(app);
      await waitFor(() => ended() !== "", { what: "the program to end" });
      assert.equal(ended(), "0");
      assert.equal(existsSync(pidFile), false);
      assert.equal(askFromAnotherMachine(home), '{"id":1,"ok":true,"value":true}\n');
    });
  }
});

test("a start refused after it took the folder lets go of it", { skip: cannotAnotherMachine }, (t) => {
  // No display: the folder is taken before the window is tried. Without flock, as on an NFS
  // home, only the pid file holds it.
  const home = makeHome(t);
  const env = { ...process.env, HOME: home };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const inject = ["-f", "-qq", "-o", "/dev/null", "-e", "trace=flock", "-e", "inject=flock:error=ENOLCK"];
  const r = spawnSync("strace", [...inject, appBinary()], { env, encoding: "utf8", timeout: 60000 });
  assert.equal(r.status, 101);
  assert.equal(r.stderr, "error while running the Keldarion application: cannot open the display\n");
  assert.equal(existsSync(path.join(home, ".keldarion/keldarion.pid")), false);
  assert.equal(askFromAnotherMachine(home), '{"id":1,"ok":true,"value":false}\n');
});

// The program's process under a tracer: the tracer's one child.
const childOf = (pid) => readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim();

test("a window whose X display ends lets go of the data folder", async (t) => {
  // A display of its own, to end under the running window (as at the end of a desktop session).
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  t.after(() => xvfb.kill("SIGKILL"));
  const display = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    xvfb.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  await waitFor(() => spawnSync("xdpyinfo", ["-display", display]).status === 0, { what: "the display" });

  const home = makeHome(t);
  const pidFile = path.join(home, ".keldarion/keldarion.pid");
  const env = { ...process.env, HOME: home, DISPLAY: display };
  const app = spawn(appBinary(), [], { env, stdio: "ignore" });
  t.after(() => app.kill("SIGKILL"));
  const exited = new Promise((resolve) => app.on("exit", (code, signal) => resolve({ code, signal })));
  const shown = () =>
    spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Keldarion$"], { env, encoding: "utf8" }).stdout.trim();
  await waitFor(shown, { what: "the window on its own display" });
  assert.ok(existsSync(pidFile), "the running window's pid file");

  xvfb.kill("SIGKILL");
  await exited;
  assert.equal(existsSync(pidFile), false);
});

test("a signal in the first moments of a start lets go of the data folder", async (t) => {
  // The start held just after its pid file is made (the folder taken, nothing else yet), when
  // the signal comes.
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    await t.test(signal, async (st) => {
      const home = makeHome(st);
      const pidFile = path.join(home, ".keldarion/keldarion.pid");
      // Its main thread only: the pid file is made there, before any other thread's link.
      const held = ["-qq", "-o", "/dev/null", "-e", "trace=link", "-e", "inject=link:delay_exit=3000000:when=1"];
      const tracer = spawn("strace", [...held, appBinary()], { env: { ...process.env, HOME: home }, stdio: "ignore" });
      st.after(() => tracer.kill("SIGKILL"));
      const ended = new Promise((resolve) => tracer.on("exit", (code, sig) => resolve({ code, sig })));
      await waitFor(() => existsSync(pidFile), { what: "the start to take the folder" });
      const program = Number(childOf(tracer.pid));
      assert.ok(program > 0, "the program under the tracer");
      process.kill(program, signal);
      assert.deepEqual(await ended, { code: 0, sig: null });
      assert.equal(existsSync(pidFile), false);
    });
  }
});
