import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import { callsOf, commands, resetShell } from "../../test/fakeShell";
import { session } from "../../test/fixtures";
import { useDataStore } from "../../stores/dataStore";
import { DEFAULT_SETTINGS, useSettingsStore } from "../../stores/settingsStore";
import { FolderDialog } from "./FolderDialog";
import { SessionDialog } from "./SessionDialog";

beforeEach(() => {
  resetShell();
  useSettingsStore.setState({ settings: { ...DEFAULT_SETTINGS, default_port: 2200, default_username: "ops" } });
  useDataStore.setState({ sessions: [], folders: [], loaded: true });
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("SessionDialog", () => {
  it.each([
    ["a new session, untouched", null, null, false],
    ["a new session with a name", null, ["Name", "web"], true],
    ["an edit, untouched", session("a"), null, false],
    ["an edit with its port changed", session("a"), ["Port", "2222"], true],
    ["an edit with its port typed back as it was", session("a"), ["Port", "22"], false],
  ] as const)("Escape on %s: asks first %s", (_, edited, change, asks) => {
    const onClose = vi.fn();
    render(<SessionDialog session={edited} folderId={null} onClose={onClose} />);
    if (change) fireEvent.change(screen.getByLabelText(change[0]), { target: { value: change[1] } });
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("alertdialog", { name: "Discard changes?" }) !== null).toBe(asks);
    expect(onClose).toHaveBeenCalledTimes(asks ? 0 : 1);
  });

  it("creates a password session with an empty password and keeps the form open on failure", async () => {
    let fail = true;
    commands.set("save_session_cmd", () =>
      fail ? Promise.reject("Store is locked. Enter master password first.") : null,
    );
    const onClose = vi.fn();
    render(<SessionDialog session={null} folderId={null} onClose={onClose} />);
    expect((screen.getByLabelText("Port") as HTMLInputElement).value).toBe("2200");
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "web" } });
    fireEvent.change(screen.getByLabelText("Host"), { target: { value: " w.test " } });
    fireEvent.change(screen.getByLabelText("Port"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    expect(screen.getByText("Port must be an integer between 1 and 65535.")).toBeTruthy();
    expect(callsOf("save_session_cmd")).toHaveLength(0);

    fireEvent.change(screen.getByLabelText("Port"), { target: { value: "22" } });
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    expect(
      await screen.findByText("Failed to save session: Store is locked. Enter master password first."),
    ).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();

    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    const [, saved] = callsOf("save_session_cmd");
    expect(saved.password).toBe("");
    expect(saved.session).toMatchObject({ name: "web", host: "w.test", port: 22, username: "ops", sort_order: 0 });
  });

  it("shows a validation error beside its field until it is fixed, and warns of a missing key file but saves", async () => {
    commands.set("save_session_cmd", () => null);
    commands.set("check_key_file", ({ path }) => (path === "/keys/gone" ? "Key file not found: /keys/gone" : null));
    const onClose = vi.fn();
    render(<SessionDialog session={null} folderId={null} onClose={onClose} />);
    const host = screen.getByLabelText("Host");
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "web" } });
    fireEvent.change(host, { target: { value: "a b" } });
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    const error = screen.getByText("Host contains invalid characters.");
    expect(host.getAttribute("aria-describedby")).toBe(error.id);
    const auth = screen.getByRole("group", { name: "Authentication" });
    expect(error.compareDocumentPosition(auth) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    // Still wrong: still shown; fixed: gone without another save.
    fireEvent.change(host, { target: { value: "a;b" } });
    expect(screen.getByText("Host contains invalid characters.")).toBeTruthy();
    fireEvent.change(host, { target: { value: "a.test" } });
    expect(screen.queryByText("Host contains invalid characters.")).toBeNull();
    expect(host.getAttribute("aria-invalid")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Private Key" }));
    const keyPath = screen.getByLabelText("Private Key Path");
    fireEvent.change(keyPath, { target: { value: "/keys/gone" } });
    const warning = await screen.findByText(/^Key file not found: \/keys\/gone\. The session can be saved/);
    expect(keyPath.getAttribute("aria-describedby")).toBe(warning.id);
    fireEvent.change(keyPath, { target: { value: "/keys/here" } });
    await waitFor(() => expect(callsOf("check_key_file").at(-1)).toEqual({ path: "/keys/here" }));
    await waitFor(() => expect(screen.queryByText(/Key file not found/)).toBeNull());
    fireEvent.change(keyPath, { target: { value: "/keys/gone" } });
    await screen.findByText(/^Key file not found/);
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(callsOf("save_session_cmd")[0].session).toMatchObject({
      auth_method: { type: "PrivateKey", path: "/keys/gone" },
    });
  });

  it("an edit that never touches the password, or switches to a key, sends no password", async () => {
    const existing = session("s", { sort_order: 4 });
    const onClose = vi.fn();
    render(<SessionDialog session={existing} folderId={null} onClose={onClose} />);
    expect(screen.getByPlaceholderText("Leave empty to keep current password")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Private Key" }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(callsOf("save_session_cmd")).toEqual([
      { session: { ...existing, auth_method: { type: "PrivateKey", path: "" } }, password: null },
    ]);
  });
});

describe("FolderDialog", () => {
  it("renames a folder keeping its parent, colour and sort order", async () => {
    const folder = { id: "f", name: "Old", parent_id: "p", color: "#123456", sort_order: 3 };
    const onClose = vi.fn();
    render(<FolderDialog folder={folder} parentId={null} onClose={onClose} />);
    expect(screen.getAllByRole("radio").filter((r) => r.getAttribute("aria-checked") === "true")).toHaveLength(0);
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "  New  " } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(callsOf("save_folder_cmd")).toEqual([{ folder: { ...folder, name: "New" } }]);
  });
});
