// Benchmark of the AI panel in the real window (run through bench/ai_panel.sh): one answer of
// BENCH_CHUNKS streamed pieces (about 200 KB of Markdown with code blocks and tables) from the
// scripted loopback server, side by side in one run:
//  - floor: the back end's delivery of the stream to the page, a chat on a tab no view listens
//    to, from the call until the first frame after "ai-done" reaches the page: the frame that
//    would show it, as the panel's end is a frame too (floor_delivered_ms stops at the event);
//  - panel: the same answer asked in the AI panel of a connected tab, from Send until the frame
//    that shows the finished answer with all of its Markdown rendered;
//  - the longest gap between animation frames during each (a frame stall).
// Alternating, BENCH_RUNS times; min and median. Needs root (the sshd fixture). Prints JSON.
import { setTimeout as sleep } from "node:timers/promises";

import { startAiServer, fillCustomProvider, saveProvider, streamed } from "../tests/e2e/ai_server.mjs";
import { addPasswordSession, firstRun, openConnectedTab, openTool } from "../tests/e2e/flows.mjs";
import { launchApp } from "../tests/e2e/harness.mjs";
import { startSshd } from "../tests/e2e/sshd.mjs";
import { stats } from "./stats.mjs";

const RUNS = Number(process.env.BENCH_RUNS || 5);
const CHUNKS = Number(process.env.BENCH_CHUNKS || 10000);
const END = "THE-END-OF-THE-ANSWER";
const PANEL = '.right-panel-slot:not([hidden]) [id^="right-tabpanel-ai-"]';

// About 200 KB of Markdown cut into CHUNKS equal pieces (ASCII, so no cut splits a character).
function answerPieces() {
  const sections = [];
  for (let i = 1, size = 0; size < 200_000; i++) {
    const s = [
      `## Step ${i}`,
      "",
      `Run the **${i}th** command below and check \`out-${i}.log\` before going on; it *should* take a second.`,
      "",
      "```bash",
      `for f in /var/log/app-${i}/*.log; do`,
      '  grep -c ERROR "$f"',
      "done",
      "```",
      "",
      "| Key | Value |",
      "| --- | --- |",
      `| step | ${i} |`,
      "| state | ok |",
      "",
      `- first point of ${i}`,
      `- second point of ${i}`,
      "",
      "",
    ].join("\n");
    sections.push(s);
    size += s.length;
  }
  const text = `${sections.join("")}${END}`;
  const cut = (i) => Math.floor((i * text.length) / CHUNKS);
  return { text, pieces: Array.from({ length: CHUNKS }, (_, i) => text.slice(cut(i), cut(i + 1))) };
}

// Page side: notes when the chat's events arrive (before the page's own handler) and the
// longest gap between animation frames while a run is on.
const INSTALL = `
  const bench = (window.__aiBench = { run: null });
  const target = window.__keldarion;
  const previous = target.receive;
  target.receive = function (raw) {
    const run = bench.run;
    if (run && !run.done) {
      const msg = typeof raw === "string" ? JSON.parse(raw) : raw;
      if (msg && msg.kind === "event" && msg.name.endsWith("-" + run.tab)) {
        const now = performance.now();
        if (msg.name.startsWith("ai-chunk-")) run.chunks++;
        else if (msg.name.startsWith("ai-done-") || msg.name.startsWith("ai-error-")) {
          run.delivered = now - run.t0;
          run.ok = msg.name.startsWith("ai-done-");
        }
      }
    }
    return previous.apply(this, arguments);
  };
  bench.start = (tab, panel) => {
    const run = (bench.run = { tab, panel, chunks: 0, t0: performance.now(), maxGap: 0, done: false });
    let last = run.t0;
    const frame = (now) => {
      run.maxGap = Math.max(run.maxGap, now - last);
      last = now;
      // Both ends are the start of a frame: the floor's is the first one after its last event.
      if (!panel && run.delivered !== undefined) {
        run.shown = now - run.t0;
        run.done = true;
      }
      if (panel && !run.done) {
        const finished = document.querySelectorAll(panel + " .ai-bubble--assistant:not(.ai-bubble--streaming)");
        const last = finished[finished.length - 1];
        if (finished.length > run.before && last.textContent.includes(${JSON.stringify(END)}) &&
            !last.querySelector(".ai-markdown-pending")) {
          run.rendered = now - run.t0;
          run.done = true;
        }
      }
      if (!run.done) requestAnimationFrame(frame);
    };
    run.before = panel ? document.querySelectorAll(panel + " .ai-bubble--assistant:not(.ai-bubble--streaming)").length : 0;
    requestAnimationFrame(frame);
    return run;
  };
`;

async function finished(app) {
  const run = await app.waitFor(() => app.exec("const r = window.__aiBench.run; return r.done ? r : null"),
    { what: "the answer", timeoutMs: 120000, intervalMs: 25 });
  if (!run.ok) throw new Error("the stream ended in an error");
  if (run.chunks !== CHUNKS) throw new Error(`${run.chunks} of ${CHUNKS} chunks reached the page`);
  return run;
}

// The floor's tab id is as long as the panel's, so both runs carry the same bytes.
const floorTab = (tab) => "bench-floor-".padEnd(tab.length, "x");

async function floorRun(app, tab) {
  const id = floorTab(tab);
  await app.invoke("ai_clear", { tabId: id });
  await app.exec(`
    const tabId = arguments[0];
    window.__aiBench.start(tabId, null);
    const id = 1900000000 + Math.floor(Math.random() * 100000000);
    window.webkit.messageHandlers.keldarion.postMessage(JSON.stringify({ id, cmd: "ai_chat",
      args: { tabId, prompt: "write the long answer", terminalContext: null } }));`, id);
  return finished(app);
}

async function panelRun(app, tab) {
  await app.exec(`
    const panel = document.querySelector(arguments[0]);
    panel.querySelector('button[aria-label="Clear conversation"]:not([disabled])')?.click();`, PANEL);
  await sleep(300);
  await app.exec(`
    const [css, tab] = arguments;
    const panel = document.querySelector(css);
    const input = panel.querySelector('textarea[aria-label="AI chat message input"]');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, "write the long answer");
    input.dispatchEvent(new Event("input", { bubbles: true }));`, PANEL, tab);
  await app.waitFor(() => app.exec(`return !!document.querySelector(arguments[0] + ' button[aria-label="Send message"]:not([disabled])')`, PANEL),
    { what: "the Send button" });
  await app.exec(`
    const [css, tab] = arguments;
    window.__aiBench.start(tab, css);
    document.querySelector(css + ' button[aria-label="Send message"]').click();`, PANEL, tab);
  return finished(app);
}

async function main() {
  const { text, pieces } = answerPieces();
  const ai = await startAiServer(null, [streamed(pieces)]);
  const sshd = await startSshd(null);
  const app = await launchApp(null);
  try {
    await firstRun(app, "bench-Pass-1");
    await addPasswordSession(app, sshd);
    await openConnectedTab(app);
    await fillCustomProvider(app, ai.url, "bench-model");
    await saveProvider(app);
    await openTool(app, "AI");
    // The panel's code comes with its first opening.
    await app.waitFor(() => app.exists(PANEL), { what: "the AI panel" });
    const tab = await app.exec(`return document.querySelector(arguments[0]).id.replace("right-tabpanel-ai-", "")`, PANEL);
    await app.exec(INSTALL);
    // One unmeasured round loads the Markdown renderer and warms both paths.
    await floorRun(app, tab);
    await panelRun(app, tab);

    const floor = [];
    const panel = [];
    for (let i = 0; i < RUNS; i++) {
      floor.push(await floorRun(app, tab));
      panel.push(await panelRun(app, tab));
    }
    const ratio = panel.map((p, i) => p.rendered / floor[i].shown);
    const result = {
      answer: { chunks: pieces.length, bytes: text.length },
      runs: RUNS,
      floor_ms: stats(floor.map((r) => r.shown)),
      floor_delivered_ms: stats(floor.map((r) => r.delivered)),
      panel_final_render_ms: stats(panel.map((r) => r.rendered)),
      panel_delivery_ms: stats(panel.map((r) => r.delivered)),
      render_over_floor: stats(ratio),
      render_over_floor_delivered: stats(panel.map((p, i) => p.rendered / floor[i].delivered)),
      max_frame_gap_floor_ms: stats(floor.map((r) => r.maxGap)),
      max_frame_gap_panel_ms: stats(panel.map((r) => r.maxGap)),
    };
    const medianRatio = result.render_over_floor.median;
    result.targets = {
      final_render_within_1_5x_floor: medianRatio <= 1.5,
      no_frame_stall_over_100ms: result.max_frame_gap_panel_ms.max <= 100,
    };
    console.log(JSON.stringify(result, null, 2));
  } finally {
    await app.close();
    sshd.stop();
    ai.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
