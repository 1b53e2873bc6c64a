// Reads a JSON array of texts on standard input and writes, as one JSON array, the cl100k
// token ids that the npm package js-tiktoken gives each (special tokens allowed), so the
// native tokenizer is checked against it. Needs `npm ci` in ui/.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../../ui/package.json"));
const { getEncoding } = require("js-tiktoken");

const enc = getEncoding("cl100k_base");
const texts = JSON.parse(readFileSync(0, "utf8"));
process.stdout.write(JSON.stringify(texts.map((t) => enc.encode(t, "all"))));
