// The main road in the real window against a real sshd on loopback: folders and sessions,
// the host-key question, the password prompt, a live terminal, disconnect, reconnect, close.
import assert from "node:assert/strict";
import { test } from "node:test";

import { button, contextMenuOn, doubleClick, firstRun, terminalText } from "./flows.mjs";
import { KEY, launchApp } from "./harness.mjs";
import { sshdUnavailable, startSshd } from "./sshd.mjs";

const ENTER = KEY.ENTER;

test("connect, verify the host, log in through the prompt, type, disconnect, reconnect, close", {
  skip: sshdUnavailable() || undefined,
  timeout: 180000,
}, async (t) => {
  const sshd = await startSshd(t);
  const app = await launchApp(t);

  // First run: a master password, then the empty layout.
  await firstRun(app, "master-Pass-1");

  // A folder from the tree's context menu.
  await contextMenuOn(app, ".sidebar__tree");
  await app.clickXpath(`//button[@role="menuitem" and normalize-space()="New Folder"]`);
  await app.type("input[placeholder='Folder name']", "Lab");
  await app.clickXpath(button("Create"));
  await app.waitFor(() => app.byXpath(`//*[contains(@class,"tree-row--folder")][.//*[normalize-space()="Lab"]]`),
    { what: "the folder row" });

  // A password session in that folder whose stored password is wrong.
  await app.clickXpath(button("+ Add Server"));
  await app.type("#session-name", "fixture");
  await app.type("#session-host", sshd.host);
  await app.type("#session-port", String(sshd.port));
  await app.type("#session-username", sshd.user);
  await app.type("#session-password", "not-the-password");
  await app.clickXpath(`//select[@id="session-folder"]/option[normalize-space()="Lab"]`);
  await app.clickXpath(button("Create"));
  await app.waitFor(async () => !(await app.exists("#session-name")), { what: "the session dialog to close" });
  const stored = await app.invoke("get_credential_statuses");
  assert.equal(stored.ok, true);
  assert.deepEqual(Object.values(stored.value), [true]);

  // The folder opened by itself when the session was added to it.
  await doubleClick(app, ".tree-row--session");

  // The host-key question shows the server's own fingerprint.
  const hostKey = '[role="alertdialog"][aria-labelledby="host-key-title"]';
  await app.waitFor(() => app.exists(hostKey), { what: "the host-key dialog", timeoutMs: 30000 });
  const question = await app.text(hostKey);
  assert.match(question, /Unknown Server/);
  assert.ok(question.includes(`${sshd.host}:${sshd.port}`), question);
  assert.ok(question.includes(sshd.fingerprint), `${question}\nexpected ${sshd.fingerprint}`);
  await app.screenshot("terminal-host-key-dialog");
  await app.clickXpath(button("Accept & Connect"));

  // The wrong stored password is refused: the prompt asks, the typed one gets in.
  await app.waitFor(() => app.exists("#password-prompt-input"), { what: "the password prompt", timeoutMs: 30000 });
  assert.ok(sshd.log().includes(`Failed password for ${sshd.user}`), "the server saw the stored password");
  assert.equal(await app.exists(".tab-bar__badge--error"), false);
  await app.type("#password-prompt-input", sshd.password);
  await app.clickXpath(button("Connect", `//*[@aria-labelledby="password-prompt-title"]`));
  await app.waitFor(() => app.exists(".tab-bar__badge--connected"), { what: "the connection", timeoutMs: 30000 });

  // Keys reach the shell and its output reaches the page.
  await app.waitFor(async () => /\$\s*$/m.test(await terminalText(app)), { what: "the shell prompt" });
  await app.type(".xterm-helper-textarea", `echo kd-$((6*7))${ENTER}`, { clear: false });
  await app.waitFor(async () => (await terminalText(app)).includes("kd-42"), { what: "kd-42 in the terminal" });
  await app.screenshot("terminal-connected");

  // The shell ends: the disconnect bar offers R.
  await app.type(".xterm-helper-textarea", `exit${ENTER}`, { clear: false });
  await app.waitFor(() => app.exists(".disconnect-bar"), { what: "the disconnect bar" });
  assert.match(await app.text(".disconnect-bar"), /Session disconnected/);

  // R reconnects with the password stored after the prompt, and the key is known now.
  await app.keys(["r"]);
  await app.waitFor(() => app.exists(".tab-bar__badge--connected"), { what: "the reconnection", timeoutMs: 30000 });
  assert.equal(await app.exists("#password-prompt-input"), false);
  assert.equal(await app.exists(hostKey), false);
  assert.ok((await terminalText(app)).includes("--- reconnecting ---"));

  // Closing the tab asks first.
  await app.click(".tab-bar__close");
  const confirm = `//*[@aria-labelledby="tab-close-confirm-title"]`;
  await app.waitFor(() => app.byXpath(confirm), { what: "the close confirmation" });
  assert.match(await app.text('[aria-labelledby="tab-close-confirm-title"]'), /Close connection to "fixture"\?/);
  await app.clickXpath(`${confirm}//button[normalize-space()="Close" and not(@aria-label)]`);
  await app.waitFor(() => app.exists(".welcome"), { what: "the welcome view" });
  assert.equal(await app.exists(".tab-bar"), false);
});
