// The scripted loopback HTTP server (tests/tools/http_server_main.cpp) as an OpenAI-style
// provider for window tests and benchmarks.
//
//   const ai = await startAiServer(t, [completion("OK"), streamed(["Hel", "lo"])]);
//   ai.url                       "http://127.0.0.1:PORT/v1"
//   ai.requests                  every request so far ({method, target, headers, body})
//   await ai.waitRequests(2)
//
// Each request takes the next answer of the script; the last one repeats.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { button } from "./flows.mjs";
import { ROOT, lineFrom, waitFor } from "./harness.mjs";

export function httpServerBinary() {
  const bin = process.env.KD_TEST_HTTP_SERVER ?? path.join(ROOT, "build/tests/kd-test-http-server");
  if (!existsSync(bin)) throw new Error(`${bin} is missing: build the kd-test-http-server target`);
  return bin;
}

// A non-streamed chat completion (what the connection test reads).
export const completion = (content) => ({
  status: 200,
  headers: { "Content-Type": "application/json" },
  body: JSON.stringify({ choices: [{ message: { role: "assistant", content } }] }),
});

// A streamed answer: one event per piece, then [DONE].
export const streamed = (pieces, gapMs = 0) => ({
  sse: [...pieces.map((content) => JSON.stringify({ choices: [{ delta: { content } }] })), "[DONE]"],
  gap_ms: gapMs,
});

export const failure = (status, reason, message) => ({
  status,
  reason,
  headers: { "Content-Type": "application/json" },
  body: JSON.stringify({ error: { message } }),
});

// The user message of a chat request's body (the last one).
export const lastUserMessage = (request) => {
  const messages = JSON.parse(request.body).messages;
  return messages.filter((m) => m.role === "user").at(-1)?.content ?? "";
};

export async function startAiServer(t, script) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "kd-ai-server-"));
  const file = path.join(dir, "script.json");
  writeFileSync(file, JSON.stringify(script));
  const child = spawn(httpServerBinary(), [file], { stdio: ["pipe", "pipe", "inherit"] });
  const stop = () => {
    child.stdin.end();
    child.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  };
  let port;
  try {
    port = JSON.parse(await lineFrom(child, "the scripted HTTP server")).port;
  } catch (e) {
    stop();
    throw e;
  }
  // Requests start only once the port is known, so the port line is behind this reader.
  const requests = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => requests.push(JSON.parse(line)));
  const server = {
    url: `http://127.0.0.1:${port}/v1`,
    requests,
    waitRequests: (n, timeoutMs = 20000) =>
      waitFor(() => requests.length >= n, { timeoutMs, what: `${n} requests at the AI server` }),
    stop,
  };
  if (t) t.after(stop);
  return server;
}

// Opens the settings dialog on one of its tabs ("General", "AI Assistant").
export async function openSettings(app, tab) {
  await app.click('.sidebar__footer button[aria-label="Settings"]');
  await app.waitFor(() => app.exists(".settings-dialog"), { what: "the settings dialog" });
  await app.clickXpath(`//*[contains(@class,"settings-dialog")]//button[@role="tab" and normalize-space()=${JSON.stringify(tab)}]`);
}

// Fills the AI tab with a custom provider at `url`; the dialog stays open.
export async function fillCustomProvider(app, url, model) {
  await openSettings(app, "AI Assistant");
  await app.clickXpath('//select[@id="settings-ai-provider"]//option[@value="custom"]');
  await app.type("#settings-ai-url", url, { clear: false });
  await app.type("#settings-ai-model", model, { clear: false });
}

// Saves the AI tab and closes the dialog once the panel would show the assistant.
export async function saveProvider(app) {
  await app.clickXpath(button("Save AI Config"));
  await app.waitFor(() => app.exec("return localStorage.getItem('keldarion-settings')?.includes('\"ai_enabled\":true') ?? false"),
    { what: "the saved AI configuration" });
  await app.click('.settings-dialog button[aria-label="Close"]');
}
