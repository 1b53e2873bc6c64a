// The master-password gate and the main layout in the real window, with the real back end and
// a real Secret Service that outlives each restart of the program.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { ELEMENT, launchApp, startSecretService, waitFor } from "./harness.mjs";

const TITLE = ".master-title";
const PASSWORD = 'input[placeholder="Enter password"]';
const CONFIRM = 'input[placeholder="Confirm password"]';
const REMEMBER = ".master-remember input";
const SUBMIT = ".master-submit";
const ERROR = ".master-error";

// One $HOME and one keyring for every launch of a test, so a restart sees what the last run left.
async function profile(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "keldarion-gate-"));
  const home = path.join(dir, "home");
  mkdirSync(home);
  const secrets = await startSecretService(path.join(dir, "secrets"));
  t.after(() => {
    secrets.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  return { home, env: { DBUS_SESSION_BUS_ADDRESS: secrets.address } };
}

async function launch(t, prof) {
  const app = await launchApp(null, { home: prof.home, env: prof.env });
  await app.waitForPage();
  return app;
}

const textOf = (app, css) => app.exec("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css);

async function waitForText(app, css, expected) {
  await waitFor(async () => (await textOf(app, css)) === expected, {
    what: `${css} to read ${JSON.stringify(expected)} (it reads ${JSON.stringify(await textOf(app, css).catch(() => null))})`,
  });
}

// The window paints some time after the DOM changes; let fonts and two frames settle first.
async function picture(app, name) {
  await app.execAsync(`
    const done = arguments[arguments.length - 1];
    document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
  `);
  await app.screenshot(name);
}

async function waitForWelcome(app) {
  await waitFor(() => app.exec("return !!document.querySelector('.welcome') && !document.querySelector('.master-screen')"), {
    what: "the main layout with the Welcome view",
  });
}

const leftPanelWidth = (app) => app.exec("return document.querySelector('.left-panel').getBoundingClientRect().width");

// A real mouse drag on the sidebar's handle, away from the button in its middle.
async function dragLeftHandle(app, dx) {
  const handle = await app.find(".resize-handle--left");
  await app.wd("POST", "/actions", {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", duration: 0, origin: { [ELEMENT]: handle }, x: 0, y: -200 },
          { type: "pointerDown", button: 0 },
          { type: "pointerMove", duration: 100, origin: "pointer", x: Math.round(dx / 2), y: 0 },
          { type: "pointerMove", duration: 100, origin: "pointer", x: dx - Math.round(dx / 2), y: 0 },
          { type: "pointerUp", button: 0 },
        ],
      },
    ],
  });
  await app.wd("DELETE", "/actions");
}

test("first run sets up the vault; without remembering, a restart asks for the password", async (t) => {
  const prof = await profile(t);

  const first = await launch(t, prof);
  try {
    await waitForText(first, TITLE, "Set Master Password");
    // The page came with the answer, so it did not have to ask.
    assert.equal(await first.exec("return document.documentElement.dataset.masterPassword"), "false");
    await picture(first, "gate-setup-screen");

    await first.type(PASSWORD, "short1", { clear: false });
    await first.type(CONFIRM, "short1", { clear: false });
    await first.click(SUBMIT);
    await waitForText(first, ERROR, "Password must be at least 8 characters.");

    await first.type(PASSWORD, "234", { clear: false }); // "short1234"
    await first.click(SUBMIT);
    await waitForText(first, ERROR, "Passwords do not match.");

    await first.type(CONFIRM, "234", { clear: false });
    await first.click(REMEMBER);
    assert.equal(await first.exec(`return document.querySelector(arguments[0]).checked`, REMEMBER), false);
    await first.click(SUBMIT);
    await waitForWelcome(first);
    assert.match(await first.text(".welcome__title"), /Welcome to Keldarion/);

    assert.equal(await leftPanelWidth(first), 260);
    await dragLeftHandle(first, 90);
    await waitFor(async () => (await leftPanelWidth(first)) === 350, { what: "the sidebar to be 350 pixels wide" });
    await picture(first, "gate-main-layout");
  } finally {
    await first.close();
  }

  const second = await launch(t, prof);
  try {
    await waitForText(second, TITLE, "Enter Master Password");
    assert.equal(await second.exec("return document.documentElement.dataset.masterPassword"), "true");
    await second.type(PASSWORD, "wrong password", { clear: false });
    await second.click(SUBMIT);
    await waitForText(second, ERROR, "Wrong password. Try again.");
    assert.equal(await second.exec(`return document.querySelector(arguments[0]).value`, PASSWORD), "");

    // Right after a wrong one the back end makes the user wait a moment; the screen keeps the
    // password and says so, and the next try after the wait unlocks.
    await second.type(PASSWORD, "short1234", { clear: false });
    await waitFor(
      async () => {
        if (await second.exec("return !!document.querySelector('.welcome')")) return true;
        const ready = await second.exec(`const b = document.querySelector(arguments[0]); return !!b && !b.disabled`, SUBMIT);
        if (ready) await second.click(SUBMIT);
        const error = await textOf(second, ERROR);
        assert.ok(error === null || error === "Wrong password. Try again." || /^Too many failed attempts\. Please wait \d+ seconds\.$/.test(error), error);
        return false;
      },
      // Key derivation on a loaded machine can take a while.
      { intervalMs: 300, timeoutMs: 60000, what: "the right password to unlock" },
    );
    await waitForWelcome(second);
    assert.equal(await leftPanelWidth(second), 350, "the sidebar width survives a restart");
  } finally {
    await second.close();
  }
});

test("with 'Remember on this device' ticked, a restart goes straight to the layout", async (t) => {
  const prof = await profile(t);

  const first = await launch(t, prof);
  try {
    await waitForText(first, TITLE, "Set Master Password");
    assert.equal(await first.exec(`return document.querySelector(arguments[0]).checked`, REMEMBER), true);
    await first.type(PASSWORD, "Correct horse 9", { clear: false });
    await first.type(CONFIRM, "Correct horse 9", { clear: false });
    await first.click(SUBMIT);
    await waitForWelcome(first);
  } finally {
    await first.close();
  }

  const second = await launch(t, prof);
  try {
    // Record whether the password screen ever shows on the way to the layout.
    await waitForWelcome(second);
    const sawPasswordScreen = await second.exec("return !!document.querySelector('.master-screen')");
    assert.equal(sawPasswordScreen, false);
  } finally {
    await second.close();
  }
});
