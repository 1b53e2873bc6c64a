// The sidebar in the window's smallest size: a session's name has the room before its host, and
// each side panel's hide button looks unlike the arrow button of the handle beside it.
import assert from "node:assert/strict";
import { test } from "node:test";

import { doubleClick, firstRun } from "./flows.mjs";
import { freePort, launchApp } from "./harness.mjs";

test("in a 900 x 600 window the session names are whole while the host gives way; the hide buttons differ from the handles'", {
  timeout: 120000,
}, async (t) => {
  const app = await launchApp(t);
  await firstRun(app, "master-Pass-1");
  const folder = { id: "f-mon", name: "Monitoring", parent_id: null, color: "#58a6ff", sort_order: 0 };
  assert.equal((await app.invoke("save_folder_cmd", { folder })).ok, true);
  // Nothing listens on this port: the tab that opens the right panel fails to connect, which is all it needs.
  const closedPort = await freePort();
  const session = (id, name, host, port, folderId, order) => ({ id, name, host, port, username: "root",
    auth_method: { type: "Password" }, folder_id: folderId, sort_order: order });
  const sessions = [301, 302, 303].map((n, i) => session(`s-${n}`, `top-${n}`, "metrics-gateway.internal.example", 22, "f-mon", i));
  sessions.push(session("s-tab", "unreachable", "127.0.0.1", closedPort, null, 0));
  for (const s of sessions) assert.equal((await app.invoke("save_session_cmd", { session: s, password: null })).ok, true);
  await app.exec("location.reload()");
  await app.waitForPage();
  await app.click('[data-row-key="f:f-mon"]');
  await app.waitFor(() => app.exists('[data-row-key="s:s-303"]'), { what: "the folder's sessions" });
  await doubleClick(app, '[data-row-key="s:s-tab"]');
  await app.waitFor(() => app.exists(".right-panel"), { what: "the tab and its right panel" });

  await app.wd("POST", "/window/rect", { width: 900, height: 600 });
  await app.waitFor(() => app.exec("return innerWidth <= 900 && innerHeight <= 600"), { what: "the smaller window" });
  await app.waitFor(() => app.exec("return document.querySelector('.sidebar').getBoundingClientRect().width <= 181"),
    { what: "the sidebar at its narrowest" });
  await app.screenshot("sidebar-look-900x600");
  const rows = await app.exec(`
    return [...document.querySelectorAll('[data-row-key^="s:s-30"]')].map((row) => {
      // Fractions count: a name short of its width by a tenth of a pixel is cut all the same.
      const size = (el) => {
        const text = document.createRange();
        text.selectNodeContents(el);
        const pad = parseFloat(getComputedStyle(el).paddingLeft) + parseFloat(getComputedStyle(el).paddingRight);
        return { shown: el.getBoundingClientRect().width - pad, needs: text.getBoundingClientRect().width };
      };
      return { name: size(row.querySelector('.tree-row__name')), host: size(row.querySelector('.tree-row__host')) };
    });`);
  assert.equal(rows.length, 3);
  for (const { name, host } of rows) {
    assert.ok(name.shown >= name.needs, `the name is cut while the host has room: ${JSON.stringify({ name, host })}`);
    assert.ok(host.shown < host.needs, `the host is whole: ${JSON.stringify({ name, host })}`);
  }

  // Each panel's hide button beside the handle's arrow button that does the same.
  const looks = await app.exec(`
    const look = (el) => ({ text: el.textContent.trim(), drawn: el.querySelector('svg') !== null });
    return {
      sidebar: look(document.querySelector('.sidebar__footer .panel-minimize-btn')),
      leftHandle: look(document.querySelector('.resize-handle--left .resize-handle__button')),
      panel: look(document.querySelector('.right-panel__header .panel-minimize-btn')),
      rightHandle: look(document.querySelector('.resize-handle--right .resize-handle__button')),
    };`);
  assert.deepEqual(looks.leftHandle, { text: "«", drawn: false });
  assert.deepEqual(looks.rightHandle, { text: "»", drawn: false });
  assert.deepEqual(looks.sidebar, { text: "", drawn: true });
  assert.deepEqual(looks.panel, { text: "", drawn: true });
});
