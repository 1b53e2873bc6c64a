import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import type { HostKeyPrompt } from "../../lib/types";
import { callsOf, commands, resetShell } from "../../test/fakeShell";
import { HostKeyDialog } from "./HostKeyDialog";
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
  it("starts a new key on accept (Enter accepts) and a changed key on Reject (Enter never accepts)", async () => {
    commands.set("respond_host_key", () => Promise.resolve(null));
    const fresh = render(<HostKeyDialog event={prompt("a")} onDone={() => {}} />);
    expect(document.activeElement?.textContent).toBe("Accept & Connect");
    fresh.unmount();

    const changed = prompt("b", "SHA256:new", {
      status: "changed",
      old_fingerprint: "SHA256:old",
      old_key_type: "ssh-rsa",
    });
    render(<HostKeyDialog event={changed} onDone={() => {}} />);
    expect(document.activeElement?.textContent).toBe("Reject");
    const accept = screen.getByRole("button", { name: "Accept Changed Key" });
    accept.focus();
    // The browser presses a button on Enter's keypress, which a taken keydown never has.
    expect(fireEvent.keyDown(accept, { key: "Enter", code: "Enter" })).toBe(false);
    await act(async () => {});
    expect(callsOf("respond_host_key")).toEqual([]);
    fireEvent.click(accept);
    await waitFor(() => expect(callsOf("respond_host_key")).toHaveLength(1));
    expect(callsOf("respond_host_key")[0]).toMatchObject({ host: "b", accepted: true });
  });

  it("answers with the fingerprint shown and reports a failed answer", async () => {
    let fail = true;
    commands.set("respond_host_key", () => (fail ? Promise.reject("ipc down") : null));
    const onDone = vi.fn();
    render(<HostKeyDialog event={prompt("h.test", "SHA256:abc", { port: 2222 })} onDone={onDone} />);
    expect(screen.getByRole("alertdialog", { name: "Unknown Server" })).toBeTruthy();
    expect(screen.getByText(/first connection to h\.test:2222/)).toBeTruthy();
    expect(screen.getByText("SHA256:abc")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Accept & Connect" }));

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
    // The user must choose.
    act(() => {
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(screen.getByRole("alertdialog")).toBeTruthy();
  });
});
