import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);
vi.mock("@xterm/xterm", async () => ({ Terminal: (await import("../../test/fakeTerminal")).FakeTerminal }));
vi.mock("@xterm/addon-fit", () => ({
  FitAddon: class {
    fit() {}
  },
}));
const webLinks = vi.hoisted(() => ({ handler: null as null | ((e: MouseEvent, uri: string) => void) }));
// The stand-in terminal has no cells: the test says what is under the pointer at a click.
const pointer = vi.hoisted(() => ({ link: null as string | null }));
vi.mock("./linkAtPointer", () => ({ PLAIN_LINK: /x/, linkUnderPointer: () => pointer.link }));
const drawNow = vi.hoisted(() => vi.fn(() => true));
vi.mock("./drawNow", () => ({ drawNow }));
vi.mock("@xterm/addon-web-links", () => ({
  WebLinksAddon: class {
    constructor(handler: (e: MouseEvent, uri: string) => void) {
      webLinks.handler = handler;
    }
  },
}));

import { callsOf, commands, emit, listenerCount, platformMock, resetShell } from "../../test/fakeShell";
import { FakeTerminal } from "../../test/fakeTerminal";
import { deferred, session } from "../../test/fixtures";
import { useDataStore } from "../../stores/dataStore";
import { DEFAULT_SETTINGS, useSettingsStore } from "../../stores/settingsStore";
import { useTabStore } from "../../stores/tabStore";
import type { Session } from "../../lib/types";
import { pasteAsTerminal } from "../../lib/terminalPaste";
import { PASSWORD_CANCELLED, PASSWORD_REFUSED, TerminalView } from "./TerminalView";
import { QUIET_MS } from "../dialogs/questionKeys";

const b64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
const fromB64 = (data: unknown) =>
  new TextDecoder().decode(Uint8Array.from(atob(String(data)), (c) => c.charCodeAt(0)));

const tabOf = (id: string) => useTabStore.getState().tabs.find((t) => t.id === id)!;

/** Opens a tab for the session and mounts its view; resolves once the terminal exists. */
async function mountView(s: Session = session("a")) {
  useDataStore.setState({ sessions: [s], folders: [], loaded: true });
  const tabId = useTabStore.getState().openTab(s);
  const view = render(<TerminalView tabId={tabId} sessionId={s.id} />);
  await waitFor(() => expect(callsOf("connect_ssh").length).toBeGreaterThan(0));
  return { tabId, view, term: FakeTerminal.last() };
}

const flush = () => act(async () => {});

beforeEach(() => {
  resetShell();
  FakeTerminal.instances = [];
  localStorage.clear();
  useSettingsStore.setState({ settings: { ...DEFAULT_SETTINGS }, showSettings: false });
  useTabStore.setState({ tabs: [], activeTabId: null });
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("connect flow", () => {
  it.each([
    ["No password stored for this session", "Password", "prompt"],
    ["Password authentication rejected", "Password", "prompt"],
    // A server that takes keys only: another password cannot help.
    ["The server takes keys only, not passwords: use a session that logs in with a key", "Password", "banner"],
    ["The server also requires another login after the password; it asks for: publickey", "Password", "banner"],
    ["Public key authentication rejected", "PrivateKey", "banner"],
    ["Failed to load private key. Check the file exists and is readable.", "PrivateKey", "banner"],
    ["SSH connection failed: Connection refused", "Password", "banner"],
    ["Connection timed out.", "Password", "banner"],
  ])("reacts to %j (%s session) with the %s", async (text, auth, outcome) => {
    commands.set("connect_ssh", () => Promise.reject(text));
    const s = session("a", {
      username: "ops",
      host: "h.test",
      auth_method: auth === "PrivateKey" ? { type: "PrivateKey", path: "~/.ssh/id" } : { type: "Password" },
    });
    const { tabId } = await mountView(s);
    await flush();
    if (outcome === "prompt") {
      expect(screen.getByRole("dialog", { name: "Enter SSH Password" })).toBeTruthy();
      expect(screen.getByText("Password required for ops@h.test")).toBeTruthy();
      expect(tabOf(tabId).status).toBe("connecting");
      // A refused password is said to be refused; a missing one needs no word.
      const refused = text.includes("rejected");
      await waitFor(() =>
        expect(screen.queryByRole("alert")?.textContent ?? null).toBe(refused ? PASSWORD_REFUSED : null),
      );
    } else {
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(tabOf(tabId)).toMatchObject({ status: "error", error_message: text });
      expect(screen.getByRole("alert").textContent).toContain(`Connection failed: ${text}`);
    }
    // A failed connect, the first too, offers another try; a prompt waiting offers none yet.
    if (outcome === "prompt") expect(screen.queryByRole("status")).toBeNull();
    else expect(screen.getByRole("status").textContent).toContain("Connection error");
  });

  it("connects with the typed password, stores it, and reconnects later with the stored one", async () => {
    let answer: () => Promise<null> = () => Promise.reject("Password authentication rejected");
    commands.set("connect_ssh", () => answer());
    const s = session("a");
    const { tabId, term } = await mountView(s);
    expect(callsOf("connect_ssh")[0]).toEqual({ sessionId: "a", tabId, passwordOverride: null, cols: 100, rows: 30 });

    answer = () => Promise.resolve(null);
    fireEvent.change(await screen.findByLabelText("Password"), { target: { value: "s3cret" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(tabOf(tabId).status).toBe("connected"));
    expect(callsOf("connect_ssh")[1]).toMatchObject({ passwordOverride: "s3cret" });
    expect(callsOf("save_session_cmd")).toEqual([{ session: s, password: "s3cret" }]);
    expect(screen.queryByRole("dialog")).toBeNull();

    act(() => emit(`ssh-close-${tabId}`, null));
    expect(tabOf(tabId).status).toBe("disconnected");
    expect(screen.getByRole("status").textContent).toContain("Session disconnected");

    // R, where the bar has the keyboard, reconnects the active tab, without a password and with
    // the reconnect line.
    screen.getByRole("button", { name: "Reconnect" }).focus();
    const key = new KeyboardEvent("keydown", { key: "r", bubbles: true, cancelable: true });
    act(() => {
      window.dispatchEvent(key);
    });
    expect(key.defaultPrevented).toBe(true);
    await waitFor(() => expect(tabOf(tabId).status).toBe("connected"));
    expect(callsOf("connect_ssh")[2]).toMatchObject({ passwordOverride: null });
    expect(term.writtenText()).toContain("\r\n\x1b[33m--- reconnecting ---\x1b[0m\r\n");
    expect(callsOf("save_session_cmd")).toHaveLength(1);
  });

  it("says a cancelled password prompt and offers Reconnect, which asks again, and Close", async () => {
    commands.set("connect_ssh", () => Promise.reject("No password stored for this session"));
    const { tabId } = await mountView();
    fireEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    expect(tabOf(tabId)).toMatchObject({ status: "error", error_message: PASSWORD_CANCELLED });
    expect(screen.getByRole("alert").textContent).toContain(`Connection failed: ${PASSWORD_CANCELLED}`);
    const bar = screen.getByRole("status");
    expect(within(bar).getByRole("button", { name: "Close" })).toBeTruthy();
    fireEvent.click(within(bar).getByRole("button", { name: "Reconnect" }));
    expect(await screen.findByRole("dialog", { name: "Enter SSH Password" })).toBeTruthy();
    expect(callsOf("connect_ssh")).toHaveLength(2);
  });

  it("a tab whose session was deleted says so, offers no reconnect and asks the back end nothing", async () => {
    const { tabId } = await mountView();
    await waitFor(() => expect(tabOf(tabId).status).toBe("connected"));
    act(() => useDataStore.setState({ sessions: [], loaded: true, loadError: null }));
    expect(screen.getByRole("status").textContent).toContain("this tab cannot reconnect once its connection ends");
    act(() => emit(`ssh-close-${tabId}`, null));
    const bar = screen.getByRole("status");
    expect(bar.textContent).toContain("its saved session was deleted: it cannot reconnect");
    expect(bar.textContent).not.toContain("to reconnect");
    expect(within(bar).queryByRole("button", { name: "Reconnect" })).toBeNull();
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "r", bubbles: true }));
    });
    expect(callsOf("connect_ssh")).toHaveLength(1);
  });

  it("R reconnects only the active tab, without modifiers, and only where its terminal or bar has the keyboard", async () => {
    const { tabId } = await mountView();
    await waitFor(() => expect(tabOf(tabId).status).toBe("connected"));
    act(() => emit(`ssh-error-${tabId}`, "Write channel closed: gone"));
    expect(screen.getByRole("status").textContent).toContain("Connection error");
    expect(screen.getByRole("alert").textContent).toContain("Connection failed: Write channel closed: gone");

    const press = (init: KeyboardEventInit, target: EventTarget = window) =>
      act(() => {
        target.dispatchEvent(new KeyboardEvent("keydown", { key: "r", bubbles: true, ...init }));
      });
    press({ ctrlKey: true });
    press({ shiftKey: true, key: "R" });
    // A field, and a list elsewhere in the window whose letters jump to its rows.
    for (const tag of ["input", "div"]) {
      const el = document.body.appendChild(document.createElement(tag));
      el.tabIndex = 0;
      el.focus();
      press({}, el);
      el.remove();
    }
    screen.getByRole("button", { name: "Close" }).focus();
    const other = useTabStore.getState().openTab(session("b"));
    press({});
    expect(callsOf("connect_ssh")).toHaveLength(1);

    act(() => useTabStore.getState().setActiveTab(tabId));
    screen.getByRole("button", { name: "Close" }).focus();
    press({});
    await waitFor(() => expect(callsOf("connect_ssh")).toHaveLength(2));
    expect(other).not.toBe(tabId);
  });

  it("dismissing the banner keeps the error status", async () => {
    commands.set("connect_ssh", () => Promise.reject("SSH connection failed: refused"));
    const { tabId } = await mountView();
    fireEvent.click(await screen.findByRole("button", { name: "Dismiss error" }));
    expect(tabOf(tabId).status).toBe("error");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("terminal data", () => {
  it("writes output as bytes, forwards input only while connected, and drops bad payloads", async () => {
    const pending = deferred<null>();
    commands.set("connect_ssh", () => pending.promise);
    const { tabId, term } = await mountView();

    term.type("early");
    expect(callsOf("ssh_write")).toHaveLength(0);
    await act(async () => pending.resolve(null));

    // "é" split across two chunks still arrives as its two bytes.
    act(() => {
      emit(`ssh-data-${tabId}`, btoa("\xc3"));
      emit(`ssh-data-${tabId}`, btoa("\xa9"));
      emit(`ssh-data-${tabId}`, "%%not base64%%");
    });
    expect(term.written.filter((w) => w instanceof Uint8Array)).toHaveLength(2);
    expect(term.writtenText()).toContain("é");

    term.type("ls é\r");
    expect(callsOf("ssh_write")).toEqual([{ tabId, data: b64("ls é\r") }]);
  });

  it("after Ctrl-C draws only the newest output until the output pauses", async () => {
    const { tabId, term } = await mountView();
    await waitFor(() => expect(tabOf(tabId).status).toBe("connected"));
    // Time stands still until the pause.
    const clock = vi.spyOn(performance, "now").mockReturnValue(performance.now());
    const KB = 1024;
    const send = (text: string) => act(() => emit(`ssh-data-${tabId}`, btoa(text)));
    send("a".repeat(100 * KB));
    send("b".repeat(100 * KB));
    send("c".repeat(100 * KB));
    // The emulator has the first 32 KB; the rest waits.
    expect(term.writtenText()).toBe("a".repeat(32 * KB));
    term.type("\x03");
    expect(callsOf("ssh_write")).toEqual([{ tabId, data: b64("\x03") }]);
    // Output already on its way keeps coming; only its newest part is kept, even when the echo
    // rides at the end of a large event and the prompt comes on its own, and even when the
    // emulator catches up between bursts.
    for (const c of "de") send(c.repeat(40 * KB));
    while (term.parsing.length) term.finishParsing();
    send("f".repeat(40 * KB));
    send("g".repeat(40 * KB) + "^C\r\n");
    send("$ ");
    while (term.parsing.length) term.finishParsing();
    const afterKey = term.writtenText().slice(32 * KB);
    expect(afterKey).toMatch(/^e+f*g+\^C\r\n\$ $/);
    expect(afterKey.length).toBeLessThanOrEqual(12 * KB + 6);

    // After a pause, big output is drawn whole again.
    clock.mockReturnValue(performance.now() + 1000);
    send("i".repeat(100 * KB));
    send("j".repeat(100 * KB));
    send("k".repeat(100 * KB));
    while (term.parsing.length) term.finishParsing();
    expect(term.writtenText().endsWith("i".repeat(100 * KB) + "j".repeat(100 * KB) + "k".repeat(100 * KB))).toBe(true);
    clock.mockRestore();
  });

  it("draws a key's small echo into an idle terminal once parsed, and nothing else ahead of the frame", async () => {
    const { tabId, term } = await mountView();
    await waitFor(() => expect(tabOf(tabId).status).toBe("connected"));
    drawNow.mockClear();
    const send = (text: string) => act(() => emit(`ssh-data-${tabId}`, btoa(text)));
    const parsed = () => {
      while (term.parsing.length) term.finishParsing();
    };
    // Output nobody typed for.
    send("motd\r\n");
    parsed();
    expect(drawNow).not.toHaveBeenCalled();
    // The echo: drawn once the emulator has read it, not before.
    term.type("q");
    send("q");
    expect(drawNow).not.toHaveBeenCalled();
    parsed();
    expect(drawNow).toHaveBeenCalledTimes(1);
    expect(drawNow).toHaveBeenLastCalledWith(term);
    // Only the first output after the key.
    send("more");
    parsed();
    expect(drawNow).toHaveBeenCalledTimes(1);
    // Behind output the emulator has not read yet, and a large answer, wait for the frame.
    send("busy");
    term.type("x");
    send("x");
    parsed();
    term.type("y");
    send("y".repeat(2048));
    parsed();
    expect(drawNow).toHaveBeenCalledTimes(1);
    expect(term.writtenText()).toBe(`motd\r\nqmorebusyx${"y".repeat(2048)}`);
  });

  it("tears down: disposes, unlistens, disconnects, and ignores a late connect answer", async () => {
    const pending = deferred<null>();
    commands.set("connect_ssh", () => pending.promise);
    const { tabId, view, term } = await mountView();
    view.unmount();
    expect(term.disposed).toBe(true);
    expect(callsOf("disconnect_ssh")).toEqual([{ tabId }]);
    await flush();
    expect(listenerCount(`ssh-data-${tabId}`)).toBe(0);
    await act(async () => pending.reject("SSH connection attempt was superseded or disconnected"));
    expect(tabOf(tabId).status).toBe("connecting");
  });

  it("answers a context request with the cursor line and the 50 above it", async () => {
    const { tabId, term } = await mountView();
    term.lines = Array.from({ length: 600 }, (_, i) => `line ${i}   `);
    term.cursor = { baseY: 480, cursorY: 20 };
    const detail = { tabId, result: "" };
    window.dispatchEvent(new CustomEvent("keldarion:get-terminal-context", { detail }));
    const lines = detail.result.split("\n");
    expect(lines).toHaveLength(51);
    expect(lines[0]).toBe("line 450");
    expect(lines[50]).toBe("line 500");

    const other = { tabId: "other", result: "untouched" };
    window.dispatchEvent(new CustomEvent("keldarion:get-terminal-context", { detail: other }));
    expect(other.result).toBe("untouched");
  });
});

describe("links and the selection menu", () => {
  it.each([
    ["mailto:a@b.test", null],
    ["javascript:alert(1)", null],
    ["https://user:pw@example.test/", null],
    ["not a url", null],
    ["https://example.test:8443/a?b=c", "example.test:8443"],
    ["http://example.test/path", "example.test"],
  ])("link %s offers host %s", async (uri, host) => {
    await mountView();
    pointer.link = uri;
    act(() => webLinks.handler!(new MouseEvent("click"), uri));
    if (host === null) {
      expect(screen.queryByRole("dialog")).toBeNull();
      return;
    }
    const dialog = screen.getByRole("dialog", { name: "Open URL in browser?" });
    expect(dialog.querySelector(".link-confirm__host")!.textContent).toBe(host);
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    expect(platformMock.openExternal).toHaveBeenCalledWith(uri);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("opens OSC 8 hyperlinks through the same confirmation", async () => {
    const { term } = await mountView();
    const handler = term.options.linkHandler as { activate: (e: MouseEvent, uri: string) => void };
    pointer.link = "ftp://files.example.test/";
    act(() => handler.activate(new MouseEvent("click"), pointer.link!));
    expect(screen.queryByRole("dialog")).toBeNull();
    pointer.link = "https://docs.example.test/";
    act(() => handler.activate(new MouseEvent("click"), pointer.link!));
    expect(screen.getByRole("dialog", { name: "Open URL in browser?" })).toBeTruthy();
  });

  it("offers the link under the pointer at the click, not the address the emulator kept", async () => {
    const { term } = await mountView();
    const handler = term.options.linkHandler as { activate: (e: MouseEvent, uri: string) => void };
    pointer.link = "http://other.example/x";
    act(() => handler.activate(new MouseEvent("click"), "https://bank.example/"));
    const dialog = screen.getByRole("dialog", { name: "Open URL in browser?" });
    expect(dialog.querySelector(".link-confirm__host")!.textContent).toBe("other.example");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    // Nothing under the pointer any more: the click opens nothing.
    pointer.link = null;
    act(() => webLinks.handler!(new MouseEvent("click"), "https://bank.example/"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("takes the focus so Escape closes the dialog, then gives it back to the terminal", async () => {
    const { term } = await mountView();
    // The emulator's input keeps the keys it handles from reaching the document.
    const input = document.createElement("textarea");
    input.addEventListener("keydown", (e) => e.stopPropagation());
    term.opened!.appendChild(input);
    input.focus();
    const handler = term.options.linkHandler as { activate: (e: MouseEvent, uri: string) => void };
    pointer.link = "https://docs.example.test/";
    act(() => handler.activate(new MouseEvent("click"), pointer.link!));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape", code: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    // The terminal takes the keyboard back once the key has ended, so it never sees it.
    expect(document.activeElement).not.toBe(input);
    fireEvent.keyUp(document.body, { key: "Escape", code: "Escape" });
    expect(document.activeElement).toBe(input);
  });

  it("shows the menu only for a selection and sends the selection to the AI", async () => {
    const { tabId, term } = await mountView();
    const host = term.opened!;
    const plain = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    host.dispatchEvent(plain);
    expect(plain.defaultPrevented).toBe(false);

    term.selection = "df -h";
    act(() => {
      host.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 6 }));
    });
    const items = screen.getAllByRole("menuitem").map((i) => i.textContent);
    expect(items).toEqual(["Explain with AI", "Copy"]);
    const heard = vi.fn();
    window.addEventListener("keldarion:explain-with-ai", (e) => heard((e as CustomEvent).detail), { once: true });
    fireEvent.click(screen.getByRole("menuitem", { name: "Explain with AI" }));
    expect(heard).toHaveBeenCalledWith({ tabId, selectedText: "df -h" });
    expect(screen.queryByRole("menu")).toBeNull();

    // The terminal keeps the focus and stops its keys; Escape still closes the menu, and only it.
    act(() => {
      host.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    });
    const keys = document.body.appendChild(document.createElement("textarea"));
    const shell = vi.fn();
    keys.addEventListener("keydown", (e) => {
      shell();
      e.stopPropagation();
    });
    fireEvent.keyDown(keys, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(shell).not.toHaveBeenCalled();
    keys.remove();
  });
});

describe("shell integration and sizes", () => {
  let observers: Array<() => void> = [];
  const offsetParent = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetParent")!;

  beforeEach(() => {
    observers = [];
    // Every element counts as displayed, and size changes are delivered by hand.
    Object.defineProperty(HTMLElement.prototype, "offsetParent", {
      configurable: true,
      get() {
        return (this as HTMLElement).parentElement;
      },
    });
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(cb: () => void) {
          observers.push(cb);
        }
        observe() {}
        disconnect() {}
      },
    );
    vi.useFakeTimers({ shouldAdvanceTime: true });
  });
  afterEach(() => {
    Object.defineProperty(HTMLElement.prototype, "offsetParent", offsetParent);
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("reports only real size changes of at least 2 columns and 1 row", async () => {
    const { tabId, term } = await mountView();
    await waitFor(() => expect(tabOf(tabId).status).toBe("connected"));
    const resizeTo = (cols: number, rows: number) => {
      term.cols = cols;
      term.rows = rows;
      observers.forEach((cb) => cb());
    };
    resizeTo(100, 30); // the size connect already sent
    resizeTo(1, 30);
    resizeTo(100, 0);
    resizeTo(120, 40);
    resizeTo(120, 40);
    expect(callsOf("ssh_resize")).toEqual([{ tabId, cols: 120, rows: 40 }]);
  });

  it("tells the shell the size the layout took while connecting, and again after a reconnect", async () => {
    let answer = deferred<null>();
    commands.set("connect_ssh", () => answer.promise);
    const { tabId, term } = await mountView();
    const layoutMoves = (rows: number) => {
      term.rows = rows;
      observers.forEach((cb) => cb());
    };
    expect(callsOf("connect_ssh")[0]).toMatchObject({ cols: 100, rows: 30 });
    layoutMoves(29);
    expect(callsOf("ssh_resize")).toEqual([]);
    await act(async () => answer.resolve(null));
    expect(tabOf(tabId).status).toBe("connected");
    expect(callsOf("ssh_resize")).toEqual([{ tabId, cols: 100, rows: 29 }]);

    act(() => emit(`ssh-close-${tabId}`, null));
    answer = deferred<null>();
    fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
    await waitFor(() => expect(callsOf("connect_ssh")).toHaveLength(2));
    expect(callsOf("connect_ssh")[1]).toMatchObject({ cols: 100, rows: 29 });
    layoutMoves(31); // the disconnect bar went away
    await act(async () => answer.resolve(null));
    expect(callsOf("ssh_resize")).toEqual([
      { tabId, cols: 100, rows: 29 },
      { tabId, cols: 100, rows: 31 },
    ]);
  });

  it("types nothing after connecting while both follow settings are off", async () => {
    const { tabId } = await mountView();
    await waitFor(() => expect(tabOf(tabId).status).toBe("connected"));
    await act(() => vi.advanceTimersByTimeAsync(1500));
    expect(callsOf("ssh_write")).toHaveLength(0);
  });

  it("installs the directory report, follows the SFTP panel and swallows its echo", async () => {
    useSettingsStore.getState().updateSettings({ follow_sftp_from_terminal: true, follow_terminal_from_sftp: true });
    const { tabId, term } = await mountView();
    await waitFor(() => expect(tabOf(tabId).status).toBe("connected"));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    const [integration] = callsOf("ssh_write");
    const line = fromB64(integration.data);
    expect(line.startsWith(" __kd='printf")).toBe(true);
    expect(line).toContain("printf '\\033[5F\\033[J'"); // 100 x 30
    expect(line.endsWith("\r")).toBe(true);

    const cwd = vi.fn();
    const onCwd = (e: Event) => cwd((e as CustomEvent).detail.path);
    window.addEventListener("keldarion:terminal-cwd", onCwd);
    try {
      expect(term.osc(7, "file://host/home/me%20too")).toBe(true);
      expect(term.osc(7, "http://host/x")).toBe(true);
      expect(cwd.mock.calls).toEqual([["/home/me too"]]);

      window.dispatchEvent(new CustomEvent("keldarion:sftp-navigate", { detail: { tabId, path: "/srv/it's" } }));
      expect(fromB64(callsOf("ssh_write")[1].data)).toBe("cd '/srv/it'\\''s'\r");
      term.osc(7, "file://host/srv/it's");
      term.osc(7, "file://host/srv/it's");
      expect(cwd.mock.calls.slice(1)).toEqual([["/srv/it's"]]);

      // Navigating to where the shell already is sends nothing.
      window.dispatchEvent(new CustomEvent("keldarion:sftp-navigate", { detail: { tabId, path: "/srv/it's" } }));
      expect(callsOf("ssh_write")).toHaveLength(2);
    } finally {
      window.removeEventListener("keldarion:terminal-cwd", onCwd);
    }
  });

  it("types no cd for a path holding control characters", async () => {
    useSettingsStore.getState().updateSettings({ follow_terminal_from_sftp: true });
    const { tabId } = await mountView();
    await waitFor(() => expect(tabOf(tabId).status).toBe("connected"));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    const before = callsOf("ssh_write").length;
    for (const path of ["/srv/x\u0015touch /tmp/pwned #", "/srv/a\nb", "/srv/\u009b31m"]) {
      window.dispatchEvent(new CustomEvent("keldarion:sftp-navigate", { detail: { tabId, path } }));
    }
    expect(callsOf("ssh_write")).toHaveLength(before);
  });

  it("applies a theme without an entry as the dark theme on the live terminal", async () => {
    const { term } = await mountView();
    act(() => useSettingsStore.getState().updateSettings({ terminal_theme: "nope", font_size: 18 }));
    expect(term.options.theme).toMatchObject({ background: "#1e1e2e" });
    expect(term.options.fontSize).toBe(18);
  });
});

describe("clipboard keys, paste and focus", () => {
  const offsetParent = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetParent")!;
  const writeText = vi.fn((_text: string) => Promise.resolve());
  beforeEach(() => {
    // Elements count as displayed unless inside a hidden box, as the layout hides inactive tabs.
    Object.defineProperty(HTMLElement.prototype, "offsetParent", {
      configurable: true,
      get() {
        return (this as HTMLElement).closest("[hidden]") ? null : (this as HTMLElement).parentElement;
      },
    });
    writeText.mockClear();
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  });
  afterEach(() => {
    Object.defineProperty(HTMLElement.prototype, "offsetParent", offsetParent);
  });

  const pasteEvent = (target: Element, text: string) => {
    const e = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(e, "clipboardData", {
      value: { getData: (type: string) => (type === "text/plain" ? text : "") },
    });
    act(() => {
      target.dispatchEvent(e);
    });
    return e;
  };

  it("Ctrl+C copies a selection and clears it, else the emulator sends the interrupt; Ctrl+V is left to the paste", async () => {
    const { term } = await mountView();
    term.selection = "kd-word";
    const copy = term.press({ key: "c", code: "KeyC", ctrlKey: true });
    expect(copy.handled).toBe(false);
    expect(copy.event.defaultPrevented).toBe(true);
    expect(writeText).toHaveBeenCalledWith("kd-word");
    expect(term.selection).toBe("");

    expect(term.press({ key: "c", code: "KeyC", ctrlKey: true }).handled).toBe(true);
    // Neither ^V for the shell nor a cancelled key: the browser's own paste follows.
    for (const shiftKey of [false, true]) {
      const paste = term.press({ key: shiftKey ? "V" : "v", code: "KeyV", ctrlKey: true, shiftKey });
      expect(paste.handled).toBe(false);
      expect(paste.event.defaultPrevented).toBe(false);
    }
  });

  it("sends a paste cleaned, bracketed when asked, and asks before lines that would run", async () => {
    const { tabId, term } = await mountView();
    await flush();
    const inner = term.opened!.appendChild(document.createElement("textarea"));
    // The emulator's own paste handler never sees it.
    const emulator = vi.fn();
    inner.addEventListener("paste", emulator);

    expect(pasteEvent(inner, "ls -l\x1b\n").defaultPrevented).toBe(true);
    await flush();
    expect(emulator).not.toHaveBeenCalled();
    expect(callsOf("ssh_write").map((c) => fromB64(c.data))).toEqual(["ls -l"]);

    term.modes.bracketedPasteMode = true;
    pasteEvent(inner, "a\nb");
    await flush();
    expect(fromB64(callsOf("ssh_write")[1].data)).toBe("\x1b[200~a\rb\x1b[201~");

    term.modes.bracketedPasteMode = false;
    pasteEvent(inner, "rm x\nrm y");
    await flush();
    expect(screen.getByRole("alertdialog", { name: "Paste several lines?" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await flush();
    expect(callsOf("ssh_write")).toHaveLength(2);
    pasteEvent(inner, "rm x\nrm y");
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Paste and run" }));
    await flush();
    expect(callsOf("ssh_write").map((c) => c.tabId)).toEqual([tabId, tabId, tabId]);
    expect(fromB64(callsOf("ssh_write")[2].data)).toBe("rm x\rrm y");
  });

  it("asks with the keyboard: no key answers before the typing pauses, then Enter or Space does, Escape cancels; keys typed until it ends follow the paste", async () => {
    const { term } = await mountView();
    await flush();
    const inner = term.opened!.appendChild(document.createElement("textarea"));
    const sent = () => callsOf("ssh_write").map((c) => fromB64(c.data));
    const key = (target: Element, init: KeyboardEventInit) => {
      fireEvent.keyDown(target, init);
      fireEvent.keyUp(target, init);
    };
    const pause = () => act(() => vi.advanceTimersByTime(QUIET_MS));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      pasteEvent(inner, "rm x\nrm y");
      await flush();
      // The question has the keyboard, on its own holder, which names it; what is typed right
      // after the paste key goes to the shell later, Space, Enter, Tab and Ctrl+C too, and answers nothing.
      const box = screen.getByRole("alertdialog");
      const holder = document.activeElement!;
      expect(holder.closest('[role="alertdialog"]')).toBe(box);
      expect(holder.getAttribute("aria-labelledby")).toBe("paste-question-title");
      const focusedBefore = term.focused;
      for (const [k, code] of [
        ["l", "KeyL"],
        ["s", "KeyS"],
        ["Backspace", "Backspace"],
        ["x", "KeyX"],
        ["ArrowLeft", "ArrowLeft"],
        [" ", "Space"],
        ["Tab", "Tab"],
        ["Enter", "Enter"],
      ]) {
        key(document.activeElement!, { key: k, code });
      }
      key(document.activeElement!, { key: "c", code: "KeyC", ctrlKey: true });
      expect(document.activeElement).toBe(holder);
      expect(sent()).toEqual([]);
      pause();
      // Seen now: Shift+Tab reaches "Paste and run", and Enter presses it, as the browser does on its keypress.
      key(box, { key: "Tab", code: "Tab", shiftKey: true });
      expect(document.activeElement?.textContent).toBe("Paste and run");
      fireEvent.keyDown(document.activeElement!, { key: "Enter", code: "Enter" });
      fireEvent.click(document.activeElement!);
      await flush();
      expect(sent()).toEqual(["rm x\rrm y"]);
      // Until Enter ends the question stays, and what is typed meanwhile is kept, Enter too.
      key(document.activeElement!, { key: " ", code: "Space" });
      key(document.activeElement!, { key: "Enter", code: "NumpadEnter" });
      expect(screen.getByRole("alertdialog")).toBeTruthy();
      expect(term.focused).toBe(focusedBefore);
      fireEvent.keyUp(document.body, { key: "Enter", code: "Enter" });
      await flush();
      expect(screen.queryByRole("alertdialog")).toBeNull();
      expect(sent()).toEqual(["rm x\rrm y", "ls\x7fx\x1b[D \t\r\x03 \r"]);
      expect(term.focused).toBeGreaterThan(focusedBefore);

      pasteEvent(inner, "rm x\nrm y");
      await flush();
      key(document.activeElement!, { key: "q", code: "KeyQ" });
      key(document.activeElement!, { key: "Escape", code: "Escape" });
      await flush();
      expect(screen.queryByRole("alertdialog")).toBeNull();
      // Nothing pasted; the letter still reaches the shell.
      expect(sent()).toEqual(["rm x\rrm y", "ls\x7fx\x1b[D \t\r\x03 \r", "q"]);

      // Once seen, Space on a button is that button's, as on any: not kept for the shell.
      pasteEvent(inner, "rm x\nrm y");
      await flush();
      pause();
      const cancel = screen.getByRole("button", { name: "Cancel" });
      cancel.focus();
      expect(fireEvent.keyDown(cancel, { key: " ", code: "Space" })).toBe(true);
      fireEvent.click(cancel);
      fireEvent.keyUp(cancel, { key: " ", code: "Space" });
      await flush();
      expect(screen.queryByRole("alertdialog")).toBeNull();
      expect(sent()).toEqual(["rm x\rrm y", "ls\x7fx\x1b[D \t\r\x03 \r", "q"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("pastes text handed over by another view under its name; a question left open as the view goes answers no", async () => {
    const { tabId, view } = await mountView();
    await flush();
    let outcome: string | null = null;
    void pasteAsTerminal(tabId, "cd /\nls", "This command").then((o) => (outcome = o));
    await flush();
    expect(screen.getByRole("alertdialog").textContent).toContain("This command has 2 lines");
    view.unmount();
    await flush();
    expect(outcome).toBe("cancelled");
    expect(callsOf("ssh_write")).toEqual([]);
  });

  it("takes the keyboard on connect unless the user types in a field, and again when its tab is shown", async () => {
    const pending = deferred<null>();
    commands.set("connect_ssh", () => pending.promise);
    const { term } = await mountView();
    await waitFor(() => expect(term.focused).toBe(1));

    // Typing in a field meanwhile: the connect leaves the focus there.
    const field = document.body.appendChild(document.createElement("input"));
    field.focus();
    await act(async () => pending.resolve(null));
    expect(term.focused).toBe(1);
    field.remove();

    // Another tab becomes active, then this one again.
    const other = useTabStore.getState().openTab(session("b"));
    await flush();
    act(() => useTabStore.getState().setActiveTab(other));
    act(() => useTabStore.getState().setActiveTab(useTabStore.getState().tabs[0].id));
    expect(term.focused).toBe(2);
    // The shell's dialogs and the tab strip ask for it by event.
    act(() => window.dispatchEvent(new CustomEvent("keldarion:focus-terminal")));
    expect(term.focused).toBe(3);
  });
});
