import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", () => ({ invoke: vi.fn() }));

import { invoke } from "../../platform";
import { useTabStore } from "../../stores/tabStore";
import { deferred } from "../../test/fixtures";
import { sftp_cancel_transfer, sftp_list_dir, sftp_open } from "./sftpCommands";
import { isLostConnectionError, resetSftpGuard } from "./sftpGuard";

const invokeMock = vi.mocked(invoke);

function setTab(status: "connecting" | "connected" | "disconnected" | "error", id = "t1") {
  useTabStore.setState({
    tabs: [{ id, session_id: "s", session_name: "S", status, host: "h", username: "u" }],
    activeTabId: id,
  });
}

beforeEach(() => {
  invokeMock.mockReset();
  resetSftpGuard();
  setTab("connected");
});

describe("lost-connection pattern", () => {
  it.each([
    ["SFTP_CONNECTION_LOST: No SFTP session for tab t1", true],
    ["Timeout", true],
    ["read_dir failed: Timeout", true],
    ["Timeout waiting for reply", false],
    ["request Timeout", false],
    ["x RecvError: eof", true],
    ["SendError: gone", true],
    ["Channel closed", true],
    ["channel is closed", true],
    ["Broken pipe (os error 32)", true],
    ["Connection reset by peer", true],
    ["connection closed", true],
    ["Connection lost", true],
    ["no connection", true],
    ["SSH NOT CONNECTED", true],
    ["SFTP_NOT_FOUND: No such file", false],
    ["Permission denied", false],
    // A server that is up and says no: a reconnect would be refused the same way.
    ['The server offers no SFTP: it refused the "sftp" subsystem. The terminal and the other tools still work.', false],
    [
      "Channel open failed: the server refused another session on this connection (the server said: open failed)",
      false,
    ],
  ])("%j -> %s", (text, lost) => {
    expect(isLostConnectionError(text)).toBe(lost);
  });
});

describe("SFTP call guard", () => {
  it("refuses at once, without calling the back end, while the tab is not connected", async () => {
    setTab("connecting");
    await expect(sftp_list_dir("t1", "/")).rejects.toThrow("SFTP_CONNECTION_LOST: SSH is not connected");
    await expect(sftp_open("missing-tab")).rejects.toThrow("SFTP_CONNECTION_LOST: SSH is not connected");
    expect(invokeMock).not.toHaveBeenCalled();
  });

  it("turns an answer into a stale failure when the tab dropped and came back meanwhile", async () => {
    const answer = deferred<unknown>();
    invokeMock.mockReturnValueOnce(answer.promise as Promise<never>);
    const call = sftp_list_dir("t1", "/home");
    useTabStore.getState().updateTabStatus("t1", "disconnected");
    useTabStore.getState().updateTabStatus("t1", "connected");
    answer.resolve([]);
    await expect(call).rejects.toThrow("SFTP_STALE_REQUEST: Connection changed");
  });

  it("makes answers begun before a reopen stale, failures included", async () => {
    invokeMock.mockResolvedValueOnce("sid-1");
    await sftp_open("t1");
    const old = deferred<unknown>();
    invokeMock.mockReturnValueOnce(old.promise as Promise<never>);
    const call = sftp_list_dir("t1", "/");
    invokeMock.mockResolvedValueOnce("sid-2");
    await sftp_open("t1");
    old.reject("Permission denied");
    await expect(call).rejects.toThrow("SFTP_STALE_REQUEST: Connection changed");
  });

  it("after a lost connection asks for a reconnect until sftp_open, and tells the panel once", async () => {
    const heard: unknown[] = [];
    const onLost = (e: Event) => heard.push((e as CustomEvent).detail);
    window.addEventListener("keldarion:sftp-disconnected", onLost);

    invokeMock.mockRejectedValueOnce("SFTP_CONNECTION_LOST: No SFTP session for tab t1");
    await expect(sftp_list_dir("t1", "/")).rejects.toThrow(
      "SFTP_CONNECTION_LOST: SFTP_CONNECTION_LOST: No SFTP session for tab t1",
    );
    await expect(sftp_list_dir("t1", "/")).rejects.toThrow("SFTP_CONNECTION_LOST: Reconnect SFTP to continue");
    expect(invokeMock).toHaveBeenCalledTimes(1);
    expect(heard).toEqual([{ tabId: "t1" }]);

    invokeMock.mockResolvedValueOnce("sid").mockResolvedValueOnce([]);
    await expect(sftp_open("t1")).resolves.toBe("sid");
    await expect(sftp_list_dir("t1", "/")).resolves.toEqual([]);
    window.removeEventListener("keldarion:sftp-disconnected", onLost);
  });

  it("passes other failures through unchanged, as the back end's text", async () => {
    invokeMock.mockRejectedValueOnce("SFTP_NOT_FOUND: no such file");
    await expect(sftp_list_dir("t1", "/nope")).rejects.toBe("SFTP_NOT_FOUND: no such file");
  });

  it("lets a transfer be cancelled whatever the tab's state", async () => {
    setTab("disconnected");
    invokeMock.mockResolvedValueOnce(null);
    await expect(sftp_cancel_transfer("x1")).resolves.toBeNull();
  });
});
