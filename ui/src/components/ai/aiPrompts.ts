// The assistant panel's prompt templates, the guard against destructive commands and the
// token estimate: plain functions, so the panel only wires them to the view.

const FENCE = "```";

export const GENERATE_COMMAND_PROMPT = [
  `You are a Linux/Unix command expert. The user described what they want to do in plain English. Return ONLY the exact shell command inside a fenced code block (${FENCE}bash ... ${FENCE}). Do not include any explanation unless the user explicitly asks for one. Rules:`,
  "- Prefer one-liners when possible",
  "- Use cross-distro compatible flags",
  "- If the command is destructive (rm -rf, dd, mkfs, etc.), add a WARNING comment above it",
  "- If you are unsure, provide the safest option",
  "",
  "User wants to: {command_description}",
].join("\n");

export const EXPLAIN_OUTPUT_PROMPT = [
  "You are a Linux/Unix systems expert. The user selected terminal output that may contain an error, warning, or unexpected behavior. Analyze it and provide:",
  "1. **One-line summary** of what happened",
  "2. **Root cause** — why this occurred",
  "3. **Fix** — exact commands to resolve it (in fenced code blocks)",
  "4. **Other possible causes** — ranked by likelihood",
  "",
  "Terminal output:",
  FENCE,
  "{terminal_output}",
  FENCE,
].join("\n");

export const EXPLAIN_COMMAND_PROMPT = [
  "You are a Linux/Unix command expert. Break down this command in detail:",
  "- **Command**: name and purpose",
  "- **Flags**: explain each flag/option individually",
  "- **Arguments**: what each argument means",
  "- **Pipes & Redirections**: explain each stage if present",
  "- **Equivalent verbose form**: show the long-form flags if available",
  "- **Risk level**: Safe / Caution / Dangerous",
  "",
  "Command to explain:",
  FENCE,
  "{command}",
  FENCE,
].join("\n");

/**
 * The selection goes as terminal context, where the back end redacts secrets and bounds its
 * size; the prompt only points at it.
 */
export const EXPLAIN_SELECTION_PROMPT = fill(
  EXPLAIN_OUTPUT_PROMPT,
  "{terminal_output}",
  "(see the terminal context above)",
);

export const STOPPED_SUFFIX = "\n\n*(generation stopped)*";
export const MAX_MESSAGE_LENGTH = 50_000;
export const TOO_LONG_MESSAGE = "Message too long (max 50,000 characters).";
/** An answer that ended on an error, kept with what had arrived. */
export const CUT_SUFFIX = "\n\n*(answer cut off)*";

/** The refusal of a request whose template takes it past the limit: how much the user may type. */
export const tooLongWithTemplate = (prompt: string, typed: string): string =>
  `Message too long: with its template it is ${prompt.length.toLocaleString("en-US")} characters ` +
  `(max 50,000; this kind of request takes at most ${(MAX_MESSAGE_LENGTH - (prompt.length - typed.length)).toLocaleString("en-US")} typed characters).`;

/** Puts `text` in place of `placeholder` literally (no `$` patterns). */
function fill(template: string, placeholder: string, text: string): string {
  return template.replace(placeholder, () => text);
}

export interface OutgoingMessage {
  /** What the user's bubble shows. */
  display: string;
  /** What goes to the assistant. */
  prompt: string;
}

/** The display text and prompt for a typed message; null when there is nothing to send. */
export function composeMessage(input: string): OutgoingMessage | null {
  const text = input.trim();
  if (text === "") return null;
  if (text.startsWith("#")) {
    const description = text.slice(1).trim();
    if (description !== "") {
      return {
        display: `Generate command: ${description}`,
        prompt: fill(GENERATE_COMMAND_PROMPT, "{command_description}", description),
      };
    }
  } else if (text.toLowerCase().startsWith("explain:")) {
    const command = text.slice(8).trim();
    if (command !== "") {
      return { display: `Explain: ${command}`, prompt: fill(EXPLAIN_COMMAND_PROMPT, "{command}", command) };
    }
  }
  return { display: text, prompt: text };
}

export const DESTRUCTIVE_PATTERNS: readonly RegExp[] = [
  /\brm\s+(-\w*\s+)*-\w*r\w*f|\brm\s+(-\w*\s+)*-\w*f\w*r/i,
  /\bdd\b/i,
  /\bmkfs\b/i,
  /\bmkswap\b/i,
  /\bfdisk\b/i,
  /\bshred\b/i,
  /\bchmod\s+-R\b/i,
  /\bchown\s+-R\b/i,
  /:\s*>\s*\/|>\s*\/dev\/[sh]d/i,
  /:\(\)\s*\{.*:.*\|.*:.*\}/,
  /\bmv\s+.*\s+\/dev\/null\b/i,
  /\bwipefs\b/i,
];

export const isDestructiveCommand = (text: string): boolean => DESTRUCTIVE_PATTERNS.some((p) => p.test(text));

/** About four characters (UTF-16 code units) a token, over every message shown. */
export const estimateTokens = (contents: readonly string[]): number =>
  Math.ceil(contents.reduce((sum, c) => sum + c.length, 0) / 4);
