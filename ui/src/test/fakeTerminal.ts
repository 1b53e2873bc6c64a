// A stand-in for xterm.js: records what the view writes and lets a test type, select and
// feed OSC sequences.
type Listener<T> = (value: T) => void;

export class FakeTerminal {
  static instances: FakeTerminal[] = [];
  cols = 100;
  rows = 30;
  options: Record<string, unknown>;
  written: Array<string | Uint8Array> = [];
  selection = "";
  lines: string[] = [];
  cursor = { baseY: 0, cursorY: 0 };
  disposed = false;
  modes = { bracketedPasteMode: false };
  opened: HTMLElement | null = null;
  private dataListeners: Listener<string>[] = [];
  private oscHandlers = new Map<number, (data: string) => boolean>();

  parser = {
    registerOscHandler: (id: number, handler: (data: string) => boolean) => {
      this.oscHandlers.set(id, handler);
      return { dispose: () => this.oscHandlers.delete(id) };
    },
  };

  get buffer() {
    return {
      active: {
        baseY: this.cursor.baseY,
        cursorY: this.cursor.cursorY,
        getLine: (y: number) => (this.lines[y] === undefined ? undefined : { translateToString: () => this.lines[y] }),
      },
    };
  }

  constructor(options: Record<string, unknown>) {
    this.options = { ...options };
    FakeTerminal.instances.push(this);
  }

  static last(): FakeTerminal {
    const term = FakeTerminal.instances[FakeTerminal.instances.length - 1];
    if (!term) throw new Error("no terminal was created");
    return term;
  }

  /** How often the view gave the terminal the keyboard focus. */
  focused = 0;
  focus(): void {
    this.focused++;
  }
  loadAddon(): void {}
  open(el: HTMLElement): void {
    this.opened = el;
  }
  dispose(): void {
    this.disposed = true;
  }
  /** Write callbacks not yet called: the emulator has not parsed those chunks. */
  parsing: Array<() => void> = [];
  write(data: string | Uint8Array, done?: () => void): void {
    this.written.push(data);
    if (done) this.parsing.push(done);
  }
  finishParsing(): void {
    while (this.parsing.length) this.parsing.shift()!();
  }
  getSelection(): string {
    return this.selection;
  }
  hasSelection(): boolean {
    return this.selection !== "";
  }
  clearSelection(): void {
    this.selection = "";
  }
  keyHandler: ((e: KeyboardEvent) => boolean) | null = null;
  attachCustomKeyEventHandler(handler: (e: KeyboardEvent) => boolean): void {
    this.keyHandler = handler;
  }
  /** A key as the emulator sees it: true when it would handle the key itself. */
  press(init: KeyboardEventInit, type = "keydown"): { handled: boolean; event: KeyboardEvent } {
    const event = new KeyboardEvent(type, { cancelable: true, ...init });
    return { handled: this.keyHandler ? this.keyHandler(event) : true, event };
  }
  onData(listener: Listener<string>) {
    this.dataListeners.push(listener);
    return { dispose: () => (this.dataListeners = this.dataListeners.filter((l) => l !== listener)) };
  }
  onBinary() {
    return { dispose: () => {} };
  }

  type(text: string): void {
    for (const l of this.dataListeners) l(text);
  }
  /** Text given to the emulator as if typed (xterm's `input`). */
  input(text: string): void {
    this.type(text);
  }
  osc(id: number, data: string): boolean | undefined {
    return this.oscHandlers.get(id)?.(data);
  }
  /** Everything written, bytes joined before decoding as the emulator would. */
  writtenText(): string {
    const encoder = new TextEncoder();
    const parts = this.written.map((w) => (typeof w === "string" ? encoder.encode(w) : w));
    const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
      all.set(p, at);
      at += p.length;
    }
    return new TextDecoder().decode(all);
  }
}
