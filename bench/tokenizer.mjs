// The npm package's side of bench/tokenizer_bench.cpp: counts the tokens of each named text
// file `reps` times and prints one JSON object per file with the times in seconds. A file
// too slow to count whole within `limitSec` is measured on its largest prefix that is, and that
// size is reported.
//   node bench/tokenizer.mjs REPS LIMIT_SEC FILE...
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../ui/package.json"));
const { getEncoding } = require("js-tiktoken");

const [reps, limitSec, ...files] = process.argv.slice(2);
const enc = getEncoding("cl100k_base");
const time = (text) => {
  const t0 = process.hrtime.bigint();
  const n = enc.encode(text, "all").length;
  return { n, s: Number(process.hrtime.bigint() - t0) / 1e9 };
};
for (const file of files) {
  const full = readFileSync(file, "utf8");
  // Grow a prefix from 1 KB, doubling while the next count should stay within the limit
  // (the run of one letter is quadratic here, so a doubling costs four times as much).
  let size = Math.min(full.length, 1024);
  let text = full.slice(0, size);
  let first = time(text);
  while (size < full.length && first.s * 4 <= Number(limitSec)) {
    size = Math.min(full.length, size * 2);
    text = full.slice(0, size);
    first = time(text);
  }
  const times = [first.s];
  for (let i = 1; i < Number(reps); i++) times.push(time(text).s);
  console.log(JSON.stringify({ file, bytes: Buffer.byteLength(text), tokens: first.n, times }));
}
