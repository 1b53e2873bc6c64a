import { useCallback, useEffect, useRef, useState } from "react";
import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { connect_ssh, disconnect_ssh, ssh_resize, ssh_write } from "../../lib/commands";
import { dispatchPageEvent, onPageEvent, type PageEventDetails } from "../../lib/events";
import { pasteData } from "../../lib/terminalPaste";
import { listen, openExternal, type Unlisten } from "../../platform";
import { useDataStore } from "../../stores/dataStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { useTabStore } from "../../stores/tabStore";
import { PasswordPromptDialog } from "../dialogs/PasswordPromptDialog";
import { errorText } from "../../lib/errors";
import { connectFailureAction } from "./connectFlow";
import { DisconnectBar } from "./DisconnectBar";
import { LinkConfirmDialog } from "./LinkConfirmDialog";
import { flushesOutput, OutputPump } from "./outputPump";
import { TerminalContextMenu } from "./TerminalContextMenu";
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
import "./terminal.css";

// Output handed to the emulator at a time and kept after an interrupt: whatever it was already
// given is drawn before the shell's answer, so this bounds how late the prompt shows.
const DRAW_IN_FLIGHT_LIMIT = 16 * 1024;
const DRAW_TAIL_LIMIT = 16 * 1024;
// The tail is trimmed by whole pieces: pieces well under it never cost the shell's answer.
const DRAW_PIECE_BYTES = 4 * 1024;

export interface TerminalViewProps {
  tabId: string;
  sessionId: string;
}

export const FONT_WAIT_MS = 3000;
export const SHELL_INTEGRATION_DELAY_MS = 1000;
export const SHELL_INTEGRATION_RETRY_MS = 300;
export const ECHO_SUPPRESSION_MS = 2000;

type ConnectTab = (reconnect: boolean, passwordOverride?: string) => Promise<void>;

/** Everything one mounted view keeps outside React; a fresh one per mount. */
interface Live {
  term: Terminal | null;
  connected: boolean;
  lastSize: { cols: number; rows: number };
  lastDir: string | null;
  suppressEcho: boolean;
  tornDown: boolean;
  connectTab: ConnectTab | null;
  attempt: number;
}

interface MenuState {
  x: number;
  y: number;
  text: string;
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

function isTypingTarget(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLInputElement) return true;
  // The terminal's own hidden input is a text area too; typing R there is fine.
  if (el instanceof HTMLTextAreaElement) return !el.classList.contains("xterm-helper-textarea");
  return (el as HTMLElement).isContentEditable === true;
}

const settingsNow = () => useSettingsStore.getState().settings;
const fontFamilyOf = (family: unknown) => (typeof family === "string" && family !== "" ? family : "JetBrains Mono");

export function TerminalView({ tabId, sessionId }: TerminalViewProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const liveRef = useRef<Live | null>(null);
  const tab = useTabStore((s) => s.tabs.find((t) => t.id === tabId));
  const themeBackground = useSettingsStore((s) => terminalTheme(s.settings.terminal_theme).background);
  const [hasConnected, setHasConnected] = useState(false);
  const [promptOpen, setPromptOpen] = useState(false);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [pendingLink, setPendingLink] = useState<LinkTarget | null>(null);

  useEffect(() => {
    const host = hostRef.current!;
    const live: Live = {
      term: null,
      connected: false,
      lastSize: { cols: 0, rows: 0 },
      lastDir: null,
      suppressEcho: false,
      tornDown: false,
      connectTab: null,
      attempt: 0,
    };
    liveRef.current = live;
    const cleanups: Array<() => void> = [];
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const later = (fn: () => void, ms: number) => {
      const timer = setTimeout(() => {
        timers.delete(timer);
        fn();
      }, ms);
      timers.add(timer);
      return timer;
    };
    const cancel = (timer: ReturnType<typeof setTimeout> | null) => {
      if (timer === null) return;
      clearTimeout(timer);
      timers.delete(timer);
    };
    const unlistens: Promise<Unlisten>[] = [];
    let fit: FitAddon | null = null;

    const displayed = () => host.offsetParent !== null;
    const fitNow = () => {
      try {
        fit?.fit();
      } catch {
        /* an element without layout cannot be measured */
      }
    };
    const reportSize = () => {
      const term = live.term;
      if (!term) return;
      const { cols, rows } = term;
      if (cols < 2 || rows < 1) return;
      if (cols === live.lastSize.cols && rows === live.lastSize.rows) return;
      live.lastSize = { cols, rows };
      ssh_resize(tabId, cols, rows).catch(() => {});
    };
    const tabs = () => useTabStore.getState();

    const offerLink = (uri: string) => {
      if (live.tornDown) return;
      const target = linkTarget(uri);
      if (target) setPendingLink(target);
    };

    const sendShellIntegration = () => {
      if (live.tornDown) return;
      const s = settingsNow();
      if (!s.follow_sftp_from_terminal && !s.follow_terminal_from_sftp) return;
      const term = live.term;
      if (!term) return;
      if (!displayed() || term.cols === 0 || term.rows === 0) {
        later(sendShellIntegration, SHELL_INTEGRATION_RETRY_MS);
        return;
      }
      const n = shellIntegrationLineCount(term.cols, term.rows);
      ssh_write(tabId, textToBase64(shellIntegrationText(n))).catch(() => {});
    };

    const connectTab: ConnectTab = async (reconnect, passwordOverride) => {
      const term = live.term;
      if (live.tornDown || !term) return;
      const attempt = ++live.attempt;
      if (reconnect) {
        term.write("\r\n\x1b[33m--- reconnecting ---\x1b[0m\r\n");
        tabs().updateTabStatus(tabId, "connecting");
      }
      if (displayed()) fitNow();
      const cols = term.cols >= 2 ? term.cols : 80;
      const rows = term.rows >= 1 ? term.rows : 24;
      live.lastSize = { cols, rows };
      try {
        await connect_ssh(sessionId, tabId, passwordOverride ?? null, cols, rows);
      } catch (e) {
        // A view that is gone, or a newer attempt, owns the tab's state now.
        if (live.tornDown || attempt !== live.attempt) return;
        console.error("connectSsh error:", e);
        const text = errorText(e);
        const session = useDataStore.getState().sessions.find((s) => s.id === sessionId);
        if (connectFailureAction(text, session?.auth_method) === "prompt") setPromptOpen(true);
        else tabs().updateTabStatus(tabId, "error", text);
        return;
      }
      if (live.tornDown || attempt !== live.attempt) return;
      live.connected = true;
      setHasConnected(true);
      tabs().updateTabStatus(tabId, "connected");
      if (passwordOverride !== undefined) {
        const session = useDataStore.getState().sessions.find((s) => s.id === sessionId);
        if (session) useDataStore.getState().saveSession(session, passwordOverride).catch(() => {});
      }
      later(sendShellIntegration, SHELL_INTEGRATION_DELAY_MS);
    };

    let echoTimer: ReturnType<typeof setTimeout> | null = null;
    const onOsc7 = (payload: string) => {
      const path = parseOsc7(payload);
      if (path === null) return;
      if (live.suppressEcho && path === live.lastDir) {
        live.suppressEcho = false;
        cancel(echoTimer);
        return;
      }
      live.lastDir = path;
      if (settingsNow().follow_sftp_from_terminal) dispatchPageEvent("keldarion:terminal-cwd", { tabId, path });
    };

    const onNavigate = (detail: PageEventDetails["keldarion:sftp-navigate"]) => {
      if (!detail || detail.tabId !== tabId) return;
      if (!settingsNow().follow_terminal_from_sftp || !live.connected) return;
      if (detail.path === live.lastDir) return;
      live.lastDir = detail.path;
      live.suppressEcho = true;
      cancel(echoTimer);
      echoTimer = later(() => {
        live.suppressEcho = false;
      }, ECHO_SUPPRESSION_MS);
      ssh_write(tabId, textToBase64(cdCommand(detail.path))).catch(() => {});
    };

    const onContextRequest = (e: Event) => {
      const detail = (e as CustomEvent<PageEventDetails["keldarion:get-terminal-context"]>).detail;
      if (!detail || detail.tabId !== tabId || !live.term) return;
      detail.result = terminalContext(live.term.buffer.active);
    };
    // Heard from mount: before the terminal exists the request stays unanswered.
    window.addEventListener("keldarion:get-terminal-context", onContextRequest);

    const start = async () => {
      await waitForFonts(FONT_WAIT_MS);
      if (live.tornDown) return;
      const settings = settingsNow();
      const term = new Terminal({
        cursorBlink: true,
        scrollback: 10000,
        fontSize: settings.font_size,
        fontFamily: fontFamilyOf(settings.font_family),
        theme: terminalTheme(settings.terminal_theme),
        // OSC 8 hyperlinks take the same confirmation as plain links.
        linkHandler: { activate: (_event, uri) => offerLink(uri) },
      });
      live.term = term;
      fit = new FitAddon();
      term.loadAddon(fit);
      term.loadAddon(new WebLinksAddon((_event, uri) => offerLink(uri)));
      term.open(host);
      const osc = term.parser.registerOscHandler(7, (payload) => {
        onOsc7(payload);
        return true;
      });
      cleanups.push(() => osc.dispose());

      const output = new OutputPump((bytes, done) => term.write(bytes, done), DRAW_IN_FLIGHT_LIMIT, DRAW_TAIL_LIMIT);
      cleanups.push(() => output.stop());

      const onContextMenu = (e: MouseEvent) => {
        const text = term.getSelection();
        if (!text) return;
        e.preventDefault();
        setMenu({ x: e.clientX, y: e.clientY, text });
      };
      host.addEventListener("contextmenu", onContextMenu);
      cleanups.push(() => host.removeEventListener("contextmenu", onContextMenu));

      const frame = requestAnimationFrame(() => {
        if (!live.tornDown && displayed()) fitNow();
      });
      cleanups.push(() => cancelAnimationFrame(frame));

      unlistens.push(
        listen<string>(`ssh-data-${tabId}`, (e) => {
          if (live.tornDown) return;
          const bytes = base64ToBytes(e.payload);
          if (!bytes) return;
          for (let at = 0; at < bytes.length; at += DRAW_PIECE_BYTES) output.push(bytes.subarray(at, at + DRAW_PIECE_BYTES));
        }),
        listen<string | null>(`ssh-error-${tabId}`, (e) => {
          if (live.tornDown) return;
          live.connected = false;
          tabs().updateTabStatus(tabId, "error", errorText(e.payload));
        }),
        listen<null>(`ssh-close-${tabId}`, () => {
          if (live.tornDown) return;
          live.connected = false;
          tabs().updateTabStatus(tabId, "disconnected");
        }),
      );

      const send = (base64: string) => {
        ssh_write(tabId, base64).catch((e) => console.error("ssh_write error:", e));
      };
      const input = term.onData((data) => {
        if (!live.connected) return;
        // Like a terminal's interrupt: output not drawn yet is dropped, the shell's answer is not.
        if (flushesOutput(data)) output.interrupt();
        send(textToBase64(data));
      });
      const binary = term.onBinary((data) => {
        if (live.connected) send(binaryStringToBase64(data));
      });
      cleanups.push(() => input.dispose(), () => binary.dispose());

      if (typeof ResizeObserver !== "undefined") {
        const observer = new ResizeObserver(() => {
          if (live.tornDown || !displayed()) return;
          fitNow();
          if (live.connected) reportSize();
        });
        observer.observe(host);
        cleanups.push(() => observer.disconnect());
      }

      cleanups.push(
        useSettingsStore.subscribe((state, prev) => {
          const a = state.settings;
          const b = prev.settings;
          if (a.font_size === b.font_size && a.font_family === b.font_family && a.terminal_theme === b.terminal_theme) {
            return;
          }
          term.options.fontSize = a.font_size;
          term.options.fontFamily = fontFamilyOf(a.font_family);
          term.options.theme = terminalTheme(a.terminal_theme);
          if (displayed()) {
            fitNow();
            if (live.connected) reportSize();
          }
        }),
      );
      cleanups.push(onPageEvent("keldarion:sftp-navigate", onNavigate));
      // Only the emulator knows whether the shell asked for bracketed paste.
      cleanups.push(
        onPageEvent("keldarion:terminal-paste", (detail) => {
          if (!detail || detail.tabId !== tabId || !live.connected) return;
          const data = pasteData(detail.text, term.modes.bracketedPasteMode, detail.confirmed);
          detail.result =
            data === null ? Promise.resolve("confirm") : ssh_write(tabId, textToBase64(data)).then(() => "sent" as const);
        }),
      );

      live.connectTab = connectTab;
      // Output must have somewhere to go before the shell can produce any.
      await Promise.all(unlistens);
      if (live.tornDown) return;
      void connectTab(false);
    };
    start().catch((e) => console.error("Terminal start failed:", e));

    return () => {
      window.removeEventListener("keldarion:get-terminal-context", onContextRequest);
      const term = live.term;
      live.tornDown = true;
      if (!term) return;
      for (const cleanup of cleanups) cleanup();
      live.connected = false;
      live.connectTab = null;
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
      try {
        term.dispose();
      } catch (e) {
        console.error("Terminal dispose failed:", e);
      }
      for (const pending of unlistens) pending.then((unlisten) => unlisten()).catch(() => {});
      disconnect_ssh(tabId).catch(() => {});
    };
  }, [tabId, sessionId]);

  const reconnect = useCallback(() => {
    void liveRef.current?.connectTab?.(true);
  }, []);

  const status = tab?.status;
  const barShown = hasConnected && (status === "disconnected" || status === "error");

  useEffect(() => {
    if (!barShown) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "r" && e.key !== "R") return;
      if (e.metaKey || e.ctrlKey || e.altKey || e.shiftKey) return;
      if (useTabStore.getState().activeTabId !== tabId) return;
      if (isTypingTarget(document.activeElement)) return;
      e.preventDefault();
      reconnect();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [barShown, tabId, reconnect]);

  const closeMenu = useCallback(() => setMenu(null), []);

  return (
    <div className="terminal-view" data-tab-id={tabId}>
      {status === "error" && tab?.error_message && (
        <div className="terminal-error-banner" role="alert">
          <span className="terminal-error-banner__text">Connection failed: {tab.error_message}</span>
          <button
            type="button"
            className="terminal-error-banner__dismiss"
            aria-label="Dismiss error"
            onClick={() => useTabStore.getState().clearTabError(tabId)}
          >
            ×
          </button>
        </div>
      )}
      <div className="terminal-view__host" ref={hostRef} style={{ background: themeBackground }} />
      {barShown && (
        <DisconnectBar
          status={status}
          onReconnect={reconnect}
          onClose={() => useTabStore.getState().closeTab(tabId)}
        />
      )}
      {menu && (
        <TerminalContextMenu
          x={menu.x}
          y={menu.y}
          onClose={closeMenu}
          onExplain={() => {
            setMenu(null);
            dispatchPageEvent("keldarion:explain-with-ai", { tabId, selectedText: menu.text });
          }}
          onCopy={() => {
            setMenu(null);
            navigator.clipboard?.writeText(menu.text).catch((e) => console.error("Copy failed:", e));
          }}
        />
      )}
      {pendingLink && (
        <LinkConfirmDialog
          link={pendingLink}
          onClose={() => setPendingLink(null)}
          onOpen={() => {
            const { uri } = pendingLink;
            setPendingLink(null);
            openExternal(uri).catch((e) => console.error("Could not open link:", e));
          }}
        />
      )}
      <PasswordPromptDialog
        isOpen={promptOpen}
        title="Enter SSH Password"
        description={`Password required for ${tab?.username ?? ""}@${tab?.host ?? ""}`}
        minLength={1}
        confirmLabel="Connect"
        onClose={() => {
          setPromptOpen(false);
          useTabStore.getState().updateTabStatus(tabId, "error");
        }}
        onConfirm={(password) => {
          setPromptOpen(false);
          void liveRef.current?.connectTab?.(false, password);
        }}
      />
    </div>
  );
}
