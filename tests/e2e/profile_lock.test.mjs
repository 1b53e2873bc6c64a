// One running window per data folder: a second start on it brings the running window forward
// and leaves without touching the folder. Every refusal to start is said in a message dialog
// (read here as a screen reader hears it), and the program ends once the user dismisses it.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { appBinary, launchApp, lineFrom, makeHome, run, waitFor } from "./harness.mjs";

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
