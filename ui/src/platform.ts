// The only page code that talks to the native shell. Everything else goes through here,
// so views can be tested against a mock of this module.

export type EventHandler<T> = (event: { payload: T }) => void;
export type Unlisten = () => void;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export type MessageKind = "info" | "warning" | "error";

interface ReplyMessage {
  kind: "reply";
  id: number;
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

interface EventMessage {
  kind: "event";
  name: string;
  payload: unknown;
}

type ShellMessage = ReplyMessage | EventMessage;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

interface MessageHandler {
  postMessage(text: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { keldarion?: MessageHandler; keldarionOutput?: MessageHandler } };
    __keldarion?: {
      receive(message: unknown): void;
      receiveAll(text: string): void;
      output(tabId: string, bytes: Uint8Array): void;
      outputBuffer(size: number): Uint8Array;
    };
    /** Set by the shell's page extension: tabs' output can come as bytes. */
    __keldarionBytes?: boolean;
  }
}

const FILE_DROP_EVENT = "keldarion://file-drop";
const FILE_DRAG_EVENT = "keldarion://file-drag";

let nextId = 1;
const pending = new Map<number, Pending>();
// Each event's handlers, replaced (never changed in place) when one comes or goes: a delivery
// walks the ones it started with while a handler unlistens or listens, and copies nothing.
const listeners = new Map<string, readonly EventHandler<unknown>[]>();

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

function deliverEvent(name: string, payload: unknown): void {
  const handlers = listeners.get(name);
  if (!handlers) return;
  for (const handler of handlers) {
    try {
      handler({ payload });
    } catch (e) {
      console.error(`Listener for "${name}" failed:`, e);
    }
  }
}

function receive(raw: unknown): void {
  let message: ShellMessage;
  try {
    message = (typeof raw === "string" ? JSON.parse(raw) : raw) as ShellMessage;
  } catch (e) {
    console.error("Unreadable message from the shell:", e);
    return;
  }
  if (!message || typeof message !== "object") return;
  if (message.kind === "reply") {
    const waiter = pending.get(message.id);
    if (!waiter) return;
    pending.delete(message.id);
    if (message.ok) waiter.resolve(message.value ?? null);
    else waiter.reject(errorText(message.error));
  } else if (message.kind === "event") {
    deliverEvent(message.name, message.payload ?? null);
  }
}

// The shell's page extension calls this with a batch of messages, a JSON array, read once here
// and handed to `receive` one by one in order (through the window's receiver, so wrappers of it
// see each message). One that fails does not hold back the rest.
function receiveAll(text: string): void {
  let messages: unknown;
  try {
    messages = JSON.parse(text);
  } catch (e) {
    console.error("Unreadable messages from the shell:", e);
    return;
  }
  if (!Array.isArray(messages)) return;
  for (const message of messages) {
    try {
      const target = window.__keldarion;
      if (target) target.receive(message);
      else receive(message);
    } catch (e) {
      console.error("A message from the shell failed:", e);
    }
  }
}

const outputReaders = new Map<string, (bytes: Uint8Array, release: () => void) => void>();

// Output messages are at most this large; the shell copies each large one into one of these
// buffers, taken back once the terminal has parsed it, instead of a fresh array per message: a
// flood brings hundreds a second, and a fresh one costs the page's thread its allocation and
// zeroing. Small messages are cheap to allocate and would each hold a whole buffer.
export const OUTPUT_BUFFER_BYTES = 128 * 1024;
const OUTPUT_POOLED_BYTES = OUTPUT_BUFFER_BYTES / 4;
// The page holds ten full messages while it draws, plus a few in the terminal's hands. The pool
// is let go once output has stopped coming for a while, so a page at rest keeps none.
const OUTPUT_POOL_LIMIT = 24;
const OUTPUT_POOL_IDLE_MS = 5000;
const freeOutputBuffers: ArrayBuffer[] = [];
let lastOutputBuffer = 0;
let poolSweep: ReturnType<typeof setTimeout> | null = null;

function sweepOutputPool(): void {
  const idle = performance.now() - lastOutputBuffer;
  if (idle >= OUTPUT_POOL_IDLE_MS) {
    freeOutputBuffers.length = 0;
    poolSweep = null;
  } else poolSweep = setTimeout(sweepOutputPool, OUTPUT_POOL_IDLE_MS - idle);
}

// The shell's page extension calls this for room to copy a message of `size` bytes into.
function outputBuffer(size: number): Uint8Array {
  if (size < OUTPUT_POOLED_BYTES || size > OUTPUT_BUFFER_BYTES) return new Uint8Array(size);
  lastOutputBuffer = performance.now();
  return new Uint8Array(freeOutputBuffers.pop() ?? new ArrayBuffer(OUTPUT_BUFFER_BYTES), 0, size);
}

// Once per message; a buffer the pool did not give, or one past its limit, is left to the
// collector.
function releaser(bytes: Uint8Array): () => void {
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const buffer = bytes.buffer;
    if (
      buffer instanceof ArrayBuffer &&
      buffer.byteLength === OUTPUT_BUFFER_BYTES &&
      freeOutputBuffers.length < OUTPUT_POOL_LIMIT
    ) {
      freeOutputBuffers.push(buffer);
      poolSweep ??= setTimeout(sweepOutputPool, OUTPUT_POOL_IDLE_MS);
    }
  };
}

// The shell's page extension calls this with a tab's output.
function output(tabId: string, bytes: Uint8Array): void {
  const release = releaser(bytes);
  const reader = outputReaders.get(tabId);
  if (!reader) {
    release();
    return;
  }
  try {
    reader(bytes, release);
  } catch (e) {
    console.error(`Output reader of ${tabId} failed:`, e);
  }
}

if (typeof window !== "undefined") {
  window.__keldarion = { receive, receiveAll, output, outputBuffer };
}

function channel(): MessageHandler | undefined {
  if (typeof window === "undefined") return undefined;
  return window.webkit?.messageHandlers?.keldarion;
}

/** Calls a back-end command (or a "plugin:" command of the shell). Rejects with the error text. */
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = channel();
  if (!handler) return Promise.reject("The application shell is not available");
  const id = nextId++;
  let text: string;
  try {
    text = JSON.stringify({ id, cmd: name, args });
  } catch (e) {
    return Promise.reject(errorText(e));
  }
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      handler.postMessage(text);
    } catch (e) {
      pending.delete(id);
      reject(errorText(e));
    }
  });
}

/** Subscribes to a shell event; resolves with the function that ends the subscription. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  // Wrap so the same handler registered twice gets two independent subscriptions.
  const entry: EventHandler<unknown> = (e) => handler(e as { payload: T });
  listeners.set(event, [...(listeners.get(event) ?? []), entry]);
  let active = true;
  const unlisten: Unlisten = () => {
    if (!active) return;
    active = false;
    const rest = listeners.get(event)?.filter((h) => h !== entry) ?? [];
    if (rest.length > 0) listeners.set(event, rest);
    else listeners.delete(event);
  };
  return Promise.resolve(unlisten);
}

// Past this much a task's acknowledgements go at once. Each message costs the page's own thread,
// which under a flood is the terminal's parsing, so this is above what one task hands on.
const ACK_BATCH_BYTES = 1024 * 1024;

/** A tab's terminal output read as raw bytes from the shell. */
export interface OutputStream {
  /** Tells the shell that `bytes` of the stream reached the terminal (or were dropped). */
  acknowledge(bytes: number): void;
  /** Lets go of the stream; the shell then sends the tab's output as events again. */
  close(): void;
}

/**
 * Opens the stream of a tab's terminal output: its bytes go to `onBytes` in order, each with its
 * `release`, to be called once nothing reads those bytes any more (their buffer is then reused;
 * one never released is only collected). Output the shell sent before keeps arriving as
 * "ssh-data-" events, ahead of the stream's first byte, and so does everything when the shell
 * does not stream: listen to both. `onInterruptTaken` is
 * called, in its place among the bytes, where the shell took an interrupt key (Ctrl-C, Ctrl-\,
 * Ctrl-Z) typed in the tab. Null without the shell.
 */
export function openOutputStream(
  tabId: string,
  onBytes: (bytes: Uint8Array, release: () => void) => void,
  onInterruptTaken: () => void = () => {},
): OutputStream | null {
  const control = typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.keldarionOutput;
  if (!control || window.__keldarionBytes !== true) return null;
  let open = true;
  // A piece without bytes is the shell's mark of an interrupt.
  const reader = (bytes: Uint8Array, release: () => void) => {
    if (open && bytes.length > 0) return onBytes(bytes, release);
    release();
    if (open) onInterruptTaken();
  };
  const post = (text: string) => {
    try {
      control.postMessage(text);
    } catch (e) {
      console.error("Output stream message failed:", e);
    }
  };
  outputReaders.set(tabId, reader);
  post(`open ${tabId}`);
  // Acknowledgements of one task go as one message: fewer messages, same window. A microtask,
  // not a timer: a page busy drawing a flood runs timers late and would starve the shell.
  let unsent = 0;
  let scheduled = false;
  const flush = () => {
    scheduled = false;
    if (!open || unsent <= 0) return;
    const bytes = unsent;
    unsent = 0;
    post(`${bytes} ${tabId}`);
  };
  return {
    acknowledge(bytes: number) {
      if (!open || bytes <= 0) return;
      unsent += bytes;
      if (unsent >= ACK_BATCH_BYTES) flush();
      else if (!scheduled) {
        scheduled = true;
        queueMicrotask(flush);
      }
    },
    close() {
      if (!open) return;
      open = false;
      if (outputReaders.get(tabId) === reader) outputReaders.delete(tabId);
      post(`close ${tabId}`);
    },
  };
}

export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog.open", { ...options });
}

export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog.save", { ...options });
}

export function message(text: string, options: { title?: string; kind?: MessageKind } = {}): Promise<void> {
  return invoke<null>("plugin:dialog.message", { ...options, message: text }).then(() => undefined);
}

export function confirmDialog(text: string, options: { title?: string; kind?: MessageKind } = {}): Promise<boolean> {
  return invoke<boolean>("plugin:dialog.confirm", { ...options, message: text }).then((v) => v === true);
}

/**
 * What closing the window now would lose (unsaved edits, running transfers), one line each. The
 * window keeps it and asks before it closes while the list is not empty; it never has to ask
 * the page, so a page that hangs cannot hold the window open.
 */
export function setCloseQuestion(items: string[]): Promise<void> {
  return invoke<null>("plugin:window.closeQuestion", { items }).then(() => undefined);
}

export function readTextFile(path: string): Promise<string> {
  return invoke<string>("plugin:fs.readText", { path });
}

export function writeTextFile(path: string, contents: string): Promise<void> {
  return invoke<null>("plugin:fs.writeText", { path, contents }).then(() => undefined);
}

export function openExternal(url: string): Promise<void> {
  return invoke<null>("plugin:shell.open", { url }).then(() => undefined);
}

/** A point of the page, in CSS pixels from its top left corner. */
export interface PagePoint {
  x: number;
  y: number;
}

/** Paths of files dropped on the window, which of them are folders, and where they were let go (null: not said). */
export function onFileDrop(
  handler: (paths: string[], folders: string[], at: PagePoint | null) => void,
): Promise<Unlisten> {
  return listen<{ paths?: unknown; folders?: unknown; x?: unknown; y?: unknown }>(FILE_DROP_EVENT, (e) => {
    const texts = (v: unknown) => (Array.isArray(v) ? v.filter((p): p is string => typeof p === "string") : []);
    const { x, y } = e.payload ?? {};
    const at = typeof x === "number" && typeof y === "number" ? { x, y } : null;
    handler(texts(e.payload?.paths), texts(e.payload?.folders), at);
  });
}

/** Files dragged from outside entering (true) or leaving (false) the window, before any drop. */
export function onFileDrag(handler: (over: boolean) => void): Promise<Unlisten> {
  return listen<{ over?: unknown }>(FILE_DRAG_EVENT, (e) => handler(e.payload?.over === true));
}

const TEXT_INPUTS = new Set(["text", "search", "url", "tel", "email", "password", "number"]);

/** A field the engine's edit menu (cut, copy, paste) works in. */
function isTextField(target: EventTarget | null): boolean {
  if (target instanceof HTMLTextAreaElement) return !target.disabled;
  if (target instanceof HTMLInputElement) return TEXT_INPUTS.has(target.type) && !target.disabled;
  return target instanceof HTMLElement && target.isContentEditable;
}

/**
 * The engine's own context menu shows only over a text field, where its Cut, Copy and Paste
 * work; everywhere else a right-click shows the page's own menu or nothing. A view that opens
 * its own menu prevents the default first. Returns the function that removes the guard.
 */
export function installEngineMenuGuard(doc: Document = document): () => void {
  const onMenu = (event: MouseEvent) => {
    if (!event.defaultPrevented && !isTextField(event.target)) event.preventDefault();
  };
  doc.addEventListener("contextmenu", onMenu);
  return () => doc.removeEventListener("contextmenu", onMenu);
}

const EXTERNAL_SCHEMES = /^(https?:|mailto:|tel:)/i;

/**
 * Clicked links that open in a new window go to the system's default handler instead of
 * navigating the page. Returns the function that removes the handler.
 */
export function installExternalLinks(doc: Document = document): () => void {
  const onClick = (event: MouseEvent) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const target = event.target as Element | null;
    const link = target?.closest?.("a") as HTMLAnchorElement | null;
    if (!link || link.target !== "_blank") return;
    const href = link.getAttribute("href") ?? "";
    if (!EXTERNAL_SCHEMES.test(href)) return;
    event.preventDefault();
    openExternal(link.href).catch((e) => console.error("Could not open link:", e));
  };
  doc.addEventListener("click", onClick);
  return () => doc.removeEventListener("click", onClick);
}
