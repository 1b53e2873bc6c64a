import { act } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform", async () => (await import("../test/fakeShell")).platformMock);

import { deferred } from "../test/fixtures";
import { commands, platformMock, resetShell } from "../test/fakeShell";
import { useTabStore } from "../stores/tabStore";
import { currentStakes, holdStake } from "./closeQuestion";
import { sftp_download, sftp_upload } from "../components/files/sftpCommands";

const told = () => platformMock.setCloseQuestion.mock.calls.map((c) => c[0]);
// Every answer and resend chained on microtasks has run.
const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

beforeEach(() => {
  resetShell();
  platformMock.setCloseQuestion.mockClear();
});

describe("what the window is told is at stake", () => {
  it("tells each change once, and nothing when the list is unchanged", async () => {
    const a = holdStake("Unsaved changes to /a");
    const b = holdStake("The upload of b");
    await settle();
    a();
    a();
    await settle();
    b();
    await settle();
    expect(told()).toEqual([["Unsaved changes to /a", "The upload of b"], ["The upload of b"], []]);
  });

  it("counts a list as told only once the window accepted it: a refused one goes again", async () => {
    platformMock.setCloseQuestion.mockRejectedValueOnce("refused").mockRejectedValueOnce("refused");
    const a = holdStake("Unsaved changes to /a");
    await settle();
    expect(told()).toEqual([["Unsaved changes to /a"], ["Unsaved changes to /a"], ["Unsaved changes to /a"]]);
    a();
    await settle();
    expect(told().at(-1)).toEqual([]);

    // A window that keeps refusing is asked a few times, then again at the next change.
    platformMock.setCloseQuestion.mockClear();
    platformMock.setCloseQuestion.mockRejectedValue("refused");
    const b = holdStake("The upload of b");
    await settle();
    expect(told()).toHaveLength(4);
    platformMock.setCloseQuestion.mockResolvedValue(undefined);
    const c = holdStake("The upload of c");
    await settle();
    expect(told()).toHaveLength(5);
    expect(told().at(-1)).toEqual(["The upload of b", "The upload of c"]);
    b();
    c();
    await settle();
    expect(told().at(-1)).toEqual([]);
  });

  it("sends one list at a time, and the newest once the one in flight is answered", async () => {
    const answer = deferred<void>();
    platformMock.setCloseQuestion.mockReturnValueOnce(answer.promise);
    const a = holdStake("Unsaved changes to /a");
    await settle();
    const b = holdStake("The upload of b");
    a();
    await settle();
    expect(told()).toEqual([["Unsaved changes to /a"]]);
    answer.resolve();
    await settle();
    expect(told()).toEqual([["Unsaved changes to /a"], ["The upload of b"]]);
    b();
    await settle();
  });

  it("keeps a transfer at stake until it ends, whether it succeeds or fails", async () => {
    const tabId = useTabStore.getState().openTab({ id: "s", name: "web", host: "h", port: 22, username: "u" } as never);
    useTabStore.getState().updateTabStatus(tabId, "connected");
    const up = deferred<string>();
    const down = deferred<string>();
    commands.set("sftp_upload", () => up.promise);
    commands.set("sftp_download", () => down.promise);
    const uploading = sftp_upload(tabId, "/home/me/big.iso", "/srv/big.iso");
    const downloading = sftp_download(tabId, "/srv/logs/", "/home/me/logs.zip");
    await settle();
    expect(currentStakes()).toEqual(["The upload of big.iso", "The download of logs"]);
    up.resolve("t1");
    await uploading;
    down.reject("Connection lost");
    await expect(downloading).rejects.toBeTruthy();
    await settle();
    expect(currentStakes()).toEqual([]);
    expect(told().at(-1)).toEqual([]);
  });
});
