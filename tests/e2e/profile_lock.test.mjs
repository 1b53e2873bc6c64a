// One running window per data folder: a second start on it brings the running window forward
// and leaves without touching the folder.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { appBinary, launchApp, makeHome, waitFor } from "./harness.mjs";

const xdotool = (...args) => spawnSync("xdotool", args, { encoding: "utf8" });
const mapState = (id) =>
  /Map State: (\w+)/.exec(spawnSync("xwininfo", ["-id", id], { encoding: "utf8" }).stdout)?.[1];

// The program's top-level window: the one titled "Keldarion" that is shown.
function programWindow() {
  const found = xdotool("search", "--onlyvisible", "--name", "^Keldarion$").stdout.trim().split("\n");
  assert.equal(found.length, 1, `one Keldarion window (found ${JSON.stringify(found)})`);
  return found[0];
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

  const second = spawnSync(appBinary(), [], { env: { ...process.env, HOME: home }, encoding: "utf8", timeout: 60000 });
  assert.equal(second.status, 1);
  assert.equal(second.stderr, "Keldarion is already running for this user\n");
  await waitFor(() => mapState(win) === "IsViewable", { what: "the running window to come forward" });

  assert.equal(readFileSync(path.join(home, ".keldarion/master.json"), "utf8"), master);
  assert.deepEqual(await app.invoke("is_store_unlocked", {}), { ok: true, value: true });
});
