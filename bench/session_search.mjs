// Benchmark of the sidebar's session search in the real window (run through
// bench/session_search.sh): BENCH_SESSIONS saved sessions (default "500,1000", each count a
// fresh program) spread over 40 folders, 10 of them nested; then a query typed key by key into
// the search box, each key timed in the page from its input event to the next frame after
// React's commit:
//  - "all": every key keeps every session shown ("srv-", each session's name starts so);
//  - "none": from the first key on nothing matches ("zq!x").
// The query is cleared between runs (not timed). Repeated BENCH_RUNS times; min, median and max
// per key over all keys of all runs. Prints JSON.
import { firstRun } from "../tests/e2e/flows.mjs";
import { KEY, launchApp } from "../tests/e2e/harness.mjs";
import { stats } from "./stats.mjs";

const RUNS = Number(process.env.BENCH_RUNS || 5);
const COUNTS = (process.env.BENCH_SESSIONS || "500,1000").split(",").map(Number);
const FOLDERS = 40;
const MASTER = "bench-Pass-1";
const QUERIES = { all: "srv-", none: "zq!x" };

// Sets the search box's text as a typed key does and answers the time to the commit (`sync`)
// and to the next frame after it (`frame`), in milliseconds.
const typeTimed = (text) => `
  const done = arguments[arguments.length - 1];
  const input = document.querySelector('.sidebar__search input');
  const t0 = performance.now();
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, ${JSON.stringify(text)});
  input.dispatchEvent(new Event('input', { bubbles: true }));
  const sync = performance.now() - t0;
  requestAnimationFrame(() => setTimeout(() => done({ sync, frame: performance.now() - t0 }), 0));
`;

async function fill(app, count) {
  const folders = [];
  for (let i = 0; i < FOLDERS; i++) {
    // Every fourth folder of the second half sits inside one of the first half.
    const parent = i >= FOLDERS / 2 && i % 4 === 0 ? folders[i - FOLDERS / 2].id : null;
    const folder = { id: `f-${i}`, name: `Group ${i}`, parent_id: parent, color: "#58a6ff", sort_order: i };
    const r = await app.invoke("save_folder_cmd", { folder });
    if (!r.ok) throw new Error(`save_folder_cmd: ${r.error}`);
    folders.push(folder);
  }
  for (let i = 0; i < count; i++) {
    const session = {
      id: `s-${i}`, name: `srv-${String(i).padStart(4, "0")}`, host: `10.${i >> 8}.${i & 255}.${(i * 7) % 250 + 1}`,
      port: 22, username: ["root", "deploy", "admin"][i % 3], auth_method: { type: "Password" },
      folder_id: i % 10 === 0 ? null : folders[i % FOLDERS].id, sort_order: i,
    };
    const r = await app.invoke("save_session_cmd", { session, password: null });
    if (!r.ok) throw new Error(`save_session_cmd: ${r.error}`);
  }
}

async function measure(count) {
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  try {
    const app = await launchApp(t);
    await firstRun(app, MASTER);
    await fill(app, count);
    // The page reads the store once at unlock: load it again with the sessions in.
    await app.exec("location.reload()");
    await app.waitForPage();
    // The back end stays unlocked across the reload; a locked one asks again.
    await app.waitFor(async () => (await app.exists(".sidebar")) || (await app.exists('input[placeholder="Enter password"]')),
      { what: "the page after the reload", timeoutMs: 30000 });
    if (!(await app.exists(".sidebar"))) await app.type('input[placeholder="Enter password"]', MASTER + KEY.ENTER);
    await app.waitFor(async () => (await app.findAll(".tree-row")).length >= FOLDERS / 2, { what: "the tree" });
    const out = {};
    for (const [kind, query] of Object.entries(QUERIES)) {
      const sync = [];
      const frame = [];
      let shown = 0;
      for (let run = 0; run < RUNS; run++) {
        for (let k = 1; k <= query.length; k++) {
          const r = await app.execAsync(typeTimed(query.slice(0, k)));
          sync.push(r.sync);
          frame.push(r.frame);
        }
        shown = await app.exec("return document.querySelectorAll('.tree-row--session').length");
        await app.execAsync(typeTimed(""));
      }
      out[kind] = { keyToCommitMs: stats(sync), keyToFrameMs: stats(frame), sessionsShownAfterLastKey: shown };
    }
    return out;
  } finally {
    for (const fn of cleanups.reverse()) await fn();
  }
}

const results = {};
for (const count of COUNTS) results[`${count} sessions`] = await measure(count);
console.log(JSON.stringify({ runs: RUNS, folders: FOLDERS, results }, null, 2));
