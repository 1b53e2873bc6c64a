// The session tree with real keys in the window: the arrow keys, Home and End move and open as a
// tree does, Shift+F10 opens the row's menu with the keyboard in it, and Escape gives the keyboard
// back to the row.
import assert from "node:assert/strict";
import { test } from "node:test";

import { chord, firstRun } from "./flows.mjs";
import { launchApp } from "./harness.mjs";

const K = { UP: "\uE013", DOWN: "\uE015", LEFT: "\uE012", RIGHT: "\uE014", HOME: "\uE011", END: "\uE010",
  SHIFT: "\uE008", F10: "\uE03A", ESCAPE: "\uE00C" };

test("the session tree answers the arrow keys, and Shift+F10's menu takes and gives back the keyboard", async (t) => {
  const app = await launchApp(t);
  await firstRun(app, "master-Pass-1");
  const folder = { id: "f-ops", name: "Ops", parent_id: null, color: "#58a6ff", sort_order: 0 };
  assert.equal((await app.invoke("save_folder_cmd", { folder })).ok, true);
  const session = (id, name, folderId, order) => ({ id, name, host: `${name}.example`, port: 22, username: "root",
    auth_method: { type: "Password" }, folder_id: folderId, sort_order: order });
  for (const s of [session("s-web", "web", "f-ops", 0), session("s-alpha", "alpha", null, 0),
    session("s-beta", "beta", null, 1)]) {
    assert.equal((await app.invoke("save_session_cmd", { session: s, password: null })).ok, true);
  }
  // The page reads the store at unlock; the back end stays unlocked across the reload.
  await app.exec("location.reload()");
  await app.waitForPage();
  await app.waitFor(async () => (await app.findAll(".tree-row")).length === 3, { what: "the tree" });

  const focused = () => app.exec("return document.activeElement?.getAttribute('data-row-key') ?? document.activeElement?.textContent");
  await app.exec("document.querySelector('[data-row-key=\"f:f-ops\"]').focus()");
  await app.keys([K.RIGHT]);
  await app.waitFor(() => app.exists('[data-row-key="s:s-web"]'), { what: "the folder to open" });
  await app.keys([K.RIGHT]);
  assert.equal(await focused(), "s:s-web");
  await app.keys([K.LEFT]);
  assert.equal(await focused(), "f:f-ops");
  await app.keys([K.LEFT]);
  await app.waitFor(async () => !(await app.exists('[data-row-key="s:s-web"]')), { what: "the folder to close" });
  await app.keys([K.DOWN]);
  assert.equal(await focused(), "s:s-alpha");
  await app.keys([K.END]);
  assert.equal(await focused(), "s:s-beta");
  await app.keys([K.UP]);
  assert.equal(await focused(), "s:s-alpha");
  await app.keys([K.HOME]);
  assert.equal(await focused(), "f:f-ops");

  await app.keys([K.END]);
  await chord(app, K.SHIFT, K.F10);
  await app.waitFor(() => app.exists(".context-menu"), { what: "the row's menu" });
  assert.equal(await focused(), "Connect");
  await app.keys([K.DOWN]);
  assert.equal(await focused(), "Edit");
  await app.screenshot("tree-keys-menu");
  await app.keys([K.ESCAPE]);
  await app.waitFor(async () => !(await app.exists(".context-menu")), { what: "the menu to close" });
  assert.equal(await focused(), "s:s-beta");
  // The keyboard stayed in the page: no tab was opened by the keys.
  assert.equal((await app.findAll(".tab-bar__tab")).length, 0);
});
