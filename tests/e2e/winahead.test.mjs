// Keys typed ahead in the real window, with real X keys and pointer: a line typed right after
// Enter on a session answers no "Unknown Server" question, and Escape rejects it; a question that
// opens while the user types in another tab's shell takes none of that typing, which reaches
// the shell it was typed for; Escape on a tab's close question gives the keyboard back to the
// panel field that had it; a connect that ends while the user types in the session tree leaves
// the keyboard there.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  addPasswordSession, answerable, connectedApp, dialogShown, doubleClick, firstRun, inPanel, keysReach, openTool,
  seeRows, shownRows, terminalText, waitGone, where, xclick, xkeys, xtype,
} from "./flows.mjs";
import { launchApp } from "./harness.mjs";
import { sshdUnavailable, startSshd } from "./sshd.mjs";

const skip = sshdUnavailable() || undefined;
const UNKNOWN = "Unknown Server";
const badges = (app) => app.exec("return [...document.querySelectorAll('.tab-bar__badge')].map((b) => b.title)");
const sessionRow = (name) => `//*[contains(@class,"tree-row--session")][.//*[normalize-space()=${JSON.stringify(name)}]]`;

test("a line typed right after Enter on a session answers no host-key question", { skip, timeout: 180000 }, async (t) => {
  const sshd = await startSshd(t);
  const app = await launchApp(t);
  await firstRun(app, "master-Pass-1");
  await addPasswordSession(app, sshd);
  await xclick(app, ".tree-row--session");
  await keysReach(app, "sidebar");

  xkeys("Return");
  // The new tab's terminal takes the keyboard as it appears; the line is typed there at once.
  await keysReach(app, "terminal");
  xtype("cd /tmp");
  await app.waitFor(() => dialogShown(app, UNKNOWN), { what: "the host-key question", timeoutMs: 30000 });
  // The space and the Enter come while the question shows: neither accepts the key.
  xtype("; echo kd-ahead\n");
  await answerable(app);
  assert.ok(await dialogShown(app, UNKNOWN), "the question is still there");
  assert.deepEqual(await badges(app), ["connecting"]);
  await app.screenshot("winahead-host-key-typed-ahead");

  // Escape is Reject.
  xkeys("Escape");
  await waitGone(app, UNKNOWN);
  await app.waitFor(async () => (await badges(app))[0] === "error", { what: "the rejected connect" });
  assert.ok(!(await terminalText(app)).includes("kd-ahead"), await terminalText(app));
});

test("questions and connects leave the keyboard where the user types", { skip, timeout: 300000 }, async (t) => {
  const sshd = await startSshd(t);
  const other = await startSshd(t);
  const app = await connectedApp(t, sshd);
  await addPasswordSession(app, other, "second");

  await t.test("a host-key question opening while the user types in another tab takes none of it", async () => {
    // The second server answers only once the user types in the first tab.
    other.signal("SIGSTOP");
    await doubleClick(app, sessionRow("second"));
    await app.waitFor(async () => (await badges(app)).length === 2, { what: "the second tab" });
    await xclick(app, ".tab-bar__tab:first-child .tab-bar__name");
    await keysReach(app, "terminal");
    xtype("echo kd-one");
    other.signal("SIGCONT");
    await app.waitFor(() => dialogShown(app, UNKNOWN), { what: "the host-key question", timeoutMs: 30000 });
    // An accent the input method composes from a dead key is kept with the rest.
    xtype(" kd-two");
    xkeys("dead_acute", "e", "Return");
    await answerable(app);
    assert.ok(await dialogShown(app, UNKNOWN), "the typing answered the question");
    xkeys("Escape");
    await waitGone(app, UNKNOWN);
    // What was typed meanwhile reached the shell it was typed for, and runs there.
    await seeRows(app, "kd-one kd-twoé", 1);
    await keysReach(app, "terminal");
    await app.waitFor(async () => (await badges(app))[1] === "error", { what: "the rejected connect" });
  });

  await t.test("Escape on a tab's close question gives the keyboard back to the Commands search", async () => {
    await openTool(app, "Commands");
    const search = `${inPanel("commands")}//input[@aria-label="Search commands"]`;
    await app.clickXpath(search);
    await keysReach(app, "panel");
    await xclick(app, ".tab-bar__tab:first-child .tab-bar__close");
    await app.waitFor(() => dialogShown(app, "Close Connection"), { what: "the close question" });
    xkeys("Escape");
    await waitGone(app, "Close Connection");
    await keysReach(app, "panel");
    xtype("echo kd-leak\n");
    await app.waitFor(async () => (await app.exec(
      "return document.activeElement?.value")) === "echo kd-leak", { what: "the typed search" });
    assert.equal((await shownRows(app)).filter((r) => r.includes("kd-leak")).length, 0);
  });

  await t.test("a connect that ends while the user types in the session tree leaves the keyboard there", async () => {
    sshd.signal("SIGSTOP");
    await doubleClick(app, sessionRow("fixture"));
    await app.waitFor(async () => (await badges(app)).length === 3, { what: "the third tab" });
    await xclick(app, `.tree-row--session`);
    await keysReach(app, "sidebar");
    xtype("kd");
    sshd.signal("SIGCONT");
    await app.waitFor(async () => (await badges(app))[2] === "connected", { what: "the third tab's connection", timeoutMs: 30000 });
    await app.waitFor(async () => /\$\s*$/m.test(await terminalText(app)), { what: "the shell prompt" });
    xtype("q");
    await keysReach(app, "sidebar");
    assert.equal(await where(app), "sidebar");
    assert.ok(!/\$ \S/.test((await shownRows(app)).filter(Boolean).at(-1) ?? ""), JSON.stringify(await shownRows(app)));
  });
});
