import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import { dispatchPageEvent, onPageEvent } from "../../lib/events";
import { holdExplainRequest } from "../../lib/explainRequests";
import { pasteData } from "../../lib/terminalPaste";
import { DEFAULT_SETTINGS, useSettingsStore } from "../../stores/settingsStore";
import { callsOf, commands, emit, platformMock, resetShell } from "../../test/fakeShell";
import { deferred } from "../../test/fixtures";
import { EXPLAIN_SELECTION_PROMPT, GENERATE_COMMAND_PROMPT } from "./aiPrompts";
import { AiPanel } from "./AiPanel";

const TAB = "t1";
const input = () => screen.getByLabelText("AI chat message input");
const ask = (text: string) => {
  fireEvent.change(input(), { target: { value: text } });
  fireEvent.keyDown(input(), { key: "Enter" });
};
const bubbles = (role: string) =>
  [...document.querySelectorAll(`.ai-bubble--${role}:not(.ai-bubble--streaming)`)].map(
    (b) => b.querySelector(".ai-bubble-text, .ai-markdown")?.textContent,
  );
const chunk = (text: string) => act(() => emit(`ai-chunk-${TAB}`, text));
const done = (text: string) => act(() => emit(`ai-done-${TAB}`, text));
const streaming = () => document.querySelector(".ai-bubble--streaming")?.textContent;

// The Markdown renderer loads on first use; have it ready so a busy machine does not time out.
beforeAll(async () => {
  await import("./AiMarkdown");
});
const SLOW = { timeout: 5000 };

beforeEach(() => {
  resetShell();
  useSettingsStore.setState({
    settings: { ...DEFAULT_SETTINGS, ai_enabled: true, ai_model: "m1" },
    showSettings: false,
  });
});

describe("the AI panel", () => {
  it("streams an answer, renders it as Markdown and counts tokens", async () => {
    render(<AiPanel tabId={TAB} />);
    ask("0123456789");
    expect(callsOf("ai_chat")).toEqual([{ tabId: TAB, prompt: "0123456789", terminalContext: null }]);
    expect(input()).toHaveProperty("value", "");
    expect(screen.getByText("Thinking")).toBeTruthy();
    expect(screen.getByLabelText("Stop generating")).toBeTruthy();

    chunk("**bo");
    chunk("ld**");
    await waitFor(() => expect(streaming()).toContain("bold"));
    done("**bold** 123456789012345678901");
    expect(await screen.findByText("bold", { selector: "strong" }, SLOW)).toBeTruthy();
    expect(streaming()).toBeUndefined();
    expect(screen.getByTitle("Approximate tokens used").textContent).toBe("~10 tokens");
    expect(screen.getByLabelText("Send message")).toHaveProperty("disabled", true);
  });

  it("turns the three prefixes into templates and refuses overlong input", () => {
    render(<AiPanel tabId={TAB} />);
    ask("# find big files");
    expect(bubbles("user")).toEqual(["Generate command: find big files"]);
    expect(callsOf("ai_chat")[0].prompt).toBe(
      GENERATE_COMMAND_PROMPT.replace("{command_description}", "find big files"),
    );
    done("x");

    const long = "a".repeat(50_001);
    ask(long);
    expect(bubbles("error")).toEqual(["Message too long (max 50,000 characters)."]);
    expect(input()).toHaveProperty("value", long);
    expect(callsOf("ai_chat")).toHaveLength(1);

    // Under the limit as typed, over it inside its template: kept, and the limit said.
    const described = "# " + "b".repeat(49_900);
    ask(described);
    expect(bubbles("error")[1]).toMatch(
      /^Message too long: with its template it is 50,\d{3} characters \(max 50,000; this kind of request takes at most 49,\d{3} typed characters\)\.$/,
    );
    expect(input()).toHaveProperty("value", described);
    expect(callsOf("ai_chat")).toHaveLength(1);
  });

  it("shows rejections and error events, keeping the partial answer marked as cut off", async () => {
    commands.set("ai_chat", () => Promise.reject("AI not configured. Open Settings to set up an AI provider."));
    render(<AiPanel tabId={TAB} />);
    ask("hi");
    await screen.findByText("AI not configured. Open Settings to set up an AI provider.");
    expect(screen.queryByText("Thinking")).toBeNull();
    // The refused question is back in the box.
    expect(input()).toHaveProperty("value", "hi");

    commands.delete("ai_chat");
    ask("again");
    chunk("partial");
    await waitFor(() => expect(streaming()).toContain("partial"));
    act(() => emit(`ai-error-${TAB}`, "Rate limited"));
    expect(streaming()).toBeUndefined();
    await waitFor(() => expect(bubbles("assistant")).toEqual(["partial\n(answer cut off)"]), SLOW);
    expect(bubbles("error")).toEqual(["AI not configured. Open Settings to set up an AI provider.", "Rate limited"]);
  });

  it("stops: before any text nothing is added; after some, the text with the stopped note", async () => {
    render(<AiPanel tabId={TAB} />);
    ask("one");
    const focusAsked = vi.fn();
    window.addEventListener("keldarion:focus-terminal", focusAsked);
    fireEvent.click(screen.getByLabelText("Stop generating"));
    expect(callsOf("ai_abort_stream")).toEqual([{ tabId: TAB }]);
    // The Stop button goes with the answer; the keyboard stays in the panel, never the shell's.
    expect(focusAsked).not.toHaveBeenCalled();
    window.removeEventListener("keldarion:focus-terminal", focusAsked);
    chunk("late");
    done("");
    expect(bubbles("assistant")).toEqual([]);
    expect(screen.getByLabelText("Send message")).toBeTruthy();

    ask("two");
    chunk("half an");
    await waitFor(() => expect(streaming()).toContain("half"));
    await act(async () => fireEvent.click(screen.getByLabelText("Stop generating")));
    done("");
    await waitFor(() => expect(bubbles("assistant")).toEqual(["half an\n(generation stopped)"]));
    expect(screen.getByText("(generation stopped)").tagName).toBe("EM");

    // When the abort itself fails, the panel ends the answer on its own.
    commands.set("ai_abort_stream", () => Promise.reject("gone"));
    ask("three");
    chunk("some");
    await waitFor(() => expect(streaming()).toContain("some"));
    await act(async () => fireEvent.click(screen.getByLabelText("Stop generating")));
    expect(bubbles("assistant")).toHaveLength(2);
    expect(screen.queryByLabelText("Stop generating")).toBeNull();
  });

  it("clears everything and ignores the old question's late events", async () => {
    render(<AiPanel tabId={TAB} />);
    ask("one");
    chunk("abc");
    fireEvent.click(screen.getByLabelText("Clear conversation"));
    expect(callsOf("ai_clear")).toEqual([{ tabId: TAB }]);
    chunk("def");
    act(() => emit(`ai-error-${TAB}`, "late error"));
    done("the whole late answer");
    expect(document.querySelectorAll(".ai-bubble")).toHaveLength(0);
    expect(screen.getByLabelText("Clear conversation")).toHaveProperty("disabled", true);

    ask("next");
    chunk("fresh");
    done("");
    await waitFor(() => expect(bubbles("assistant")).toEqual(["fresh"]));
  });

  it("attaches terminal context only when switched on and not empty", () => {
    let context = "";
    const off = onPageEvent("keldarion:get-terminal-context", (d) => {
      if (d.tabId === TAB) d.result = context;
    });
    render(<AiPanel tabId={TAB} />);
    ask("a");
    done("x");
    fireEvent.click(screen.getByLabelText("Toggle terminal context inclusion"));
    expect(screen.getByText("Context: on (last 50 lines)")).toBeTruthy();
    ask("b");
    done("x");
    context = "$ ls\nfile";
    ask("c");
    expect(callsOf("ai_chat").map((c) => c.terminalContext)).toEqual([null, null, "$ ls\nfile"]);
    off();
  });

  it("explains a selection as terminal context, also one held before the panel existed", () => {
    holdExplainRequest({ tabId: TAB, selectedText: "held output" });
    render(<AiPanel tabId={TAB} />);
    act(() => dispatchPageEvent("keldarion:explain-with-ai", { tabId: "other", selectedText: "no" }));
    act(() => dispatchPageEvent("keldarion:explain-with-ai", { tabId: TAB, selectedText: "$HOME `x` & err" }));
    expect(callsOf("ai_chat")).toEqual([
      { tabId: TAB, prompt: EXPLAIN_SELECTION_PROMPT, terminalContext: "held output" },
      { tabId: TAB, prompt: EXPLAIN_SELECTION_PROMPT, terminalContext: "$HOME `x` & err" },
    ]);
    expect(bubbles("system")[0]).toMatch(/^Explaining selected terminal text/);
    expect(bubbles("user")).toEqual([]);
  });

  it("offers only the way to settings while AI is not enabled, and keeps listening", () => {
    useSettingsStore.setState({ settings: { ...DEFAULT_SETTINGS, ai_enabled: false } });
    render(<AiPanel tabId={TAB} />);
    fireEvent.click(screen.getByText("Open Settings"));
    expect(useSettingsStore.getState()).toMatchObject({ showSettings: true, settingsTab: "ai" });
    expect(screen.queryByLabelText("AI chat message input")).toBeNull();
    act(() => dispatchPageEvent("keldarion:explain-with-ai", { tabId: TAB, selectedText: "x" }));
    expect(callsOf("ai_chat")).toHaveLength(1);
  });
});

describe("answers' code blocks and links", () => {
  const sent: string[] = [];
  let bracketed = false;
  beforeEach(() => {
    sent.length = 0;
    bracketed = false;
  });
  // Answers as the tab's terminal view does.
  const terminal = () =>
    onPageEvent("keldarion:terminal-paste", (d) => {
      if (d.tabId !== TAB) return;
      const data = pasteData(d.text, bracketed, d.confirmed);
      if (data !== null && !d.probe) sent.push(data);
      d.result = Promise.resolve(data === null ? "confirm" : "sent");
    });

  async function answer(markdown: string) {
    render(<AiPanel tabId={TAB} />);
    ask("q");
    done(markdown);
    await screen.findAllByRole("group", { name: "Code block" }, SLOW);
  }
  const blocks = () => screen.getAllByRole("group", { name: "Code block" });
  const paste = (i = 0) => act(async () => fireEvent.click(within(blocks()[i]).getByLabelText("Paste to terminal")));

  it("renders fenced, unfenced and inline code as the answer gives them", async () => {
    await answer("Run `uptime` or:\n\n```bash\nls -la\n```\n\n    indented\n    two\n");
    const [fenced, indented] = blocks();
    expect(fenced.querySelector(".ai-codeblock-lang")?.textContent).toBe("BASH");
    expect(fenced.querySelector("code")?.textContent).toBe("ls -la");
    expect(indented.querySelector(".ai-codeblock-lang")?.textContent).toBe("");
    expect(indented.querySelector("code")?.textContent).toBe("indented\ntwo");
    expect(screen.getByText("uptime").className).toBe("ai-inline-code");
  });

  it("pastes a harmless line at once and asks first for destructive or several lines", async () => {
    const off = terminal();
    await answer("```\nls -la\n```\n\n```\nrm -rf /srv/app\n```\n\n```\ncd /tmp\nmake\n```\n\n```\nrm -r -f /x\n```");
    await paste(0);
    expect(sent).toEqual(["ls -la"]);
    await waitFor(() => expect(within(blocks()[0]).getByText("Pasted!")).toBeTruthy());

    await paste(1);
    const question = screen.getByRole("alertdialog", { name: "Confirm paste to terminal" });
    expect(question.textContent).toContain("This command looks destructive.");
    expect(question.textContent).toContain("(as pasted text, not auto-run)");
    fireEvent.click(within(question).getByText("Cancel"));
    expect(sent).toHaveLength(1);

    // Without bracketed paste the lines will run, and the question says so.
    await paste(2);
    const lines = screen.getByRole("alertdialog");
    expect(lines.textContent).toContain("This block has multiple lines.");
    expect(lines.textContent).toContain("The following will be sent to the terminal and each line will run:");
    await act(async () => fireEvent.click(within(lines).getByText("Send to terminal")));
    expect(sent[1]).toBe("cd /tmp\rmake");
    expect(screen.queryByRole("alertdialog")).toBeNull();

    await paste(3);
    expect(sent[2]).toBe("rm -r -f /x");
    off();
  });

  it("asks again when the shell stops bracketing pastes before the yes", async () => {
    const off = terminal();
    bracketed = true;
    await answer("```sh\na\r\nb\n```");
    await paste();
    expect(screen.getByRole("alertdialog").textContent).toContain("(as pasted text, not auto-run)");
    bracketed = false;
    await act(async () => fireEvent.click(screen.getByText("Send to terminal")));
    expect(sent).toEqual([]);
    expect(screen.getByRole("alertdialog").textContent).toContain("each line will run");
    await act(async () => fireEvent.click(screen.getByText("Send to terminal")));
    expect(sent).toEqual(["a\rb"]);
    off();
  });

  it("keeps the blocks of a streamed answer, and an open question, when the answer completes", async () => {
    const off = terminal();
    render(<AiPanel tabId={TAB} />);
    ask("q");
    chunk("```\nrm -rf /tmp/x\n```\n\nmore");
    await screen.findAllByRole("group", { name: "Code block" }, SLOW);
    await paste();
    done("");
    expect(document.querySelector(".ai-bubble--streaming")).toBeNull();
    expect(screen.getByRole("alertdialog").textContent).toContain("This command looks destructive.");
    off();
  });

  it("keeps an open question when the write fails, and sends nothing without a terminal", async () => {
    const write = deferred<"sent">();
    const off = onPageEvent("keldarion:terminal-paste", (d) => {
      d.result = d.probe ? Promise.resolve("sent") : write.promise;
    });
    await answer("```\ndd if=/dev/zero of=x\n```");
    await paste();
    write.reject("Not connected");
    await act(async () => fireEvent.click(screen.getByText("Send to terminal")));
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    expect(within(blocks()[0]).queryByText("Pasted!")).toBeNull();
    off();
    fireEvent.click(screen.getByText("Cancel"));
    await paste();
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("opens links only through the link question, and never credentials or other schemes", async () => {
    render(<AiPanel tabId={TAB} />);
    ask("q");
    done(
      "[docs](https://example.org/a) [bad](https://u:p@example.org/) [js](javascript:alert(1)) [file](file:///etc/passwd)",
    );
    const link = await screen.findByText("docs", {}, SLOW);
    for (const name of ["bad", "js", "file"]) {
      const other = screen.getByText(name);
      expect(fireEvent.click(other)).toBe(false);
    }
    expect(screen.queryByText("Open URL in browser?")).toBeNull();
    expect(fireEvent.click(link)).toBe(false);
    expect(screen.getByText("Open URL in browser?")).toBeTruthy();
    fireEvent.click(screen.getByText("Open"));
    expect(platformMock.openExternal).toHaveBeenCalledWith("https://example.org/a");
  });
});
