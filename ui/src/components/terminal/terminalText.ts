// Pure helpers of the terminal view: the byte encodings of the IPC, OSC 7 reports, the
// shell-integration line, cd quoting, link checks and the context around the cursor.

const encoder = new TextEncoder();

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  // Chunked so a large paste does not overflow the argument list.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

export const textToBase64 = (text: string): string => bytesToBase64(encoder.encode(text));

/** xterm's binary data: one character per byte. */
export function binaryStringToBase64(data: string): string {
  const bytes = new Uint8Array(data.length);
  for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 0xff;
  return bytesToBase64(bytes);
}

/** Null when the payload is not valid base64. */
export function base64ToBytes(payload: unknown): Uint8Array | null {
  if (typeof payload !== "string") return null;
  let binary: string;
  try {
    binary = atob(payload);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The working directory of an OSC 7 payload ("file://host/path"), or null. */
export function parseOsc7(payload: string): string | null {
  const match = /^file:\/\/([^/]*)(\/.*)$/s.exec(payload);
  if (!match) return null;
  try {
    return decodeURIComponent(match[2]);
  } catch {
    return null;
  }
}

/** How many lines the echoed integration line may take up on screen. */
export function shellIntegrationLineCount(cols: number, rows: number): number {
  const w = Math.max(20, cols);
  const h = Math.max(2, rows);
  return Math.max(1, Math.min(Math.ceil(337 / w) + 1, h - 1));
}

/**
 * Makes bash and zsh report their directory with OSC 7 before every prompt, then wipes its own
 * echo from the screen and, in bash, from the history. Sent with a leading blank so shells that
 * ignore space-prefixed commands keep it out of the history too.
 */
export function shellIntegrationText(lineCount: number): string {
  const head =
    `__kd='printf "\\033]7;file://%s%s\\007" "$HOSTNAME" "$PWD"'; ` +
    `if [ -n "$BASH_VERSION" ]; then PROMPT_COMMAND="$__kd"; elif [ -n "$ZSH_VERSION" ]; then `;
  // eval fixes the printf text into the function, so precmd outlives the variable.
  const zshHook = `eval "precmd() { $__kd; }"`;
  const tail =
    `; fi; unset __kd; printf '\\033[${lineCount}F\\033[J'; ` +
    `[ -n "$BASH_VERSION" ] && case "$(history 1)" in *__kd*) history -d "$(history 1 | awk '{print $1}')" 2>/dev/null ;; esac`;
  return ` ${head}${zshHook}${tail}\r`;
}

/** A cd that the shell reads as one argument, whatever quotes the path holds. */
export function cdCommand(path: string): string {
  return `cd '${path.replace(/'/g, "'\\''")}'\r`;
}

export interface LinkTarget {
  uri: string;
  host: string;
}

/** Only plain http and https links without credentials are offered for opening. */
export function linkTarget(uri: string): LinkTarget | null {
  let url: URL;
  try {
    url = new URL(uri);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (url.username !== "" || url.password !== "") return null;
  return { uri, host: url.host };
}

export interface BufferLike {
  baseY: number;
  cursorY: number;
  length: number;
  getLine(y: number): { isWrapped: boolean; translateToString(trimRight?: boolean): string } | undefined;
}

/** The most the context may hold; the back end refuses anything longer. */
const CONTEXT_BYTE_BUDGET = 100_000;

/**
 * The cursor's line and up to 50 lines above it, right-trimmed, joined by "\n". A line is what
 * the program printed: rows the screen wrapped are joined back, so a keyword and its value on
 * two rows reach redaction together. Older lines that would overflow the byte budget are left
 * out whole rather than cut.
 */
export function terminalContext(buffer: BufferLike): string {
  const cursor = buffer.baseY + buffer.cursorY;
  // The cursor's line runs on over the wrapped rows below it.
  let last = cursor;
  while (last + 1 < buffer.length && buffer.getLine(last + 1)?.isWrapped) last++;
  const lines: string[] = [];
  let bytes = 0;
  let end = last;
  while (end >= 0 && lines.length < 51) {
    let start = end;
    while (start > 0 && buffer.getLine(start)?.isWrapped) start--;
    let text = "";
    for (let y = start; y <= end; y++) {
      // A row that goes on below is full width: its trailing blanks belong to the line.
      text += buffer.getLine(y)?.translateToString(y === end) ?? "";
    }
    text = text.replace(/\s+$/, "");
    const size = encoder.encode(text).length + 1;
    if (lines.length > 0 && bytes + size > CONTEXT_BYTE_BUDGET) break;
    lines.push(text);
    bytes += size;
    end = start - 1;
  }
  return lines.reverse().join("\n");
}
