// Display benchmark of the terminal view in the real window (run through bench/terminal_display.sh):
//  - throughput: a large output (BENCH_BYTES of text) from a loopback sshd through the back end
//    into xterm.js; timed in the page from the Enter that starts it to the frame that shows the
//    end marker; also the rate at which the output events reached the page;
//  - Ctrl-C under `yes`: from the Ctrl-C key press to the frame that shows the shell prompt
//    again, and how many bytes still arrived after the key press.
// Both transports side by side in one run: the event path (KELDARION_OUTPUT_STREAM=0) and the
// byte stream, each with min / median / max. Needs root (the sshd fixture). Prints one JSON
// object.
import { KEY, launchApp } from "../tests/e2e/harness.mjs";
import { startSshd } from "../tests/e2e/sshd.mjs";

const RUNS = Number(process.env.BENCH_RUNS || 3);
const CTRL_C_RUNS = Number(process.env.BENCH_CTRL_C_RUNS || 10);
const BYTES = Number(process.env.BENCH_BYTES || 20_000_000);
const ENTER = KEY.ENTER;
const CTRL = KEY.CTRL;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs, digits = 2) => ({
  min: Number(Math.min(...xs).toFixed(digits)),
  median: Number(median(xs).toFixed(digits)),
  max: Number(Math.max(...xs).toFixed(digits)),
});

// Counts the bytes of "ssh-data-" events as they reach the page, and the time of each.
const INSTALL_COUNTER = `
  const k = window.__keldarion;
  if (!window.__kdBench) {
    const previous = k.receive;
    const state = { bytes: 0, last: 0 };
    k.receive = function (raw) {
      const m = typeof raw === "string" ? JSON.parse(raw) : raw;
      if (m && m.kind === "event" && typeof m.name === "string" && m.name.startsWith("ssh-data-")) {
        const p = String(m.payload);
        state.bytes += (p.length * 3) / 4 - (p.endsWith("==") ? 2 : p.endsWith("=") ? 1 : 0);
        state.last = performance.now();
      }
      return previous.apply(this, arguments);
    };
    // The byte stream: a second branch of each output response counts what arrives.
    const fetch0 = window.fetch;
    window.fetch = async function (url, init) {
      const res = await fetch0.call(this, url, init);
      if (!/\/\.output\//.test(String(url)) || !res.body) return res;
      const [mine, theirs] = res.body.tee();
      (async () => {
        const r = mine.getReader();
        for (;;) {
          const { done, value } = await r.read();
          if (done) return;
          state.bytes += value.length;
          state.last = performance.now();
        }
      })().catch(() => {});
      return new Response(theirs, { status: res.status, headers: res.headers });
    };
    window.__kdBench = state;
  }
`;

// Waits for `match(rowsText)` on an animation frame after a key (Enter or Ctrl-C) was seen.
// Installed with a synchronous call (the driver runs one script at a time, so the keys could not
// be sent while an asynchronous one waits); the result is read later from __kdBenchResult.
const MEASURE = `
  const [kind, pattern] = arguments;
  window.__kdBenchResult = null;
  const done = (r) => { window.__kdBenchResult = r; };
  const state = window.__kdBench;
  const textarea = document.querySelector(".xterm-helper-textarea");
  let t0 = null, bytes0 = 0;
  const onKey = (e) => {
    if (t0 !== null) return;
    if ((kind === "enter" && e.key === "Enter") || (kind === "ctrl-c" && e.ctrlKey && e.key.toLowerCase() === "c")) {
      t0 = performance.now();
      bytes0 = state.bytes;
    }
  };
  textarea.addEventListener("keydown", onKey, true);
  const re = new RegExp(pattern, "m");
  const rows = () => [...document.querySelectorAll(".xterm-rows > div")].map((r) => r.textContent.replace(/\\s+$/, ""));
  const tick = () => {
    if (t0 !== null && re.test(rows().filter(Boolean).join("\\n"))) {
      textarea.removeEventListener("keydown", onKey, true);
      done({ ms: performance.now() - t0, bytes: state.bytes - bytes0, lastEventMs: state.last - t0 });
      return;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
`;

async function measure(app, kind, pattern, keys) {
  await app.exec(MEASURE, kind, pattern);
  await keys();
  return app.waitFor(() => app.exec("return window.__kdBenchResult"), {
    what: "the measurement",
    timeoutMs: Number(process.env.BENCH_WAIT_MS || 600000),
    intervalMs: 200,
  });
}

async function runMode(sshd, env) {
  const app = await launchApp(null, { env });
  try {
    await app.waitForPage();
    await app.type('input[placeholder="Enter password"]', "bench-Pass-1");
    await app.type('input[placeholder="Confirm password"]', "bench-Pass-1");
    await app.clickXpath(`//button[normalize-space()="Set Password"]`);
    await app.waitFor(() => app.exists(".sidebar"), { what: "the main layout" });
    const session = {
      id: "11111111-2222-4333-8444-555555555555",
      name: "bench",
      host: sshd.host,
      port: sshd.port,
      username: sshd.user,
      auth_method: { type: "Password" },
      folder_id: null,
      sort_order: 0,
    };
    const saved = await app.invoke("save_session_cmd", { session, password: sshd.password });
    if (!saved.ok) throw new Error(`save_session_cmd: ${saved.error}`);
    // The remembered key unlocks the reloaded page, which then lists the session.
    await app.exec("location.reload()");
    await app.waitFor(() => app.exists(".tree-row--session"), { what: "the session row", timeoutMs: 30000 });
    // Counting starts before the tab opens its output stream.
    await app.exec(INSTALL_COUNTER);
    await app.exec(`document.querySelector(".tree-row--session").dispatchEvent(new MouseEvent("dblclick", { bubbles: true }))`);
    await app.clickXpath(`//button[normalize-space()="Accept & Connect"]`);
    await app.waitFor(() => app.exists(".tab-bar__badge--connected"), { what: "the connection", timeoutMs: 30000 });
    await app.waitFor(async () => /\$\s*$/m.test(await app.exec(
      "return [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('\\n')")),
    { what: "the prompt" });

    const typeLine = (line) => app.type(".xterm-helper-textarea", line, { clear: false });
    const throughput = [];
    for (let i = 0; i < RUNS; i++) {
      const r = await measure(app, "enter", `KD-${i + 2}-END$`, () =>
        typeLine(`head -c ${BYTES} /dev/zero | tr '\\0' x | fold -w 199; echo; echo KD-$((${i}+2))-END${ENTER}`));
      throughput.push({ ...r, displayMBps: BYTES / 1e6 / (r.ms / 1000), ipcMBps: r.bytes / 1e6 / (r.lastEventMs / 1000) });
      await typeLine(`clear${ENTER}`);
    }

    const ctrlC = [];
    for (let i = 0; i < CTRL_C_RUNS; i++) {
      await typeLine(`yes${ENTER}`);
      await new Promise((r) => setTimeout(r, 1000));
      const r = await measure(app, "ctrl-c", "\\^C\\s*\\n.*\\$$", () =>
        app.wd("POST", "/actions", {
          actions: [{ type: "key", id: "kbd", actions: [
            { type: "keyDown", value: CTRL }, { type: "keyDown", value: "c" },
            { type: "keyUp", value: "c" }, { type: "keyUp", value: CTRL }] }],
        }));
      ctrlC.push(r);
      await typeLine(`clear${ENTER}`);
    }

    return {
      displayMBps: spread(throughput.map((r) => r.displayMBps)),
      arrivalMBps: spread(throughput.map((r) => r.ipcMBps)),
      ctrlCMsToPrompt: spread(ctrlC.map((r) => r.ms), 0),
      ctrlCBytesAfterKey: spread(ctrlC.map((r) => r.bytes), 0),
    };
  } catch (e) {
    console.error("state:", await app.exec("return [window.__kdBench, window.__kdBenchResult, [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.trimEnd()).filter(Boolean).slice(-5)]").catch((x) => String(x)));
    await app.screenshot("terminal-display-failure");
    throw e;
  } finally {
    await app.close();
  }
}

async function main() {
  const sshd = await startSshd();
  try {
    const events = await runMode(sshd, { KELDARION_OUTPUT_STREAM: "0" });
    const stream = await runMode(sshd, {});
    console.log(JSON.stringify({
      bytesPerRun: BYTES,
      runs: RUNS,
      interrupts: CTRL_C_RUNS,
      events,
      stream,
      streamToEventsDisplay: Number((stream.displayMBps.median / events.displayMBps.median).toFixed(2)),
    }, null, 2));
  } finally {
    sshd.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
