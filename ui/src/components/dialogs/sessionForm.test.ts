import { describe, expect, it } from "vitest";
import { session } from "../../test/fixtures";
import { buildSession, passwordToSend, validateSessionForm, type SessionForm } from "./sessionForm";

const form = (patch: Partial<SessionForm> = {}): SessionForm => ({
  name: "web",
  host: "web.example.test",
  port: 22,
  username: "",
  auth: "password",
  password: "",
  passwordTouched: true,
  keyPath: "",
  folderId: null,
  ...patch,
});

describe("session form validation", () => {
  it.each<[Partial<SessionForm>, string | null]>([
    [{ name: "  " }, "Name is required."],
    [{ name: "", host: "" }, "Name is required."],
    [{ host: " \t" }, "Host is required."],
    [{ host: "  web.example.test  " }, null],
    [{ host: "a b" }, "Host contains invalid characters."],
    [{ host: "a\tb" }, "Host contains invalid characters."],
    [{ host: "a;reboot" }, "Host contains invalid characters."],
    [{ host: "a|b" }, "Host contains invalid characters."],
    [{ host: "a&b" }, "Host contains invalid characters."],
    [{ host: "a`id`" }, "Host contains invalid characters."],
    [{ host: "a\nb" }, "Host contains invalid characters."],
    [{ port: 0 }, "Port must be an integer between 1 and 65535."],
    [{ port: 65536 }, "Port must be an integer between 1 and 65535."],
    [{ port: 22.5 }, "Port must be an integer between 1 and 65535."],
    [{ port: NaN }, "Port must be an integer between 1 and 65535."],
    [{ port: 1 }, null],
    [{ port: 65535 }, null],
    [{ username: "   " }, "Username must not be only whitespace."],
    [{ username: "" }, null],
    [{ host: "a b", port: 0 }, "Host contains invalid characters."],
  ])("%j -> %s", (patch, expected) => {
    expect(validateSessionForm(form(patch))?.text ?? null).toBe(expected);
  });

  it("names the field of each problem", () => {
    expect(validateSessionForm(form({ host: "a b", port: 0 }))?.field).toBe("host");
    expect(validateSessionForm(form({ port: 0, username: " " }))?.field).toBe("port");
    expect(validateSessionForm(form({ username: " " }))?.field).toBe("username");
  });
});

describe("building the session", () => {
  it("trims, defaults the user to root and gives a new session sort order 0", () => {
    const built = buildSession(form({ name: " web ", host: " h.test ", username: "" }), null, () => "new-id");
    expect(built).toEqual({
      id: "new-id",
      name: "web",
      host: "h.test",
      port: 22,
      username: "root",
      auth_method: { type: "Password" },
      folder_id: null,
      sort_order: 0,
    });
  });

  it("keeps the edited session's id and sort order and the key path as typed", () => {
    const existing = session("s1", { sort_order: 7 });
    const built = buildSession(form({ auth: "key", keyPath: " ~/.ssh/my key" }), existing, () => "unused");
    expect(built).toMatchObject({
      id: "s1",
      sort_order: 7,
      auth_method: { type: "PrivateKey", path: " ~/.ssh/my key" },
    });
  });

  it.each<[Partial<SessionForm>, string | null]>([
    [{ passwordTouched: true, password: "" }, ""], // a new session stores even an empty password
    [{ passwordTouched: false, password: "" }, null], // an untouched edit keeps the stored one
    [{ passwordTouched: true, password: "pw" }, "pw"],
    [{ auth: "key", passwordTouched: true, password: "pw" }, null],
  ])("password sent for %j is %j", (patch, expected) => {
    expect(passwordToSend(form(patch))).toBe(expected);
  });
});
