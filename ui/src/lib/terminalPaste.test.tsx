import { act, render, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform", async () => (await import("../test/fakeShell")).platformMock);
vi.mock("@xterm/xterm", async () => ({ Terminal: (await import("../test/fakeTerminal")).FakeTerminal }));
vi.mock("@xterm/addon-fit", () => ({
  FitAddon: class {
    fit() {}
  },
}));
vi.mock("@xterm/addon-web-links", () => ({ WebLinksAddon: class {} }));

import { TerminalView } from "../components/terminal/TerminalView";
import { useDataStore } from "../stores/dataStore";
import { useTabStore } from "../stores/tabStore";
import { callsOf, commands, emit, resetShell } from "../test/fakeShell";
import { FakeTerminal } from "../test/fakeTerminal";
import { session } from "../test/fixtures";
import { cleanPasteText, NO_TERMINAL, pasteData, pasteToTerminal, pasteWouldRun } from "./terminalPaste";

const fromB64 = (data: unknown) =>
  new TextDecoder().decode(Uint8Array.from(atob(String(data)), (c) => c.charCodeAt(0)));

describe("paste text", () => {
  it.each([
    ["ls -la", "ls -la"],
    ["ls -la\n", "ls -la"],
    ["ls -la\r\n\r\n", "ls -la"],
    ["a\rb\r\nc", "a\nb\nc"],
    ["echo\x03 x\x1b[2J\ty\x7f\x85\x9b2J", "echo x[2J\ty2J"],
    ["printf 'a\tb'", "printf 'a\tb'"],
    ["cat > Makefile <<'EOF'\r\nall:\r\n\tcc -o x x.c\r\nEOF\r\n", "cat > Makefile <<'EOF'\nall:\n\tcc -o x x.c\nEOF"],
    ["héllo — ü", "héllo — ü"],
    ["\x00\r\n", ""],
  ])("%j is cleaned to %j", (text, clean) => {
    expect(cleanPasteText(text)).toBe(clean);
  });

  it.each([
    ["one line, plain", "ls -la", false, false, "ls -la"],
    ["one line, bracketed terminal", "ls -la", true, false, "ls -la"],
    ["lines, bracketed terminal", "cd /tmp\nls\n", true, false, "\x1b[200~cd /tmp\rls\x1b[201~"],
    ["lines, not confirmed", "cd /tmp\r\nls", false, false, null],
    ["lines, confirmed", "cd /tmp\r\nls", false, true, "cd /tmp\rls"],
    ["an end marker inside the text", "a\x1b[201~\nb", true, false, "\x1b[200~a[201~\rb\x1b[201~"],
  ])("%s", (_name, text, bracketed, confirmed, data) => {
    expect(pasteData(text, bracketed, confirmed)).toBe(data);
  });
});

describe("pasting into a terminal view", () => {
  beforeEach(() => {
    resetShell();
    FakeTerminal.instances = [];
    useTabStore.setState({ tabs: [], activeTabId: null });
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  async function connectedTab() {
    const s = session("a");
    useDataStore.setState({ sessions: [s], folders: [], loaded: true });
    const tabId = useTabStore.getState().openTab(s);
    render(<TerminalView tabId={tabId} sessionId={s.id} />);
    await waitFor(() => expect(useTabStore.getState().tabs[0].status).toBe("connected"));
    return { tabId, term: FakeTerminal.last() };
  }
  const written = () => callsOf("ssh_write").map((c) => fromB64(c.data));

  it("sends one line as its bytes, asks nothing, and leaves the keys with the terminal", async () => {
    const { tabId, term } = await connectedTab();
    const confirm = vi.fn(async () => true);
    await act(async () => expect(await pasteToTerminal(tabId, "ls -la", confirm)).toBe("sent"));
    expect(callsOf("ssh_write")).toEqual([{ tabId, data: btoa("ls -la") }]);
    expect(confirm).not.toHaveBeenCalled();
    // Enter must reach the shell, not press the paste button again.
    expect(term.focused).toBe(1);
    // Another tab's paste is not this view's business.
    await expect(pasteToTerminal("other", "ls", confirm)).rejects.toBe(NO_TERMINAL);
  });

  it("asks before sending lines that would run, unless the shell brackets pastes", async () => {
    const { tabId, term } = await connectedTab();
    const no = vi.fn(async () => false);
    await act(async () => expect(await pasteToTerminal(tabId, "a\nb\nc", no)).toBe("cancelled"));
    expect(no).toHaveBeenCalledWith(3);
    expect(written()).toEqual([]);
    expect(term.focused).toBe(0);

    await act(async () => expect(await pasteToTerminal(tabId, "a\nb", async () => true)).toBe("sent"));
    expect(written()).toEqual(["a\rb"]);
    expect(term.focused).toBe(1);

    term.modes.bracketedPasteMode = true;
    const ask = vi.fn(async () => true);
    await act(async () => expect(await pasteToTerminal(tabId, "a\nb", ask)).toBe("sent"));
    expect(ask).not.toHaveBeenCalled();
    expect(written()[1]).toBe("\x1b[200~a\rb\x1b[201~");
  });

  it("tells whether lines would run without sending anything", async () => {
    const { tabId, term } = await connectedTab();
    expect(await pasteWouldRun(tabId, "a\nb")).toBe(true);
    expect(await pasteWouldRun(tabId, "rm -rf /x")).toBe(false);
    term.modes.bracketedPasteMode = true;
    expect(await pasteWouldRun(tabId, "a\rb")).toBe(false);
    expect(callsOf("ssh_write")).toEqual([]);
    expect(term.focused).toBe(0);
    await expect(pasteWouldRun("other", "a")).rejects.toBe(NO_TERMINAL);
  });

  it("rejects with the write's error, and sends nothing once disconnected", async () => {
    const { tabId } = await connectedTab();
    commands.set("ssh_write", () => Promise.reject("Not connected"));
    await expect(pasteToTerminal(tabId, "ls", async () => true)).rejects.toBe("Not connected");
    commands.delete("ssh_write");
    act(() => emit(`ssh-close-${tabId}`, null));
    await expect(pasteToTerminal(tabId, "ls", async () => true)).rejects.toBe(NO_TERMINAL);
    expect(await pasteToTerminal(tabId, "\r\n", async () => true)).toBe("empty");
    expect(callsOf("ssh_write")).toHaveLength(1);
  });
});
