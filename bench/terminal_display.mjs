// Display benchmark of the terminal view in the real window (run through bench/terminal_display.sh):
//  - throughput: a large output (BENCH_BYTES of text) from a loopback sshd through the back end
//    into xterm.js; timed in the page from the Enter that starts it to the frame that shows the
//    end marker; also the rate at which the output reached the page;
//  - the drawing ceiling: the same bytes written straight into the view's terminal;
//  - the same ceiling beside the server's half of a flood: while it draws, OpenSSH reads the
//    same output from the same server through a pseudo-terminal, at the rate of the paired
//    round through the back end (during those rounds this machine runs the server too);
//  - native xterm running OpenSSH `ssh -tt ... cat` on a file of the same bytes from the same
//    server (wall time minus the time of the same command with `true`: start and connect);
//  - Ctrl-C under `yes`: from the Ctrl-C key press to the frame that shows the shell prompt
//    again, and how many bytes still arrived after the key press;
//  - key-to-paint at rest: from a key event in the page to the frame that draws its echo, beside
//    the echo round trip without drawing (the page sends the key itself and times its arrival).
// Both transports side by side in one run: the event path (KELDARION_OUTPUT_STREAM=0) and the
// byte stream, each with min / median / max. Needs root (the sshd fixture). Prints one JSON
// object. BENCH_ENV (JSON) adds to the program's environment.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { KEY, launchApp } from "../tests/e2e/harness.mjs";
import { startSshd } from "../tests/e2e/sshd.mjs";

const RUNS = Number(process.env.BENCH_RUNS || 5);
const CTRL_C_RUNS = Number(process.env.BENCH_CTRL_C_RUNS || 10);
const KEYS = Number(process.env.BENCH_KEYS || 200);
const LINE = 199;  // the output is lines of this many "x", as `fold -w 199` makes them
const BYTES = Number(process.env.BENCH_BYTES || 40_000_000);
const ENV = JSON.parse(process.env.BENCH_ENV || "{}");
const ENTER = KEY.ENTER;
// The server's command of a round: `bytes` of "x" in lines of LINE.
const floodCommand = (bytes) => `head -c ${bytes} /dev/zero | tr '\\0' x | fold -w ${LINE}`;
const CTRL = KEY.CTRL;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs, digits = 2) => xs.length === 0 ? null : ({
  min: Number(Math.min(...xs).toFixed(digits)),
  median: Number(median(xs).toFixed(digits)),
  max: Number(Math.max(...xs).toFixed(digits)),
});
const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil((p / 100) * xs.length) - 1)];

// Counts the bytes of "ssh-data-" events as they reach the page, and the time of each.
const INSTALL_COUNTER = `
  const k = window.__keldarion;
  if (!window.__kdBench) {
    const previous = k.receive;
    const state = { bytes: 0, last: 0, tabId: null, onBytes: null };
    k.receive = function (raw) {
      const m = typeof raw === "string" ? JSON.parse(raw) : raw;
      if (m && m.kind === "event" && typeof m.name === "string" && m.name.startsWith("ssh-data-")) {
        const p = String(m.payload);
        state.bytes += (p.length * 3) / 4 - (p.endsWith("==") ? 2 : p.endsWith("=") ? 1 : 0);
        state.last = performance.now();
        state.tabId = m.name.slice(9);
        if (state.onBytes) state.onBytes(atob(p));
      }
      return previous.apply(this, arguments);
    };
    // The byte stream: the page extension calls this with a tab's bytes.
    const output = k.output;
    k.output = function (id, bytes) {
      state.bytes += bytes.length;
      state.last = performance.now();
      state.tabId = id;
      if (state.onBytes) state.onBytes(String.fromCharCode(...bytes.subarray(0, 4096)));
      return output.apply(this, arguments);
    };
    window.__kdBench = state;
    window.__kdTerms = {};
    window.__kdTerminalCreated = (id, term) => { window.__kdTerms[id] = term; };
  }
`;

const ROWS_TEXT = `[...document.querySelectorAll(".xterm-rows > div")].map((r) => r.textContent.replace(/\\s+$/, ""))`;

// The drawing ceiling: the bytes of a throughput run written straight into the tab's terminal,
// from the first write to the frame that shows the end marker.
const CEILING = `
  const [bytes, line, marker] = arguments;
  window.__kdBenchResult = null;
  const term = Object.values(window.__kdTerms)[0];
  const text = "x".repeat(line) + "\\r\\n";
  const lines = Math.floor(65536 / text.length);
  const chunk = new TextEncoder().encode(text.repeat(lines));
  let left = Math.floor(bytes / line);
  const rows = () => ${ROWS_TEXT};
  const t0 = performance.now();
  const next = () => {
    if (left <= 0) {
      term.write(marker + "\\r\\n", () => {
        const tick = () => {
          if (rows().includes(marker)) window.__kdBenchResult = { ms: performance.now() - t0 };
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
      return;
    }
    const n = Math.min(left, lines);
    left -= n;
    term.write(n === lines ? chunk : chunk.subarray(0, n * text.length), next);
  };
  next();
`;

// One key at rest: from its keydown in the page to the DOM change of the frame that draws its
// echo (the character's count on screen grows).
const KEY_TO_PAINT = `
  const [ch] = arguments;
  window.__kdBenchResult = null;
  const textarea = document.querySelector(".xterm-helper-textarea");
  const screen = document.querySelector(".xterm-rows");
  const count = () => screen.textContent.split(ch).length - 1;
  let t0 = null, base = 0;
  const onKey = (e) => {
    if (t0 !== null || e.key !== ch) return;
    t0 = performance.now();
    base = count();
  };
  textarea.addEventListener("keydown", onKey, true);
  const seen = new MutationObserver(() => {
    if (t0 === null || count() <= base) return;
    const ms = performance.now() - t0;
    seen.disconnect();
    textarea.removeEventListener("keydown", onKey, true);
    window.__kdBenchResult = { ms };
  });
  seen.observe(screen, { childList: true, subtree: true, characterData: true });
`;

// The echo round trip without the terminal: the page sends the key to the back end itself and
// times the arrival of its echo on the output path.
const ECHO = `
  const [ch] = arguments;
  window.__kdBenchResult = null;
  const state = window.__kdBench;
  const t0 = performance.now();
  state.onBytes = (text) => {
    if (!text.includes(ch)) return;
    state.onBytes = null;
    window.__kdBenchResult = { ms: performance.now() - t0 };
  };
  window.webkit.messageHandlers.keldarion.postMessage(JSON.stringify(
    { id: 1900000000 + Math.floor(Math.random() * 1e8), cmd: "ssh_write", args: { tabId: state.tabId, data: btoa(ch) } }));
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

const result = (app, intervalMs = 200, timeoutMs = Number(process.env.BENCH_WAIT_MS || 600000)) =>
  app.waitFor(() => app.exec("return window.__kdBenchResult"), { what: "the measurement", timeoutMs, intervalMs });

async function measure(app, kind, pattern, keys) {
  await app.exec(MEASURE, kind, pattern);
  await keys();
  return result(app);
}

const press = (app, keys) => app.wd("POST", "/actions", {
  actions: [{ type: "key", id: "kbd", actions: keys.flatMap((k) => [{ type: "keyDown", value: k }]).concat(
    [...keys].reverse().map((k) => ({ type: "keyUp", value: k }))) }],
});

// The server's half of a flood without the window: OpenSSH runs the rounds' command in a
// pseudo-terminal on the same server and its output is read at `mbps`, so the server works as
// it does for a round through the back end. Resolves once output flows; `stop()` ends it.
async function serverFlood(openssh, mbps) {
  const child = spawn(openssh.ssh[0], [...openssh.ssh.slice(1),
    floodCommand(BYTES * 20)], { stdio: ["ignore", "pipe", "ignore"] });
  const t0 = performance.now();
  let bytes = 0;
  let flowing, failed;
  const started = new Promise((resolve, reject) => { flowing = resolve; failed = reject; });
  child.stdout.on("data", (data) => {
    bytes += data.length;
    flowing();
    const aheadMs = bytes / (mbps * 1000) - (performance.now() - t0);
    if (aheadMs > 1) {
      child.stdout.pause();
      setTimeout(() => child.stdout.resume(), aheadMs);
    }
  });
  child.on("exit", (code) => failed(new Error(`ssh for the server's flood ended early: ${code}`)));
  await started;
  return {
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.on("exit", resolve);
      child.kill();
    }),
  };
}

async function runMode(sshd, env, withCeiling, openssh = null) {
  const app = await launchApp(null, { env: { ...ENV, ...env } });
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
    // One round through the back end: from the Enter that starts the output to the frame that
    // shows its end marker.
    let rounds = 0;
    const streamRound = async (bytes) => {
      const n = rounds++;
      const r = await measure(app, "enter", `KD-${n}-END$`, () =>
        typeLine(`${floodCommand(bytes)}; echo; echo KD-$((${n}))-END${ENTER}`));
      await typeLine(`clear${ENTER}`);
      return { ...r, displayMBps: bytes / 1e6 / (r.ms / 1000), ipcMBps: r.bytes / 1e6 / (r.lastEventMs / 1000) };
    };
    const ceilingRound = async (bytes) => {
      await app.exec(CEILING, bytes, LINE, `KD-CEILING-${rounds++}-END`);
      const c = await result(app);
      await typeLine(`clear${ENTER}`);
      return bytes / 1e6 / (c.ms / 1000);
    };
    // A warm-up round of each first (the page's code is compiled by then, as it is for a user a
    // while into a session). Then each round through the back end is paired with a ceiling round
    // in the same terminal right beside it, the order alternating, so both see the same state of
    // the page and the machine; the pair's own ratio is the figure.
    const firstRound = await streamRound(Math.floor(BYTES / 4));
    const firstCeiling = withCeiling ? await ceilingRound(Math.floor(BYTES / 4)) : null;
    const throughput = [];
    const ceiling = [];
    for (let i = 0; i < RUNS; i++) {
      if (withCeiling && i % 2 === 1) ceiling.push(await ceilingRound(BYTES));
      throughput.push(await streamRound(BYTES));
      if (withCeiling && i % 2 === 0) ceiling.push(await ceilingRound(BYTES));
    }
    // Each round's ceiling again, beside the server working at that round's display rate.
    const ceilingBeside = [];
    for (const round of withCeiling && openssh ? throughput : []) {
      const flood = await serverFlood(openssh, round.displayMBps);
      try {
        ceilingBeside.push(await ceilingRound(BYTES));
      } finally {
        await flood.stop();
      }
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

    // At rest: keys typed at the prompt, and the same keys sent by the page without drawing.
    const clearLine = async () => {
      await press(app, [CTRL, "u"]);
      await app.waitFor(() => app.exec(`return !/[qj]/.test(document.querySelector(".xterm-rows").textContent)`),
        { what: "the line cleared" });
    };
    // Keys typed while the last `clear` still runs would be echoed ahead of the prompt, where
    // Ctrl-U cannot take them back: the keys start at the prompt alone.
    await app.waitFor(async () => /^\S*\$$/.test((await app.exec(`return ${ROWS_TEXT}.filter(Boolean).join("\\n")`))),
      { what: "the prompt alone" });
    const keyToPaint = [];
    const echo = [];
    for (let i = 0; i < KEYS; i++) {
      await app.exec(KEY_TO_PAINT, "q");
      await press(app, ["q"]);
      keyToPaint.push((await result(app, 5, 10000)).ms);
      await app.exec(ECHO, "j");
      echo.push((await result(app, 5, 10000)).ms);
      if (i % 40 === 39) await clearLine();
    }
    await clearLine();

    return {
      ...(withCeiling
        ? {
            ceilingMBps: spread(ceiling),
            // The warm-up's ceiling round, a quarter of the bytes: the page's code still cold.
            firstCeilingMBps: Number(firstCeiling.toFixed(2)),
            // Each round's display rate over its paired ceiling round's, in run order.
            pairRatios: throughput.map((r, i) => ratio(r.displayMBps, ceiling[i])),
            ...(ceilingBeside.length > 0
              ? {
                  ceilingBesideServerMBps: spread(ceilingBeside),
                  pairRatiosBesideServer: throughput.map((r, i) => ratio(r.displayMBps, ceilingBeside[i])),
                }
              : {}),
          }
        : {}),
      displayMBps: spread(throughput.map((r) => r.displayMBps)),
      firstDisplayMBps: Number(firstRound.displayMBps.toFixed(2)),
      arrivalMBps: spread(throughput.map((r) => r.ipcMBps)),
      ctrlCMsToPrompt: spread(ctrlC.map((r) => r.ms), 0),
      ctrlCBytesAfterKey: spread(ctrlC.map((r) => r.bytes), 0),
      keyToPaintMs: spread(keyToPaint, 1),
      echoRoundTripMs: spread(echo, 1),
      // The goal's own figure: what drawing adds to the echo's round trip, key by key.
      keyToPaintOverEchoMs: (() => {
        const over = keyToPaint.map((ms, i) => ms - echo[i]);
        if (over.length === 0) return null;
        return { ...spread(over, 1), p95: Number(percentile(over, 95).toFixed(1)), goal: "median <= 8, p95 <= 16" };
      })(),
    };
  } catch (e) {
    console.error("state:", await app.exec("return [window.__kdBench, window.__kdBenchResult, [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.trimEnd()).filter(Boolean).slice(-5)]").catch((x) => String(x)));
    await app.screenshot("terminal-display-failure");
    throw e;
  } finally {
    await app.close();
  }
}

// OpenSSH logged in to the server with a key of its own, in a folder of its own (`close` removes
// both).
function opensshClient(sshd) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "kd-bench-openssh-"));
  chmodSync(dir, 0o755);
  const key = path.join(dir, "id");
  spawnSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", key], { stdio: "ignore" });
  writeFileSync(path.join(sshd.dir, "authorized_keys"), spawnSync("cat", [`${key}.pub`], { encoding: "utf8" }).stdout);
  const ssh = ["ssh", "-tt", "-i", key, "-p", String(sshd.port), "-o", "BatchMode=yes",
    "-o", "StrictHostKeyChecking=no", "-o", `UserKnownHostsFile=${dir}/known_hosts`, `${sshd.user}@${sshd.host}`];
  return { dir, ssh, close: () => rmSync(dir, { recursive: true, force: true }) };
}

// Native xterm running OpenSSH on a file of the same bytes: wall time of `cat` minus that of
// `true` (xterm's start, the connection and the login), per run.
function nativeXterm(openssh) {
  const file = path.join(openssh.dir, "out.txt");
  const text = `${"x".repeat(LINE)}\n`;
  writeFileSync(file, text.repeat(Math.floor(BYTES / LINE)));
  chmodSync(file, 0o644);
  try {
    const wall = (command) => {
      const t0 = process.hrtime.bigint();
      const r = spawnSync("xterm", ["-geometry", "160x45", "-e", ...openssh.ssh, command], { stdio: "ignore", timeout: 600000 });
      if (r.status !== 0) throw new Error(`xterm ${command}: ${r.status ?? r.error}`);
      return Number(process.hrtime.bigint() - t0) / 1e9;
    };
    const rates = [];
    for (let i = 0; i < RUNS; i++) {
      const connect = wall("true");
      rates.push(BYTES / 1e6 / (wall(`cat ${file}`) - connect));
    }
    return { displayMBps: spread(rates) };
  } finally {
    rmSync(file, { force: true });
  }
}

const ratio = (a, b) => Number((a / b).toFixed(2));

async function main() {
  const sshd = await startSshd();
  const openssh = opensshClient(sshd);
  try {
    // BENCH_STREAM_ONLY=1 runs the byte stream and its ceiling alone (a quick look while working).
    const streamOnly = process.env.BENCH_STREAM_ONLY === "1";
    const events = streamOnly ? null : await runMode(sshd, { KELDARION_OUTPUT_STREAM: "0" }, false);
    const stream = await runMode(sshd, {}, true, openssh);
    const xterm = streamOnly ? null : nativeXterm(openssh);
    const ceiling = stream.ceilingMBps.median;
    console.log(JSON.stringify({
      bytesPerRun: BYTES,
      runs: RUNS,
      interrupts: CTRL_C_RUNS,
      keys: KEYS,
      events,
      stream,
      nativeXterm: xterm,
      // The stream's rounds against the ceiling rounds beside them (the ceiling moves between
      // rounds, and a pair sees the same conditions), then medians against medians; the event
      // path has no ceiling rounds of its own.
      displayToCeiling: {
        ceilingMedianMBps: ceiling,
        stream: { pairs: spread(stream.pairRatios), goal: ">= 0.9", ofMedians: ratio(stream.displayMBps.median, ceiling) },
        events: events && { ofMedians: ratio(events.displayMBps.median, ceiling) },
        // The same pairs with the ceiling drawn while the server works as it does for the stream.
        streamBesideServer: {
          ceilingMedianMBps: stream.ceilingBesideServerMBps.median,
          pairs: spread(stream.pairRatiosBesideServer),
        },
      },
      displayToNativeXterm: xterm && {
        nativeXtermMedianMBps: xterm.displayMBps.median,
        events: ratio(events.displayMBps.median, xterm.displayMBps.median),
        stream: ratio(stream.displayMBps.median, xterm.displayMBps.median),
      },
      streamToEventsDisplay: events && ratio(stream.displayMBps.median, events.displayMBps.median),
      load: spawnSync("uptime", { encoding: "utf8" }).stdout.trim(),
    }, null, 2));
  } finally {
    openssh.close();
    sshd.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
