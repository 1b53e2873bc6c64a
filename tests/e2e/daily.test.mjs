// Many tabs in the real window: an upright mouse wheel over the tab strip scrolls it sideways,
// the side where tabs lie hidden is marked with how many, and the active tab stays in view.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { test } from "node:test";

import { button, doubleClick, firstRun } from "./flows.mjs";
import { ELEMENT, freePort, launchApp } from "./harness.mjs";

const stripState = (app) => app.exec(`
  const bar = document.querySelector('.tab-bar');
  const box = bar.getBoundingClientRect();
  const tab = document.querySelector('.tab-bar__tab--active').getBoundingClientRect();
  const mark = (side) => document.querySelector('.tab-strip__more--' + side)?.textContent.trim() ?? null;
  return { scrollLeft: bar.scrollLeft, overflow: bar.scrollWidth > bar.clientWidth,
           activeInView: tab.left >= box.left - 0.5 && tab.right <= box.right + 0.5,
           left: mark('left'), right: mark('right') };
`);

function wheel(app, element, deltaY) {
  return app.wd("POST", "/actions", {
    actions: [{
      type: "wheel",
      id: "wheel",
      actions: [{ type: "scroll", origin: { [ELEMENT]: element }, x: 0, y: 0, deltaX: 0, deltaY, duration: 100 }],
    }],
  });
}

test("the tab strip scrolls by the wheel, marks hidden tabs and keeps the active one in view", {
  timeout: 240000,
}, async (t) => {
  const app = await launchApp(t);
  await firstRun(app, "master-Pass-1");

  // Nothing listens on this port: the tabs fail to connect, which is all they need here.
  const closedPort = await freePort();
  await app.clickXpath(button("+ Add Server"));
  await app.type("#session-name", "unreachable");
  await app.type("#session-host", "127.0.0.1");
  await app.type("#session-port", String(closedPort));
  await app.type("#session-username", "nobody");
  await app.type("#session-password", "pw");
  await app.clickXpath(button("Create"));
  await app.waitFor(async () => !(await app.exists("#session-name")), { what: "the session dialog to close" });

  for (let i = 0; i < 12; i++) {
    const before = (await app.findAll(".tab-bar__tab")).length;
    // Clicks in quick succession at one place would count as one triple or quadruple click.
    await sleep(600);
    await doubleClick(app, ".tree-row--session");
    await app.waitFor(async () => (await app.findAll(".tab-bar__tab")).length > before, { what: "the new tab" });
  }
  const opened = await app.waitFor(async () => {
    const s = await stripState(app);
    return s.activeInView && s.left ? s : null;
  }, { what: "the newest tab in view with the left side marked" });
  assert.ok(opened.overflow, JSON.stringify(opened));
  assert.equal(opened.right, null);
  const hiddenLeft = Number(opened.left.replace(/\D/g, ""));
  assert.ok(hiddenLeft >= 1 && hiddenLeft < 12, opened.left);

  // The wheel turned up (toward the start) scrolls the strip left; both sides then hide tabs.
  const strip = await app.find(".tab-bar");
  await wheel(app, strip, -200);
  const scrolled = await app.waitFor(async () => {
    const s = await stripState(app);
    return s.scrollLeft < opened.scrollLeft ? s : null;
  }, { what: "the strip to scroll by the wheel" });
  assert.notEqual(scrolled.right, null, JSON.stringify(scrolled));
  await wheel(app, strip, -100000);
  const start = await app.waitFor(async () => {
    const s = await stripState(app);
    return s.scrollLeft === 0 ? s : null;
  }, { what: "the strip at its start" });
  assert.equal(start.left, null);
  assert.equal(start.activeInView, false);
  await app.screenshot("daily-tab-strip-start");

  // A tab opened from the sidebar is scrolled into view again.
  await sleep(600);
  await doubleClick(app, ".tree-row--session");
  await app.waitFor(async () => (await stripState(app)).activeInView, { what: "the new tab in view" });
  await app.screenshot("daily-tab-strip-end");
});
