import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform", () => ({ invoke: vi.fn(() => Promise.resolve(null)) }));

import { invoke } from "../platform";
import * as cmd from "./commands";
import { sftp_cancel_transfer } from "../components/files/sftpCommands";

const invokeMock = vi.mocked(invoke);

beforeEach(() => invokeMock.mockClear());

describe("command wrappers", () => {
  // The back end's command contract test matches these wrappers against its command table.
  it("has no wrapper for reading a stored password", () => {
    expect(cmd).not.toHaveProperty("get_password_cmd");
  });

  it.each([
    ["save_session_cmd", () => cmd.save_session_cmd({} as never), { session: {}, password: null }],
    [
      "connect_ssh",
      () => cmd.connect_ssh("s", "t"),
      { sessionId: "s", tabId: "t", passwordOverride: null, cols: 80, rows: 24 },
    ],
    [
      "connect_ssh",
      () => cmd.connect_ssh("s", "t", "pw", 120, 40),
      { sessionId: "s", tabId: "t", passwordOverride: "pw", cols: 120, rows: 40 },
    ],
    [
      "respond_host_key",
      () => cmd.respond_host_key("h", 22, true),
      { host: "h", port: 22, accepted: true, fingerprint: null },
    ],
    ["setup_master_password", () => cmd.setup_master_password("pw"), { password: "pw", hint: null }],
    ["set_password_hint_cmd", () => cmd.set_password_hint_cmd(null), { hint: null }],
    [
      "change_master_password_cmd",
      () => cmd.change_master_password_cmd("a", "b"),
      { oldPassword: "a", newPassword: "b", hint: null },
    ],
    ["import_preview", () => cmd.import_preview("/f"), { path: "/f", format: null }],
    ["ai_chat", () => cmd.ai_chat("t", "why?"), { tabId: "t", prompt: "why?", terminalContext: null }],
    [
      "ai_test_connection",
      () => cmd.ai_test_connection("u", null, "m"),
      { baseUrl: "u", apiKey: null, model: "m", provider: null },
    ],
    ["delete_folder_cmd", () => cmd.delete_folder_cmd("f", false), { id: "f", deleteSessions: false }],
    ["sftp_cancel_transfer", () => sftp_cancel_transfer("x"), { transferId: "x" }],
  ])("%s sends every key, absent optionals as null", async (name, call, args) => {
    await call();
    expect(invokeMock).toHaveBeenCalledWith(name, args);
    // An omitted key would make the back end's reader see "missing" instead of "none".
    expect(Object.keys(invokeMock.mock.calls[0][1] ?? {})).toEqual(Object.keys(args));
  });

  it("passes the back end's rejection text through unchanged", async () => {
    invokeMock.mockReturnValueOnce(Promise.reject("Session abc not found"));
    await expect(cmd.connect_ssh("abc", "t")).rejects.toBe("Session abc not found");
  });
});
