// Benchmark of the Files tab in the real window (run through bench/files_panel.sh):
//  - a folder of BENCH_ENTRIES entries: from the typed path's Enter to the frame that shows the
//    rendered list, beside the back end's own sftp_list_dir of the same folder through
//    keldarion-driver (the floor) and through the window's bridge;
//  - scrolling to far positions and type-ahead jumps in that list, each from the event to the
//    frame that shows the rows;
//  - a 2 MiB text file opened in the editor, from the double click to the frame that shows it,
//    beside sftp_read_file of the same file through the driver and the bridge.
// Repeated BENCH_RUNS times; min and median. Needs root (the sshd fixture). Prints JSON.
import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { addPasswordSession, button, firstRun, openConnectedTab, openTool } from "../tests/e2e/flows.mjs";
import { launchApp } from "../tests/e2e/harness.mjs";
import { SSH_USER, startSshd } from "../tests/e2e/sshd.mjs";
import { startDriver } from "./driver.mjs";
import { stats } from "./stats.mjs";

const RUNS = Number(process.env.BENCH_RUNS || 5);
const ENTRIES = Number(process.env.BENCH_ENTRIES || 10000);
const MASTER = "bench-Pass-1";
const EDITOR_BYTES = 2 * 1024 * 1024;

// The folders on the server: `big` with ENTRIES files whose first letters spread over the
// alphabet (type-ahead has somewhere to jump), `small` with a few entries and the 2 MiB file.
function serverFolders() {
  const home = spawnSync("sh", ["-c", `getent passwd ${SSH_USER} | cut -d: -f6`], { encoding: "utf8" }).stdout.trim();
  const base = path.join(home, `kd-bench-files-${process.pid}`);
  const big = path.join(base, "big");
  const small = path.join(base, "small");
  mkdirSync(big, { recursive: true });
  mkdirSync(small, { recursive: true });
  const letters = "abcdefghijklmnopqrstuvwxyz";
  for (let i = 0; i < ENTRIES; i++) {
    writeFileSync(path.join(big, `${letters[i % 26]}-entry-${String(i).padStart(5, "0")}.dat`), "");
  }
  for (const name of ["alpha.txt", "beta.txt"]) writeFileSync(path.join(small, name), `${name}\n`);
  const line = "2026-12-14T10:00:00Z worker-17 request served in 12 ms status=200 path=/api/v1/items\n";
  let text = "";
  while (text.length < EDITOR_BYTES) text += line;
  writeFileSync(path.join(small, "large.log"), text.slice(0, EDITOR_BYTES));
  spawnSync("chown", ["-R", `${SSH_USER}:`, base]);
  return { base, big, small };
}

// The floor: the back end alone, on a connection of its own, lists the folder and reads the file.
async function openFloor(app, sessionId) {
  const driver = startDriver(app);
  try {
    await driver.must("unlock_store", { password: MASTER });
    await driver.must("connect_ssh", { sessionId, tabId: "floor", cols: 80, rows: 24 });
    await driver.must("sftp_open", { tabId: "floor" });
  } catch (e) {
    await driver.stop();
    throw e;
  }
  const timedCall = async (cmd, args) => {
    const t0 = performance.now();
    const value = await driver.must(cmd, { tabId: "floor", ...args });
    return { ms: performance.now() - t0, value };
  };
  return {
    async list(dir) {
      const r = await timedCall("sftp_list_dir", { path: dir });
      if (r.value.length !== ENTRIES) throw new Error(`the driver listed ${r.value.length} entries`);
      return r.ms;
    },
    async read(file) {
      const r = await timedCall("sftp_read_file", { path: file });
      if (r.value.length !== EDITOR_BYTES) throw new Error(`the driver read ${r.value.length} characters`);
      return r.ms;
    },
    async close() {
      await driver.must("disconnect_ssh", { tabId: "floor" }).catch(() => {});
      await driver.stop();
    },
  };
}

const PANEL = `document.querySelector('.right-panel-slot:not([hidden]) [id^="right-tabpanel-files-"]')`;

// A script that fires `start` (statements acting on the page) and answers, in milliseconds, when
// `ready` (an expression) first held after a change of the page (`dom`) and the frame after it
// (`frame`). The page's policy forbids eval, so both are part of the script itself.
const timed = (start, ready) => `
  const done = arguments[arguments.length - 1];
  const panel = ${PANEL};
  const ready = () => { try { return ${ready}; } catch { return false; } };
  let t0 = 0;
  let finished = false;
  // When the large answer (the listing, the file's text) arrived: what follows is the page's own
  // work. Small answers of the tab's other tools may come in between and do not count.
  const target = window.__keldarion;
  const receive = target.receive;
  let replyAt = 0;
  target.receive = function (msg) {
    const v = msg && msg.kind === "reply" ? msg.value : null;
    if ((typeof v === "string" && v.length > 100000) || (Array.isArray(v) && v.length > 1000)) replyAt = performance.now();
    return receive.apply(this, arguments);
  };
  const finish = () => {
    if (finished) return;
    finished = true;
    observer.disconnect();
    target.receive = receive;
    const dom = performance.now() - t0;
    const reply = replyAt ? replyAt - t0 : 0;
    requestAnimationFrame(() => {
      // raf: the frame's callbacks start; frame: it is painted and the next task runs.
      const raf = performance.now() - t0;
      setTimeout(() => done({ reply, dom, raf, frame: performance.now() - t0 }), 0);
    });
  };
  const observer = new MutationObserver(() => ready() && finish());
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  const poll = () => { if (finished) return; if (ready()) finish(); else requestAnimationFrame(poll); };
  t0 = performance.now();
  ${start}
  requestAnimationFrame(poll);
  setTimeout(() => {
    if (finished) return;
    finished = true;
    observer.disconnect();
    target.receive = receive;
    done({ error: "timed out" });
  }, 30000);
`;

const shownPath = `${PANEL}.querySelector('.sftp-path-bar')?.title.split('\\n')[0]`;
const listed = (dir, rows) =>
  `${shownPath} === ${JSON.stringify(dir)} && !panel.querySelector('.sftp-spinner') && ` +
  `panel.querySelectorAll('.sftp-entry').length >= ${rows}`;

// The path field opened and filled; the timed part is its Enter.
async function fillPath(app, dir) {
  await app.exec(`${PANEL}.querySelector('.sftp-path-bar').click();`);
  await app.waitFor(() => app.exec(`return !!${PANEL}.querySelector('.sftp-path-input')`), { what: "the path field" });
  await app.exec(`
    const input = ${PANEL}.querySelector('.sftp-path-input');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
    input.dispatchEvent(new Event('input', { bubbles: true }));`, dir);
}

const pressEnter = `panel.querySelector('.sftp-path-input').dispatchEvent(
  new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`;

async function navigate(app, dir, rows) {
  await fillPath(app, dir);
  const r = await app.execAsync(timed(pressEnter, listed(dir, rows)));
  if (r.error) throw new Error(`listing ${dir}: ${r.error}`);
  return r;
}

// The rows on screen cover the list's window from top to bottom.
const covered = `(() => {
  const area = panel.querySelector('.sftp-list-area').getBoundingClientRect();
  const rows = [...panel.querySelectorAll('.sftp-entry')].map((r) => r.getBoundingClientRect());
  return rows.some((r) => r.top <= area.top + 1 && r.bottom > area.top) &&
    rows.some((r) => r.top < area.bottom - 1 && r.bottom >= area.bottom - 1);
})()`;

const selectedOnScreen = (prefix) => `(() => {
  const sel = panel.querySelector('.sftp-entry--selected');
  if (!sel || !sel.querySelector('.sftp-entry-name').textContent.startsWith(${JSON.stringify(prefix)})) return false;
  const area = panel.querySelector('.sftp-list-area').getBoundingClientRect();
  const r = sel.getBoundingClientRect();
  return r.top >= area.top - 1 && r.bottom <= area.bottom + 1;
})()`;

// One command through the window's bridge, timed in the page from the message to the parsed
// reply (WebDriver's own transport of a large answer would swamp the figure).
async function pageCall(app, cmd, args) {
  const r = await app.execAsync(`
    const [cmd, args, done] = arguments;
    const id = 2100000000 + Math.floor(Math.random() * 10000000);
    const target = window.__keldarion;
    const previous = target.receive;
    const t0 = performance.now();
    target.receive = function (msg) {
      const m = typeof msg === "string" ? JSON.parse(msg) : msg;
      if (m && m.kind === "reply" && m.id === id) {
        target.receive = previous;
        done(m.ok ? { ms: performance.now() - t0 } : { error: String(m.error) });
        return;
      }
      return previous.apply(this, arguments);
    };
    window.webkit.messageHandlers.keldarion.postMessage(JSON.stringify({ id, cmd, args }));`, cmd, args);
  if (r.error) throw new Error(`${cmd}: ${r.error}`);
  return r.ms;
}

async function main() {
  const { base, big, small } = serverFolders();
  const sshd = await startSshd(null);
  const app = await launchApp(null);
  let floor = null;
  try {
    await firstRun(app, MASTER);
    await addPasswordSession(app, sshd);
    await openConnectedTab(app);
    await openTool(app, "Files");
    await app.clickXpath(button("Connect SFTP"));
    await app.waitFor(() => app.exists('.sftp-panel[data-sftp-state="ready"] .sftp-entry'), {
      what: "the first listing", timeoutMs: 30000,
    });
    // The editor loads in the background a second after the session opens, as in use.
    await sleep(3000);

    const open = [];
    const scroll = [];
    const typeAhead = [];
    const editor = [];
    const floorList = [];
    const floorRead = [];
    const bridge = [];
    const readFile = [];
    const largeFile = `${small}/large.log`;
    const tabId = await app.exec(`return ${PANEL}.id.replace("right-tabpanel-files-", "")`);
    const data = await app.invoke("get_all_data");
    floor = await openFloor(app, data.value.sessions[0].id);
    // Each run measures the floor, the bridge and the window side by side: the machine's load
    // changes over a run of minutes.
    for (let run = 0; run < RUNS; run++) {
      for (let i = 0; i < 2; i++) {
        floorList.push(await floor.list(big));
        floorRead.push(await floor.read(largeFile));
        bridge.push(await pageCall(app, "sftp_list_dir", { tabId, path: big }));
        readFile.push(await pageCall(app, "sftp_read_file", { tabId, path: largeFile }));
      }
      await navigate(app, small, 3);
      open.push(await navigate(app, big, 1));

      const positions = [0.5, 0.9, 0.1, 0.75, 0.3, 1, 0];
      for (const f of positions) {
        const start = `const a = panel.querySelector('.sftp-list-area'); a.scrollTop = (a.scrollHeight - a.clientHeight) * ${f};`;
        const r = await app.execAsync(timed(start, covered));
        if (r.error) throw new Error(`scrolling: ${r.error}`);
        scroll.push(r);
      }

      await app.exec(`${PANEL}.querySelector('.sftp-list-area').focus();`);
      for (const key of "mqcxhtabz") {
        const start = `panel.querySelector('.sftp-list-area').dispatchEvent(
          new KeyboardEvent('keydown', { key: '${key}', bubbles: true, cancelable: true }));`;
        const r = await app.execAsync(timed(start, selectedOnScreen(`${key}-entry-`)));
        if (r.error) throw new Error(`type-ahead ${key}: ${r.error}`);
        typeAhead.push(r);
      }

      await navigate(app, small, 3);
      const dbl = `panel.querySelector('[data-path="${largeFile}"]').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`;
      const shown = `(() => { const l = document.querySelector('.file-editor--open .monaco-editor .view-line');
        return !!l && l.textContent.includes('worker-17'); })()`;
      const r = await app.execAsync(timed(dbl, shown));
      if (r.error) throw new Error(`the editor: ${r.error}`);
      editor.push(r);
      await app.click('.file-editor-header button[aria-label="Close"]');
      await app.waitFor(async () => !(await app.exists(".file-editor")), { what: "the editor to close" });
    }

    const floorStats = stats(floorList);
    const rendered = stats(open.map((r) => r.frame));
    const budget = 2 * floorStats.median + 100;
    console.log(JSON.stringify({
      entries: ENTRIES,
      openFolderMs: {
        driverSftpListDir: floorStats,
        windowBridgeSftpListDir: stats(bridge),
        renderedList: {
          reply: stats(open.map((r) => r.reply)),
          dom: stats(open.map((r) => r.dom)),
          frame: rendered,
        },
        target: `rendered <= 2 x floor + 100 ms = ${Math.round(budget)} ms (median)`,
        met: rendered.median <= budget,
      },
      scrollToFrameMs: stats(scroll.map((r) => r.frame)),
      typeAheadToFrameMs: stats(typeAhead.map((r) => r.frame)),
      editor2MiBMs: {
        driverSftpReadFile: stats(floorRead),
        windowBridgeSftpReadFile: stats(readFile),
        reply: stats(editor.map((r) => r.reply)),
        dom: stats(editor.map((r) => r.dom)),
        raf: stats(editor.map((r) => r.raf)),
        frame: stats(editor.map((r) => r.frame)),
        target: "under 500 ms (median)",
        met: stats(editor.map((r) => r.frame)).median < 500,
      },
    }, null, 2));
  } catch (e) {
    console.error(`failed; the screen is in ${await app.screenshot("bench-files-failure")}`);
    throw e;
  } finally {
    await floor?.close();
    await app.close();
    sshd.stop();
    rmSync(base, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
