// Which remote files open in the editor, and in which language.
import type { SftpEntry } from "../../lib/types";

const EDITABLE_EXTENSIONS = new Set(
  (
    "txt sh bash zsh fish yml yaml json xml html css conf cfg env log ini toml md markdown rst js ts jsx tsx " +
    "py rb go rs c cpp h hpp java kt swift sql graphql proto dockerfile makefile gitignore csv properties service timer"
  ).split(" "),
);

const EDITABLE_NAMES = new Set([
  "Makefile",
  "Dockerfile",
  "Vagrantfile",
  "Procfile",
  ".gitignore",
  ".env",
  ".bashrc",
  ".zshrc",
  ".profile",
  "README",
  "LICENSE",
  "CHANGELOG",
]);

// Files without an extension are mostly scripts and configuration; large ones rarely are.
const EXTENSIONLESS_LIMIT = 1048576;

/** The lower-cased text after the last "."; none when the dot is the name's first or last character. */
function extensionOf(name: string): string | null {
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return null;
  return name.slice(dot + 1).toLowerCase();
}

export function isEditable(entry: Pick<SftpEntry, "name" | "is_dir" | "size">): boolean {
  if (entry.is_dir) return false;
  const ext = extensionOf(entry.name);
  if (ext !== null && EDITABLE_EXTENSIONS.has(ext)) return true;
  if (EDITABLE_NAMES.has(entry.name)) return true;
  return ext === null && entry.size < EXTENSIONLESS_LIMIT;
}

const LANGUAGES: Readonly<Record<string, string>> = {
  json: "json",
  ts: "typescript",
  tsx: "typescript",
  js: "javascript",
  jsx: "javascript",
  py: "python",
  sh: "shell",
  bash: "shell",
  yml: "yaml",
  yaml: "yaml",
  md: "markdown",
  xml: "xml",
  html: "html",
  css: "css",
  toml: "toml",
  ini: "ini",
  conf: "plaintext",
  env: "plaintext",
  log: "plaintext",
  rs: "rust",
  go: "go",
  sql: "sql",
  dockerfile: "dockerfile",
};

/** Looked up by the text after the last "." of the whole path, so dotless names stay plain text. */
export function languageFor(path: string): string {
  const key = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  return Object.prototype.hasOwnProperty.call(LANGUAGES, key) ? LANGUAGES[key] : "plaintext";
}

export const fileNameOf = (path: string): string => path.slice(path.lastIndexOf("/") + 1);
