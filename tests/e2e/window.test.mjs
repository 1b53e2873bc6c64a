import assert from "node:assert/strict";
import { test } from "node:test";

import { launchApp } from "./harness.mjs";

test("a command round trip reaches the page", async (t) => {
  const app = await launchApp(t);
  assert.equal(app.capabilities.browserName, "Keldarion");
  await app.waitForPage();
  assert.deepEqual(await app.invoke("no_such_command", {}), {
    ok: false,
    error: "Command no_such_command not found",
  });
});

test("the policy refuses inline scripts and network fetches", async (t) => {
  const app = await launchApp(t);
  await app.waitForPage();
  const outcome = await app.execAsync(`
    const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true";
    document.body.appendChild(s);
    const styled = document.createElement("div");
    styled.setAttribute("style", "width: 37px");
    document.body.appendChild(styled);
    fetch("http://127.0.0.1:9/").then(() => "fetched", () => "refused").then((fetchResult) => {
      setTimeout(() => done({
        inlineRan: window.__inlineRan === true,
        inlineStyleWidth: styled.getBoundingClientRect().width,
        fetchResult,
        violations,
      }), 50);
    });
  `);
  assert.equal(outcome.inlineRan, false);
  assert.equal(outcome.inlineStyleWidth, 37);
  assert.equal(outcome.fetchResult, "refused");
  assert.ok(outcome.violations.some((d) => d.startsWith("script-src")), JSON.stringify(outcome.violations));
  assert.ok(outcome.violations.some((d) => d.startsWith("connect-src")), JSON.stringify(outcome.violations));
});
