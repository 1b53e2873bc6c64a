import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import type { HostKeyPrompt } from "../../lib/types";
import { callsOf, commands, resetShell } from "../../test/fakeShell";
import { HostKeyDialog } from "./HostKeyDialog";
import { QUIET_MS } from "./questionKeys";
import { HOST_KEY_ANSWER_WINDOW_MS, currentHostKeyPrompt, useHostKeyQueue } from "./hostKeyQueue";

const prompt = (host: string, fingerprint = `SHA256:${host}`, extra: Partial<HostKeyPrompt> = {}): HostKeyPrompt => ({
  host,
  port: 22,
  key_type: "ssh-ed25519",
  fingerprint,
  status: "new",
  old_fingerprint: null,
  old_key_type: null,
  ...extra,
});

beforeEach(() => {
  resetShell();
  useHostKeyQueue.setState({ queue: [] });
});

describe("host-key queue", () => {
  const shown = () => currentHostKeyPrompt(useHostKeyQueue.getState())?.prompt.host ?? null;
  const { push, answered } = useHostKeyQueue.getState();

  it("shows one question at a time, and a newer one waits its turn", () => {
    push(prompt("a"), 0);
    push(prompt("b"), 10);
    expect(shown()).toBe("a");
    answered(prompt("a"), 20);
    expect(shown()).toBe("b");
    answered(prompt("b"), 30);
    expect(shown()).toBeNull();
  });

  it("drops queued questions that one answer settled, but not another key for the same host", () => {
    push(prompt("a"), 0);
    push(prompt("a"), 1); // a second tab connecting to the same server
    push(prompt("a", "SHA256:other"), 2);
    answered(prompt("a"), 3);
    expect(useHostKeyQueue.getState().queue.map((e) => e.prompt.fingerprint)).toEqual(["SHA256:other"]);
  });

  it("drops questions the back end has stopped waiting for", () => {
    push(prompt("a"), 0);
    push(prompt("b"), 1);
    push(prompt("c"), HOST_KEY_ANSWER_WINDOW_MS);
    answered(prompt("a"), HOST_KEY_ANSWER_WINDOW_MS + 2);
    expect(shown()).toBe("c");
  });
});

describe("HostKeyDialog", () => {
  const press = (target: Element, init: KeyboardEventInit) => {
    const went = fireEvent.keyDown(target, init);
    fireEvent.keyUp(target, init);
    return went;
  };

  it("starts where no typed key accepts, answers no key until the typing pauses, and Escape rejects", async () => {
    vi.useFakeTimers();
    try {
      commands.set("respond_host_key", () => Promise.resolve(null));
      const fresh = render(<HostKeyDialog event={prompt("a")} onDone={() => {}} />);
      const box = screen.getByRole("alertdialog");
      const holder = document.activeElement!;
      expect(holder.closest('[role="alertdialog"]')).toBe(box);
      expect(holder.getAttribute("aria-labelledby")).toBe("host-key-title");
      // A line typed ahead: Tab moves nothing, Space and Enter press nothing.
      for (const key of ["Tab", " ", "Enter"]) expect(press(document.activeElement!, { key })).toBe(false);
      expect(document.activeElement).toBe(holder);
      expect(box.hasAttribute("data-answerable")).toBe(false);
      act(() => vi.advanceTimersByTime(QUIET_MS));
      expect(box.hasAttribute("data-answerable")).toBe(true);
      // Seen now: Tab reaches the buttons.
      press(box, { key: "Tab" });
      expect(document.activeElement?.textContent).toBe("Reject");
      fresh.unmount();

      const changed = prompt("b", "SHA256:new", {
        status: "changed",
        old_fingerprint: "SHA256:old",
        old_key_type: "ssh-rsa",
      });
      render(<HostKeyDialog event={changed} onDone={() => {}} />);
      expect(document.activeElement?.textContent).toBe("Reject");
      // Typed before the pause, Space on "Reject" is a typed key, not an answer.
      expect(press(document.activeElement!, { key: " " })).toBe(false);
      act(() => vi.advanceTimersByTime(QUIET_MS));
      const accept = screen.getByRole("button", { name: "Accept Changed Key" });
      accept.focus();
      // The browser presses a button on Enter's keypress, which a taken keydown never has.
      expect(fireEvent.keyDown(accept, { key: "Enter", code: "Enter" })).toBe(false);
      await act(async () => {});
      expect(callsOf("respond_host_key")).toEqual([]);
      press(accept, { key: "Escape" });
      await act(async () => {});
      expect(callsOf("respond_host_key")).toEqual([
        { host: "b", port: 22, accepted: false, fingerprint: "SHA256:new" },
      ]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("sends the keys typed meanwhile to the terminal that had the keyboard, once it ends", async () => {
    commands.set("respond_host_key", () => Promise.resolve(null));
    const view = document.body.appendChild(document.createElement("div"));
    view.setAttribute("data-tab-id", "tab-b");
    const terminal = view.appendChild(document.createElement("textarea"));
    terminal.className = "xterm-helper-textarea";
    terminal.focus();
    const heard: Array<{ tabId: string; text: string }> = [];
    const listen = (e: Event) => heard.push((e as CustomEvent).detail);
    window.addEventListener("keldarion:type-ahead", listen);
    try {
      const onDone = vi.fn();
      const shown = render(<HostKeyDialog event={prompt("a")} onDone={onDone} />);
      for (const key of ["l", "s", " ", "Enter"]) press(document.activeElement!, { key });
      expect(heard).toEqual([]);
      fireEvent.click(screen.getByRole("button", { name: "Reject" }));
      await waitFor(() => expect(onDone).toHaveBeenCalled());
      shown.unmount();
      expect(heard).toEqual([{ tabId: "tab-b", text: "ls \r" }]);
    } finally {
      window.removeEventListener("keldarion:type-ahead", listen);
      view.remove();
    }
  });

  it("answers with the fingerprint shown and reports a failed answer", async () => {
    let fail = true;
    commands.set("respond_host_key", () => (fail ? Promise.reject("ipc down") : null));
    const onDone = vi.fn();
    render(<HostKeyDialog event={prompt("h.test", "SHA256:abc", { port: 2222 })} onDone={onDone} />);
    expect(screen.getByRole("alertdialog", { name: "Unknown Server" })).toBeTruthy();
    expect(screen.getByText(/first connection to h\.test:2222/)).toBeTruthy();
    expect(screen.getByText("SHA256:abc")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Accept & Connect" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Failed to send host key decision: ipc down. Please try again.",
    );
    expect(onDone).not.toHaveBeenCalled();

    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Reject" }));
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(callsOf("respond_host_key")).toEqual([
      { host: "h.test", port: 2222, accepted: true, fingerprint: "SHA256:abc" },
      { host: "h.test", port: 2222, accepted: false, fingerprint: "SHA256:abc" },
    ]);
  });

  it.each([
    ["with the old key", "SHA256:old", "ssh-rsa", true],
    ["without stored old values", null, null, false],
  ])("shows a changed key %s", (_name, oldFp, oldType, showsOld) => {
    render(
      <HostKeyDialog
        event={prompt("h", "SHA256:new", { status: "changed", old_fingerprint: oldFp, old_key_type: oldType })}
        onDone={() => {}}
      />,
    );
    expect(screen.getByText("WARNING: HOST KEY HAS CHANGED")).toBeTruthy();
    expect(screen.getByText("New Key Presented")).toBeTruthy();
    expect(screen.queryByText("Previously Trusted Key") !== null).toBe(showsOld);
    expect(screen.getByRole("button", { name: "Accept Changed Key" }).className).toContain("btn-danger");
    // The user must choose: a press outside the card answers nothing.
    fireEvent.mouseDown(screen.getByRole("alertdialog").parentElement!);
    expect(screen.getByRole("alertdialog")).toBeTruthy();
  });
});
