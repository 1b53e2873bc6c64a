// Writes cl100k_base.ranks from the ranks that the npm package js-tiktoken ships: one
// base64 token per line, the line number (from 0) being the token's rank. The split pattern
// and the special tokens are compiled into the tokenizer; this script stops when the
// package's differ, so a changed vocabulary cannot slip in unnoticed.
// Usage: node src/ai/data/convert_cl100k.mjs   (after `npm ci` in ui/)
import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../../../ui/package.json"));
const ranks = require("js-tiktoken/ranks/cl100k_base");

const expectedPattern =
  "('s|'S|'t|'T|'re|'rE|'Re|'RE|'ve|'vE|'Ve|'VE|'m|'M|'ll|'lL|'Ll|'LL|'d|'D)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const expectedSpecial = {
  "<|endoftext|>": 100257,
  "<|fim_prefix|>": 100258,
  "<|fim_middle|>": 100259,
  "<|fim_suffix|>": 100260,
  "<|endofprompt|>": 100276,
};
if (ranks.pat_str !== expectedPattern) throw new Error("split pattern changed");
if (JSON.stringify(ranks.special_tokens) !== JSON.stringify(expectedSpecial)) throw new Error("special tokens changed");

const byRank = [];
for (const line of ranks.bpe_ranks.split("\n").filter(Boolean)) {
  const [, offset, ...tokens] = line.split(" ");
  tokens.forEach((t, i) => (byRank[Number(offset) + i] = t));
}
for (let i = 0; i < byRank.length; i++) if (byRank[i] === undefined) throw new Error(`rank ${i} missing`);
writeFileSync(join(here, "cl100k_base.ranks"), byRank.join("\n") + "\n");
console.log(`${byRank.length} ranks written`);
