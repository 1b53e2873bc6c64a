// The session tree with real keys in the window: the arrow keys, Home and End move and open as a
// tree does, Shift+F10 opens the row's menu with the keyboard in it, and Escape gives the keyboard
// back to the row. With 320 sessions: the tree is one Tab stop, the focused row keeps the keyboard
// when the wheel scrolls it away, and the search shows only the folders that hold a match, Down
// going to the first and Escape clearing it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { test } from "node:test";

import { chord, firstRun } from "./flows.mjs";
import { launchApp } from "./harness.mjs";

const K = { UP: "\uE013", DOWN: "\uE015", LEFT: "\uE012", RIGHT: "\uE014", HOME: "\uE011", END: "\uE010",
  SHIFT: "\uE008", F10: "\uE03A", ESCAPE: "\uE00C", TAB: "\uE004" };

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

test("with 320 sessions the tree is one Tab stop, keeps its row under the wheel, and the search shows only folders with a match", {
  timeout: 240000,
}, async (t) => {
  const app = await launchApp(t);
  await firstRun(app, "master-Pass-1");
  // 32 folders of 10 sessions, node-1 to node-320 in order.
  for (let f = 0; f < 32; f++) {
    const folder = { id: `f-${f}`, name: `Rack ${String(f + 1).padStart(2, "0")}`, parent_id: null, color: "#58a6ff", sort_order: f };
    assert.equal((await app.invoke("save_folder_cmd", { folder })).ok, true);
  }
  for (let n = 1; n <= 320; n++) {
    const session = { id: `s-${n}`, name: `node-${n}`, host: "10.0.0.1", port: 22, username: "root",
      auth_method: { type: "Password" }, folder_id: `f-${Math.floor((n - 1) / 10)}`, sort_order: n };
    assert.equal((await app.invoke("save_session_cmd", { session, password: null })).ok, true);
  }
  await app.exec("location.reload()");
  await app.waitForPage();
  await app.waitFor(async () => (await app.findAll(".tree-row--folder")).length >= 20, { what: "the tree" });
  const focused = () => app.exec("return document.activeElement?.getAttribute('data-row-key') ?? document.activeElement?.tagName");
  const SEARCH = ".sidebar__search input";

  // One Tab from the search reaches the tree, the next leaves it; Shift+Tab comes back to the same row.
  await app.click(SEARCH);
  await app.keys([K.TAB]);
  assert.equal(await focused(), "f:f-0");
  await app.keys([K.TAB]);
  assert.equal(await app.exec("return document.activeElement.closest('[role=tree]') === null"), true,
    `Tab stayed in the tree: ${await focused()}`);
  await chord(app, K.SHIFT, K.TAB);
  assert.equal(await focused(), "f:f-0");

  // The first and the last folder opened, the keyboard back on the first row; the wheel then
  // takes the view to the end, far from that row.
  await app.keys([K.RIGHT, K.END, K.RIGHT, K.HOME]);
  assert.equal(await focused(), "f:f-0");
  const tree = await app.exec(`
    const r = document.querySelector('.sidebar__tree').getBoundingClientRect();
    return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)];`);
  const wheel = spawnSync("xdotool", ["mousemove", String(tree[0]), String(tree[1]), "click", "--repeat", "30", "--delay", "20", "5"],
    { timeout: 10000 });
  assert.equal(wheel.status, 0, String(wheel.stderr));
  await app.waitFor(() => app.exec(`const t = document.querySelector('.sidebar__tree');
    return t.scrollTop + t.clientHeight >= t.scrollHeight - 2;`), { what: "the wheel to scroll the tree to its end" });
  await app.screenshot("tree-keys-wheeled");
  assert.equal(await focused(), "f:f-0");
  await app.keys([K.DOWN]);
  assert.equal(await focused(), "s:s-1");
  assert.equal(await app.exec(`const t = document.querySelector('.sidebar__tree').getBoundingClientRect();
    const r = document.activeElement.getBoundingClientRect();
    return r.top >= t.top && r.bottom <= t.bottom;`), true, "the row the keys moved to is in view");

  // A search shows only the folders that hold a match; Down goes to the first result, Escape clears.
  await app.click(SEARCH);
  await app.type(SEARCH, "node-31", { clear: false });
  await app.waitFor(async () => (await app.findAll(".tree-row--session")).length === 11, { what: "the 11 matches" });
  assert.deepEqual(await app.exec("return [...document.querySelectorAll('.tree-row--folder')].map((r) => r.dataset.rowKey)"),
    ["f:f-3", "f:f-30", "f:f-31"]);
  await app.keys([K.DOWN]);
  assert.equal(await focused(), "s:s-31");
  await app.keys([K.DOWN, K.DOWN]);
  assert.equal(await focused(), "s:s-310");
  await app.click(SEARCH);
  await app.keys([K.ESCAPE]);
  await app.waitFor(async () => (await app.exec(`return document.querySelector(arguments[0]).value`, SEARCH)) === "",
    { what: "Escape to clear the search" });
  await app.waitFor(async () => (await app.findAll(".tree-row--folder")).length >= 20, { what: "the whole tree again" });
  assert.equal(await focused(), "INPUT");
});
