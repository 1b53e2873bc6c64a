// One tab's terminal outside React: the emulator, the shell's output and input, the connection
// attempts, links, the working folder reported by the shell (OSC 7) and the page events that
// other views of the tab send. The view mounts it on a host element and renders what it
// reports through its hooks.
import type { FitAddon } from "@xterm/addon-fit";
import type { Terminal } from "@xterm/xterm";
import { listenTo, sshCloseEvent, sshDataEvent, sshErrorEvent } from "../../lib/backendEvents";
import { connect_ssh, disconnect_ssh, ssh_resize, ssh_write } from "../../lib/commands";
import { hasControlCharacters } from "../../lib/controlCharacters";
import { onDemand } from "../../lib/onDemand";
import { errorText } from "../../lib/errors";
import { dispatchPageEvent, onPageEvent, type PageEventDetails } from "../../lib/events";
import { isMacPlatform, pagePlatform } from "../../lib/shortcutKeys";
import { pasteData, type PasteOutcome } from "../../lib/terminalPaste";
import { openOutputStream, type Unlisten } from "../../platform";
import { useDataStore } from "../../stores/dataStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { useTabStore } from "../../stores/tabStore";
import { connectFailureAction, passwordRefused } from "./connectFlow";
import { drawNow } from "./drawNow";
import { linkUnderPointer, PLAIN_LINK, type LinkKind } from "./linkAtPointer";
import { nextHiddenTask } from "./hiddenOutput";
import { flushesOutput, OutputPump } from "./outputPump";
import { afterKeysEnd, keyIsDown } from "../dialogs/keyRelease";
import { isRegionKey } from "../../lib/regions";
import { isLockRefusal } from "../../lib/vaultLock";
import { focusIsClaimed } from "../dialogs/keyboardRule";
import { clipboardKeyAction } from "./terminalKeys";
import {
  base64ToBytes,
  binaryStringToBase64,
  cdCommand,
  linkTarget,
  parseOsc7,
  shellIntegrationLineCount,
  shellIntegrationText,
  terminalContext,
  textToBase64,
  type LinkTarget,
} from "./terminalText";
import { terminalTheme } from "./themes";

// Output handed to the emulator at a time and kept after an interrupt: whatever it was already
// given is drawn before the shell's answer, so this bounds how late the prompt shows.
const DRAW_IN_FLIGHT_LIMIT = 32 * 1024;
// Room for the shell's answer to an interrupt; short lines (`yes`) make each byte costly to draw.
const DRAW_TAIL_LIMIT = 4 * 1024;
// One write of the emulator: each costs a parse call, a callback and a redraw request, so under
// a flood it gets the whole in-flight room at once.
const DRAW_PIECE_BYTES = DRAW_IN_FLIGHT_LIMIT;
// A hidden tab's output goes to its emulator in pieces this small, each parsed in a task of its
// own (see hiddenOutput): a click or a frame of the shown tab then waits for one short piece at
// most, not for a whole slice of the emulator's parsing (some 12 ms).
const HIDDEN_PIECE_BYTES = 4 * 1024;
// Output up to this size that follows typing into an idle terminal is the key's echo (or a short
// answer): drawn as soon as it is parsed rather than at the next frame.
const ECHO_BYTES = 1024;

export const FONT_WAIT_MS = 3000;
/** A tab's error when its saved session was deleted before it could connect. */
export const SESSION_GONE = "The saved session of this tab was deleted.";
export const SHELL_INTEGRATION_DELAY_MS = 1000;
export const SHELL_INTEGRATION_RETRY_MS = 300;
export const ECHO_SUPPRESSION_MS = 2000;

/** What the session reports to the view that mounted it; never called after dispose. */
export interface TerminalSessionHooks {
  /** The first connect of the tab (or any later one) succeeded. */
  connected(): void;
  /** The connect needs a password typed by the user; `refused`: the server turned one down. */
  passwordNeeded(refused: boolean): void;
  /** A right click on a selection. */
  selectionMenu(x: number, y: number, text: string): void;
  /** A link in the output was clicked; it leaves the app only once the user confirms. */
  linkClicked(target: LinkTarget): void;
  /**
   * Text pasted into the terminal (menu or keys, or handed over by another view with its
   * `subject`), not sent yet; answers whether it went.
   */
  pasted(text: string, subject?: string): Promise<PasteOutcome>;
}

type Timer = ReturnType<typeof setTimeout>;

declare global {
  interface Window {
    /** Set by the display benchmark: it feeds the emulator directly to find the drawing ceiling. */
    __kdTerminalCreated?: (tabId: string, term: Terminal) => void;
  }
}

function waitForFonts(limitMs: number): Promise<void> {
  const fonts = (document as Document & { fonts?: FontFaceSet }).fonts;
  if (!fonts?.ready) return Promise.resolve();
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    fonts.ready.then(
      () => {
        clearTimeout(timer);
        resolve();
      },
      () => {
        clearTimeout(timer);
        resolve();
      },
    );
  });
}

// The emulator is fetched with the first terminal, not with the page: most of a start shows
// none, and the page's first screen need not wait for its code.
const emulator = onDemand(() =>
  Promise.all([import("@xterm/xterm"), import("@xterm/addon-fit"), import("@xterm/addon-web-links")]),
);

const settingsNow = () => useSettingsStore.getState().settings;
const tabs = () => useTabStore.getState();
const fontFamilyOf = (family: unknown) => (typeof family === "string" && family !== "" ? family : "JetBrains Mono");

export class TerminalSession {
  private term: Terminal | null = null;
  private fit: FitAddon | null = null;
  private connected = false;
  private lastSize = { cols: 0, rows: 0 };
  private lastDir: string | null = null;
  private suppressEcho = false;
  private echoTimer: Timer | null = null;
  private tornDown = false;
  private canConnect = false;
  private attempt = 0;
  private readonly cleanups: Array<() => void> = [];
  private readonly timers = new Set<Timer>();
  private readonly unlistens: Promise<Unlisten>[] = [];
  private readonly onContextRequest = (e: Event) => {
    const detail = (e as CustomEvent<PageEventDetails["keldarion:get-terminal-context"]>).detail;
    if (!detail || detail.tabId !== this.tabId || !this.term) return;
    detail.result = terminalContext(this.term.buffer.active);
  };

  constructor(
    private readonly host: HTMLElement,
    private readonly tabId: string,
    private readonly sessionId: string,
    private readonly hooks: TerminalSessionHooks,
  ) {
    // Heard from mount: before the terminal exists the request stays unanswered.
    window.addEventListener("keldarion:get-terminal-context", this.onContextRequest);
    this.start().catch((e) => console.error("Terminal start failed:", e));
  }

  /**
   * Connects the tab: a reconnect writes its line and marks the tab connecting first; a typed
   * password is stored for the session once it worked. Does nothing before the terminal is up.
   */
  async connect(reconnect: boolean, passwordOverride?: string): Promise<void> {
    const term = this.term;
    if (this.tornDown || !term || !this.canConnect) return;
    // The back end knows the session no more: asking it would only answer "not found".
    if (tabs().tabs.find((t) => t.id === this.tabId)?.session_gone) {
      tabs().updateTabStatus(this.tabId, "error", SESSION_GONE);
      return;
    }
    const attempt = ++this.attempt;
    if (reconnect) {
      term.write("\r\n\x1b[33m--- reconnecting ---\x1b[0m\r\n");
      tabs().updateTabStatus(this.tabId, "connecting");
    }
    if (this.displayed()) this.fitNow();
    const cols = term.cols >= 2 ? term.cols : 80;
    const rows = term.rows >= 1 ? term.rows : 24;
    this.lastSize = { cols, rows };
    try {
      await connect_ssh(this.sessionId, this.tabId, passwordOverride ?? null, cols, rows);
    } catch (e) {
      // A view that is gone, or a newer attempt, owns the tab's state now.
      if (this.tornDown || attempt !== this.attempt) return;
      console.error("connectSsh error:", e);
      const text = errorText(e);
      const session = this.session();
      if (connectFailureAction(text, session?.auth_method) === "prompt")
        this.hooks.passwordNeeded(passwordRefused(text));
      else tabs().updateTabStatus(this.tabId, "error", text);
      return;
    }
    if (this.tornDown || attempt !== this.attempt) return;
    this.connected = true;
    // The layout moves while connecting (bars come and go) and those fits were not reported:
    // the shell learns the size it has now.
    if (this.displayed()) this.fitNow();
    this.reportSize();
    this.hooks.connected();
    tabs().updateTabStatus(this.tabId, "connected");
    this.connectTakesKeyboard();
    if (passwordOverride !== undefined) {
      const session = this.session();
      if (session)
        useDataStore
          .getState()
          .saveSession(session, passwordOverride)
          .catch(() => {});
    }
    this.later(() => this.sendShellIntegration(), SHELL_INTEGRATION_DELAY_MS);
  }

  /** Ends everything the session started and closes the tab's connection. */
  dispose(): void {
    window.removeEventListener("keldarion:get-terminal-context", this.onContextRequest);
    const term = this.term;
    this.tornDown = true;
    if (!term) return;
    for (const cleanup of this.cleanups) cleanup();
    this.connected = false;
    this.canConnect = false;
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    try {
      term.dispose();
    } catch (e) {
      console.error("Terminal dispose failed:", e);
    }
    for (const pending of this.unlistens) pending.then((unlisten) => unlisten()).catch(() => {});
    disconnect_ssh(this.tabId).catch(() => {});
  }

  /**
   * Gives the terminal the keyboard when it is on screen, once no key is down: the key that
   * closed a dialog or answered a question must not reach the shell. Put somewhere else while
   * that key was down, the keyboard stays there.
   */
  focus({ onScreen = true }: { onScreen?: boolean } = {}): void {
    const waited = keyIsDown();
    afterKeysEnd(() => {
      if (this.tornDown || !this.term || (onScreen && !this.displayed())) return;
      if (waited && focusIsClaimed()) return;
      this.term.focus();
    });
  }

  /** Text typed for the shell elsewhere (while a question had the keyboard), sent as typed. */
  typeAhead(text: string): void {
    if (this.tornDown || !this.term || text === "") return;
    // Cursor keys were kept as the normal mode sends them; a shell in application mode (vim,
    // less) expects them as the terminal would send them now.
    const keys = this.term.modes.applicationCursorKeysMode ? text.replace(/\x1b\[([ABCDHF])/g, "\x1bO$1") : text;
    this.term.input(keys, true);
  }

  // The active tab's terminal takes the keyboard when it appears, unless the user is typing in a
  // field or a dialog meanwhile.
  private takeFocus(): void {
    if (tabs().activeTabId === this.tabId && !focusIsClaimed()) this.focus();
  }

  // A connect ends while the user may be working elsewhere (typing a tree's type-ahead, a
  // panel's form): it takes the keyboard only from its own tab, or when it is nowhere.
  private connectTakesKeyboard(): void {
    const ownOrNowhere = () => {
      const active = document.activeElement;
      if (!active || active === document.body || !active.isConnected) return true;
      return (this.host.parentElement ?? this.host).contains(active) && !active.closest('[aria-modal="true"]');
    };
    if (tabs().activeTabId !== this.tabId || !ownOrNowhere()) return;
    afterKeysEnd(() => {
      if (!this.tornDown && this.term && this.displayed() && ownOrNowhere()) this.term.focus();
    });
  }

  private async start(): Promise<void> {
    const [[{ Terminal }, { FitAddon }, { WebLinksAddon }]] = await Promise.all([
      emulator.load(),
      waitForFonts(FONT_WAIT_MS),
    ]);
    if (this.tornDown) return;
    const { host, tabId } = this;
    const settings = settingsNow();
    const term = new Terminal({
      cursorBlink: true,
      scrollback: 10000,
      fontSize: settings.font_size,
      fontFamily: fontFamilyOf(settings.font_family),
      theme: terminalTheme(settings.terminal_theme),
      // OSC 8 hyperlinks take the same confirmation as plain links.
      linkHandler: { activate: (event) => this.offerLink(event, "osc") },
    });
    this.term = term;
    const fit = new FitAddon();
    this.fit = fit;
    term.loadAddon(fit);
    term.loadAddon(new WebLinksAddon((event) => this.offerLink(event, "plain"), { urlRegex: PLAIN_LINK }));
    term.open(host);
    window.__kdTerminalCreated?.(tabId, term);
    const osc = term.parser.registerOscHandler(7, (payload) => {
      this.onOsc7(payload);
      return true;
    });
    this.cleanups.push(() => osc.dispose());

    // The stream's bytes are acknowledged once the emulator has them: that is what lets the
    // shell send more.
    let stream: ReturnType<typeof openOutputStream> = null;
    let echoDue = false;
    const write = (bytes: Uint8Array, done: () => void) => {
      if (tabs().activeTabId !== tabId) {
        writeHidden(bytes, done);
        return;
      }
      // Only this piece in flight: nothing else waits to be drawn before it.
      const echo = echoDue && bytes.length <= ECHO_BYTES && output.backlog === bytes.length;
      echoDue = false;
      term.write(
        bytes,
        echo
          ? () => {
              drawNow(term);
              done();
            }
          : done,
      );
    };
    // One small piece per task, once hidden tabs may parse; the rest goes the usual way if the
    // tab is shown meanwhile.
    const writeHidden = (bytes: Uint8Array, done: () => void) =>
      nextHiddenTask(() => {
        if (this.tornDown) done();
        else if (tabs().activeTabId === tabId) write(bytes, done);
        else
          term.write(bytes.subarray(0, HIDDEN_PIECE_BYTES), () => {
            if (bytes.length <= HIDDEN_PIECE_BYTES) done();
            else writeHidden(bytes.subarray(HIDDEN_PIECE_BYTES), done);
          });
      });
    const output = new OutputPump(write, DRAW_IN_FLIGHT_LIMIT, DRAW_TAIL_LIMIT, (bytes) => stream?.acknowledge(bytes));
    this.cleanups.push(() => output.stop());
    // `release` once every piece of `bytes` has been parsed or dropped.
    const pushOutput = (bytes: Uint8Array, counted: boolean, release?: () => void) => {
      let left = Math.ceil(bytes.length / DRAW_PIECE_BYTES);
      const done =
        release &&
        (() => {
          if (--left === 0) release();
        });
      for (let at = 0; at < bytes.length; at += DRAW_PIECE_BYTES) {
        output.push(bytes.subarray(at, at + DRAW_PIECE_BYTES), counted, done);
      }
    };

    term.attachCustomKeyEventHandler((e) => {
      // F6 moves the keyboard out to the window's next region: the page hears it, not the shell.
      if (isRegionKey(e)) return false;
      const action = clipboardKeyAction(e, isMacPlatform(pagePlatform()), term.hasSelection());
      if (action === null) return true;
      if (action === "copy" && e.type === "keydown") {
        e.preventDefault();
        const text = term.getSelection();
        term.clearSelection();
        navigator.clipboard?.writeText(text).catch((err) => console.error("Copy failed:", err));
      }
      // A paste key is left to the browser, whose paste event comes back below like the
      // menu's Paste; the emulator must not send it as a control character.
      return false;
    });
    // Every paste, by menu or by key, takes one path: cleaned, bracketed when the shell asked,
    // and confirmed when its lines would run.
    const onPaste = (e: ClipboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      void this.hooks.pasted(e.clipboardData?.getData("text/plain") ?? "");
    };
    host.addEventListener("paste", onPaste, true);
    this.cleanups.push(() => host.removeEventListener("paste", onPaste, true));

    const onContextMenu = (e: MouseEvent) => {
      const text = term.getSelection();
      if (!text) {
        // The engine's edit menu stays only where its Paste reaches a shell.
        if (!this.connected) e.preventDefault();
        return;
      }
      e.preventDefault();
      this.hooks.selectionMenu(e.clientX, e.clientY, text);
    };
    host.addEventListener("contextmenu", onContextMenu);
    this.cleanups.push(() => host.removeEventListener("contextmenu", onContextMenu));

    const frame = requestAnimationFrame(() => {
      if (this.tornDown) return;
      if (this.displayed()) this.fitNow();
      this.takeFocus();
    });
    this.cleanups.push(() => cancelAnimationFrame(frame));

    this.unlistens.push(
      listenTo(sshDataEvent(tabId), (payload) => {
        if (this.tornDown) return;
        const bytes = base64ToBytes(payload);
        if (bytes) pushOutput(bytes, false);
      }),
      listenTo(sshErrorEvent(tabId), (payload) => {
        if (this.tornDown) return;
        this.connected = false;
        tabs().updateTabStatus(tabId, "error", errorText(payload));
      }),
      listenTo(sshCloseEvent(tabId), () => {
        if (this.tornDown) return;
        this.connected = false;
        tabs().updateTabStatus(tabId, "disconnected");
      }),
    );

    // Opened after the listeners: whatever the shell sent before comes as events, ahead of it.
    stream = openOutputStream(
      tabId,
      (bytes, release) => {
        if (this.tornDown) release();
        else pushOutput(bytes, true, release);
      },
      () => output.interruptTaken(),
    );
    this.cleanups.push(() => stream?.close());

    const send = (base64: string) => {
      ssh_write(tabId, base64).catch((e) => {
        // Keys typed as the vault locks itself are dropped; the unlock screen comes at once.
        if (!isLockRefusal(e)) console.error("ssh_write error:", e);
      });
    };
    const input = term.onData((data) => {
      if (!this.connected) return;
      // Like a terminal's interrupt: output not drawn yet is dropped, the shell's answer is not.
      if (flushesOutput(data)) output.interrupt(stream !== null);
      echoDue = true;
      send(textToBase64(data));
    });
    const binary = term.onBinary((data) => {
      if (this.connected) send(binaryStringToBase64(data));
    });
    this.cleanups.push(
      () => input.dispose(),
      () => binary.dispose(),
    );

    if (typeof ResizeObserver !== "undefined") {
      const observer = new ResizeObserver(() => {
        if (this.tornDown || !this.displayed()) return;
        this.fitNow();
        if (this.connected) this.reportSize();
      });
      observer.observe(host);
      this.cleanups.push(() => observer.disconnect());
    }

    this.cleanups.push(
      useSettingsStore.subscribe((state, prev) => {
        const a = state.settings;
        const b = prev.settings;
        if (a.font_size === b.font_size && a.font_family === b.font_family && a.terminal_theme === b.terminal_theme) {
          return;
        }
        term.options.fontSize = a.font_size;
        term.options.fontFamily = fontFamilyOf(a.font_family);
        term.options.theme = terminalTheme(a.terminal_theme);
        if (this.displayed()) {
          this.fitNow();
          if (this.connected) this.reportSize();
        }
      }),
    );
    this.cleanups.push(onPageEvent("keldarion:sftp-navigate", (detail) => this.onNavigate(detail)));
    this.cleanups.push(
      onPageEvent("keldarion:focus-terminal", (ask) => {
        if (tabs().activeTabId !== this.tabId || !this.displayed()) return;
        if (ask) ask.taken = true;
        if (ask?.now) term.focus();
        else this.focus();
      }),
    );
    this.cleanups.push(
      onPageEvent("keldarion:type-ahead", (detail) => {
        if (detail?.tabId === this.tabId) this.typeAhead(detail.text);
      }),
    );
    this.cleanups.push(
      onPageEvent("keldarion:paste", (detail) => {
        if (detail?.tabId === this.tabId) detail.result = this.hooks.pasted(detail.text, detail.subject);
      }),
    );
    // Only the emulator knows whether the shell asked for bracketed paste.
    this.cleanups.push(
      onPageEvent("keldarion:terminal-paste", (detail) => {
        if (!detail || detail.tabId !== this.tabId || !this.connected) return;
        const data = pasteData(detail.text, term.modes.bracketedPasteMode, detail.confirmed);
        if (data === null || detail.probe) {
          detail.result = Promise.resolve(data === null ? "confirm" : "sent");
          return;
        }
        detail.result = ssh_write(this.tabId, textToBase64(data)).then(() => "sent" as const);
        // The next key belongs to the shell: left on the paste button, Enter would paste again.
        this.focus({ onScreen: false });
      }),
    );

    this.canConnect = true;
    // Output must have somewhere to go before the shell can produce any.
    await Promise.all(this.unlistens);
    if (this.tornDown) return;
    void this.connect(false);
  }

  private session() {
    return useDataStore.getState().sessions.find((s) => s.id === this.sessionId);
  }

  private displayed(): boolean {
    return this.host.offsetParent !== null;
  }

  private fitNow(): void {
    try {
      this.fit?.fit();
    } catch {
      /* an element without layout cannot be measured */
    }
  }

  private reportSize(): void {
    const term = this.term;
    if (!term) return;
    const { cols, rows } = term;
    if (cols < 2 || rows < 1) return;
    if (cols === this.lastSize.cols && rows === this.lastSize.rows) return;
    const sent = { cols, rows };
    this.lastSize = sent;
    // A size the shell never got (the vault locked meanwhile) goes again with the next fit.
    ssh_resize(this.tabId, cols, rows).catch(() => {
      if (this.lastSize === sent) this.lastSize = { cols: 0, rows: 0 };
    });
  }

  private later(fn: () => void, ms: number): Timer {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      fn();
    }, ms);
    this.timers.add(timer);
    return timer;
  }

  private cancel(timer: Timer | null): void {
    if (timer === null) return;
    clearTimeout(timer);
    this.timers.delete(timer);
  }

  /** The address the emulator passes may be stale: the dialog offers what is under the pointer. */
  private offerLink(event: MouseEvent, kind: LinkKind): void {
    if (this.tornDown || !this.term) return;
    const uri = linkUnderPointer(this.term, event, kind);
    const target = uri === null ? null : linkTarget(uri);
    if (target) this.hooks.linkClicked(target);
  }

  private sendShellIntegration(): void {
    if (this.tornDown) return;
    const s = settingsNow();
    if (!s.follow_sftp_from_terminal && !s.follow_terminal_from_sftp) return;
    const term = this.term;
    if (!term) return;
    if (!this.displayed() || term.cols === 0 || term.rows === 0) {
      this.later(() => this.sendShellIntegration(), SHELL_INTEGRATION_RETRY_MS);
      return;
    }
    const n = shellIntegrationLineCount(term.cols, term.rows);
    ssh_write(this.tabId, textToBase64(shellIntegrationText(n))).catch(() => {});
  }

  private onOsc7(payload: string): void {
    const path = parseOsc7(payload);
    if (path === null) return;
    if (this.suppressEcho && path === this.lastDir) {
      this.suppressEcho = false;
      this.cancel(this.echoTimer);
      return;
    }
    this.lastDir = path;
    if (settingsNow().follow_sftp_from_terminal)
      dispatchPageEvent("keldarion:terminal-cwd", { tabId: this.tabId, path });
  }

  private onNavigate(detail: PageEventDetails["keldarion:sftp-navigate"]): void {
    if (!detail || detail.tabId !== this.tabId) return;
    // A folder name is chosen by the server: control characters in it would be typed as keys.
    if (hasControlCharacters(detail.path)) return;
    if (!settingsNow().follow_terminal_from_sftp || !this.connected) return;
    if (detail.path === this.lastDir) return;
    this.lastDir = detail.path;
    this.suppressEcho = true;
    this.cancel(this.echoTimer);
    this.echoTimer = this.later(() => {
      this.suppressEcho = false;
    }, ECHO_SUPPRESSION_MS);
    ssh_write(this.tabId, textToBase64(cdCommand(detail.path))).catch(() => {});
  }
}
