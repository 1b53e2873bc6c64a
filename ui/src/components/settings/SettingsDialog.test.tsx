import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import { DEFAULT_SETTINGS, useSettingsStore } from "../../stores/settingsStore";
import { callsOf, commands, resetShell } from "../../test/fakeShell";
import { SettingsDialog } from "./SettingsDialog";
import { modKey, ShortcutsDialog } from "./ShortcutsDialog";
import { wholeNumberIn } from "./WholeNumberField";

const settings = () => useSettingsStore.getState().settings;
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const click = (text: string) => act(async () => fireEvent.click(screen.getByRole("button", { name: text })));
const result = () => document.querySelector(".settings-result")?.textContent ?? null;

beforeEach(() => {
  resetShell();
  useSettingsStore.setState({ settings: { ...DEFAULT_SETTINGS }, showSettings: true, settingsTab: "general" });
});

describe("whole-number fields", () => {
  it.each([
    ["14", 14],
    [" 24 ", 24],
    ["10", 10],
    ["", null],
    ["9", null],
    ["25", null],
    ["12.5", null],
    ["-12", null],
    ["1e1", null],
  ])("%j → %s for 10..24", (text, value) => {
    expect(wholeNumberIn(text, 10, 24)).toBe(value);
  });

  it("stores only numbers within bounds and shows the stored value on leaving", () => {
    render(<SettingsDialog />);
    const size = field("Terminal Font Size");
    fireEvent.focus(size);
    type("Terminal Font Size", "");
    type("Terminal Font Size", "30");
    expect(settings().font_size).toBe(14);
    type("Terminal Font Size", "18");
    expect(settings().font_size).toBe(18);
    type("Terminal Font Size", "");
    fireEvent.blur(size);
    expect(size.value).toBe("18");

    // A value out of range is not quietly dropped: the field says the range, then what it kept.
    fireEvent.focus(size);
    type("Terminal Font Size", "40");
    expect(screen.getByRole("alert").textContent).toBe("Allowed: whole numbers from 10 to 24.");
    expect(size.getAttribute("aria-invalid")).toBe("true");
    fireEvent.blur(size);
    expect(size.value).toBe("18");
    expect(screen.getByRole("alert").textContent).toBe(
      "Allowed: whole numbers from 10 to 24. 40 was not kept; it stays 18.",
    );
    fireEvent.focus(size);
    type("Terminal Font Size", "16");
    expect(screen.queryByRole("alert")).toBeNull();

    type("Default SSH Port", "0");
    type("Default SSH Port", "70000");
    expect(settings().default_port).toBe(22);
    type("Default SSH Port", "2222");
    expect(settings().default_port).toBe(2222);
  });
});

describe("the general tab", () => {
  it("stores each change at once; the theme choice resets the terminal theme", () => {
    render(<SettingsDialog />);
    fireEvent.change(field("App Theme"), { target: { value: "aero" } });
    expect(settings()).toMatchObject({ ui_theme: "aero", terminal_theme: "aero-light" });
    type("Default Username", "ops");
    fireEvent.click(screen.getByLabelText("Confirm before closing tab"));
    expect(settings()).toMatchObject({ default_username: "ops", confirm_close: false });
  });

  it("checks a new master password in the page before the back end sees it", async () => {
    commands.set("get_password_hint_cmd", () => "old hint");
    render(<SettingsDialog />);
    await click("Change password");
    expect(field("Password Hint (optional)").value).toBe("old hint");
    // By the button, or by Enter in the confirmation field.
    const attempt = async (current: string, next: string, confirm: string, byEnter = false) => {
      type("Current Password", current);
      type("New Password", next);
      type("Confirm New Password", confirm);
      await act(async () =>
        byEnter
          ? fireEvent.keyDown(field("Confirm New Password"), { key: "Enter" })
          : fireEvent.click(screen.getAllByRole("button", { name: "Change password" })[0]),
      );
      return result();
    };
    expect(await attempt("old-secret", "short", "short")).toBe("New password must be at least 8 characters.");
    expect(await attempt("old-secret", "new-secret", "new-secreT")).toBe("New passwords do not match.");
    expect(callsOf("change_master_password_cmd")).toEqual([]);

    commands.set("change_master_password_cmd", () => Promise.reject("Incorrect password"));
    expect(await attempt("wrong", "new-secret", "new-secret")).toBe("Incorrect password");
    expect(field("New Password").value).toBe("new-secret");

    commands.delete("change_master_password_cmd");
    type("Password Hint (optional)", "   ");
    expect(await attempt("old-secret", "new-secret", "new-secret", true)).toBe(
      "Master password updated. Saved credentials were re-encrypted.",
    );
    expect(callsOf("change_master_password_cmd").at(-1)).toEqual({
      oldPassword: "old-secret",
      newPassword: "new-secret",
      hint: null,
    });
    expect([field("Current Password").value, field("New Password").value]).toEqual(["", ""]);
  });

  it("saves or clears the hint alone", async () => {
    commands.set("get_password_hint_cmd", () => Promise.reject("locked"));
    render(<SettingsDialog />);
    await click("Edit hint only");
    expect(field("Password Hint").value).toBe("");
    type("Password Hint", "  pet  ");
    await click("Save hint");
    expect(result()).toBe("Hint saved.");
    type("Password Hint", "");
    await click("Save hint");
    expect(result()).toBe("Hint cleared.");
    expect(callsOf("set_password_hint_cmd")).toEqual([{ hint: "pet" }, { hint: null }]);
    await click("Cancel");
    expect(result()).toBeNull();
  });
});

describe("the AI tab", () => {
  const openAiTab = () => {
    render(<SettingsDialog />);
    fireEvent.click(screen.getByRole("tab", { name: "AI Assistant" }));
  };

  it("fills a preset's endpoint, model and budget, and never carries a key to another provider", async () => {
    openAiTab();
    type("API Key", "sk-cloud");
    fireEvent.change(field("Service"), { target: { value: "ollama" } });
    expect([field("Endpoint URL").value, field("Model Name").value, field("Max Context Tokens").value]).toEqual([
      "http://localhost:11434/v1",
      "gemma4:e4b",
      "32000",
    ]);
    expect(screen.queryByLabelText("API Key")).toBeNull();
    expect(screen.getByText(/^Recommended: gemma4:e4b/)).toBeTruthy();
    await click("Test Connection");
    await click("Save AI Config");
    expect(callsOf("ai_test_connection")[0].apiKey).toBeNull();
    expect(callsOf("ai_set_config")[0].config).toMatchObject({ provider: "ollama", api_key: null });
    // Stored once saved.
    expect(settings()).toMatchObject({
      ai_provider: "ollama",
      ai_base_url: "http://localhost:11434/v1",
      ai_model: "gemma4:e4b",
      ai_max_context_tokens: 32000,
      ai_enabled: true,
    });

    fireEvent.change(field("Service"), { target: { value: "groq" } });
    expect(field("API Key").value).toBe("");
    expect(field("API Key").placeholder).toBe("gsk_...");
  });

  it("sends a typed key to a provider that takes one, and empties the field after saving", async () => {
    openAiTab();
    type("API Key", "sk-real");
    commands.set("ai_test_connection", () => "pong");
    await click("Test Connection");
    expect(result()).toBe("Connection OK — pong");
    expect(callsOf("ai_test_connection")[0]).toEqual({
      baseUrl: "https://api.openai.com/v1",
      apiKey: "sk-real",
      model: "gpt-4o",
      provider: null,
    });
    await click("Save AI Config");
    expect(callsOf("ai_set_config")[0].config).toEqual({
      provider: "openai",
      base_url: "https://api.openai.com/v1",
      api_key: "sk-real",
      model: "gpt-4o",
      max_context_tokens: 128000,
      temperature: 0.3,
    });
    expect(settings().ai_enabled).toBe(true);
    expect(field("API Key").value).toBe("");
    // The save says it saved, in place of the test's outcome.
    expect(result()).toBe("AI configuration saved.");
    // The field empty again, as after every reopen: the test is of the stored key, as the
    // assistant uses it.
    await click("Test Connection");
    expect(callsOf("ai_test_connection")[1]).toMatchObject({ apiKey: null, provider: "openai" });
  });

  it("offers Custom URL an optional key, sent only when filled", async () => {
    openAiTab();
    type("API Key", "sk-cloud");
    fireEvent.change(field("Service"), { target: { value: "custom" } });
    expect(field("API Key").value).toBe(""); // the cloud key stays behind
    expect(field("API Key").placeholder).toBe("API key (optional)");
    await click("Test Connection");
    await click("Save AI Config");
    type("API Key", "gw-key");
    await click("Test Connection");
    await click("Save AI Config");
    expect(callsOf("ai_test_connection").map((c) => [c.apiKey, c.provider])).toEqual([
      [null, "custom"],
      ["gw-key", null],
    ]);
    const saved = callsOf("ai_set_config").map((c) => c.config);
    expect(saved).toMatchObject([
      { provider: "custom", api_key: null },
      { provider: "custom", api_key: "gw-key" },
    ]);
  });

  it("stores nothing until saved: a provider only looked at keeps every other provider's values", async () => {
    useSettingsStore.setState({
      settings: {
        ...DEFAULT_SETTINGS,
        ai_provider: "custom",
        ai_base_url: "http://10.1.1.1:8080/v1",
        ai_model: "mine",
        ai_enabled: true,
      },
    });
    openAiTab();
    // The arrow keys walk the list: each step is a change of the choice.
    for (const value of ["lmstudio", "ollama", "groq"]) fireEvent.change(field("Service"), { target: { value } });
    expect(settings()).toMatchObject({
      ai_provider: "custom",
      ai_base_url: "http://10.1.1.1:8080/v1",
      ai_model: "mine",
    });
    type("Model Name", "llama-x");
    type("API Key", "gsk-typed");
    fireEvent.change(field("Service"), { target: { value: "custom" } });
    expect(field("API Key").value).toBe("");
    expect([field("Endpoint URL").value, field("Model Name").value]).toEqual(["http://10.1.1.1:8080/v1", "mine"]);
    fireEvent.change(field("Service"), { target: { value: "groq" } });
    expect([field("Model Name").value, field("API Key").value]).toEqual(["llama-x", "gsk-typed"]);
    // A look at the other tab loses nothing either, the key included.
    fireEvent.click(screen.getByRole("tab", { name: "General" }));
    fireEvent.click(screen.getByRole("tab", { name: "AI Assistant" }));
    expect([field("Model Name").value, field("API Key").value]).toEqual(["llama-x", "gsk-typed"]);
    await click("Save AI Config");
    expect(callsOf("ai_set_config")[0].config).toMatchObject({ provider: "groq", api_key: "gsk-typed" });
    expect(settings()).toMatchObject({
      ai_provider: "groq",
      ai_base_url: "https://api.groq.com/openai/v1",
      ai_model: "llama-x",
    });
  });

  it("says beside the key field that a provider needs a key when none is typed or stored, and saves nothing", async () => {
    openAiTab();
    type("Model Name", "gpt-4.1");
    await click("Save AI Config");
    expect(callsOf("ai_key_stored")).toEqual([{ provider: "openai" }]);
    expect(callsOf("ai_set_config")).toHaveLength(0);
    expect(screen.getByRole("alert").textContent).toBe("OpenAI needs an API key, and none is stored: enter one.");
    expect(field("API Key").getAttribute("aria-invalid")).toBe("true");
    expect(document.activeElement).toBe(field("API Key"));
    expect(result()).toBeNull();
    expect(settings()).toMatchObject({ ai_enabled: false, ai_model: "gpt-4o" });
    type("API Key", "s");
    expect(screen.queryByRole("alert")).toBeNull();

    // A key already stored is kept by an empty field, as before.
    type("API Key", "");
    commands.set("ai_key_stored", () => true);
    await click("Save AI Config");
    expect(callsOf("ai_set_config")[0].config).toMatchObject({ provider: "openai", api_key: null, model: "gpt-4.1" });
    expect(result()).toBe("AI configuration saved.");
  });

  it("keeps what is typed while it saves: the answer does not put the sent values back", async () => {
    openAiTab();
    type("API Key", "sk-first");
    let answer: (v: unknown) => void = () => {};
    commands.set("ai_set_config", () => new Promise((resolve) => (answer = resolve)));
    await click("Save AI Config");
    expect(screen.getByRole("button", { name: "Saving..." })).toBeTruthy();
    type("Model Name", "gpt-later");
    type("API Key", "sk-second");
    await act(async () => answer(null));
    expect([field("Model Name").value, field("API Key").value]).toEqual(["gpt-later", "sk-second"]);
    expect(settings()).toMatchObject({ ai_model: "gpt-4o", ai_enabled: true });
    expect(callsOf("ai_set_config")[0].config).toMatchObject({ api_key: "sk-first", model: "gpt-4o" });
  });

  it("opens on the AI tab when asked to", () => {
    act(() => useSettingsStore.getState().openSettings("ai"));
    render(<SettingsDialog />);
    expect(screen.getByRole("tab", { name: "AI Assistant" }).getAttribute("aria-selected")).toBe("true");
    expect(field("Service")).toBeTruthy();
  });

  it("shows the back end's refusals and keeps AI off", async () => {
    openAiTab();
    fireEvent.change(field("Service"), { target: { value: "custom" } });
    expect([field("Endpoint URL").value, field("Model Name").value]).toEqual(["", ""]);
    commands.set("ai_set_config", () => Promise.reject("Base URL must not be empty."));
    await click("Save AI Config");
    expect(result()).toBe("Base URL must not be empty.");
    commands.set("ai_test_connection", () => Promise.reject({ odd: true }));
    await click("Test Connection");
    expect(result()).toBe("Connection test failed.");
    type("Max Context Tokens", "");
    await click("Save AI Config");
    expect(callsOf("ai_set_config").at(-1)).toMatchObject({ config: { max_context_tokens: 0 } });
    // Nothing refused is stored.
    expect(settings()).toMatchObject({ ai_enabled: false, ai_provider: "openai", ai_max_context_tokens: 128000 });
  });
});

describe("closing", () => {
  it("both dialogs close on Escape and on their close button", () => {
    const onClose = vi.fn();
    const shortcuts = render(<ShortcutsDialog onClose={onClose} />);
    expect(screen.getByText("Search files in current directory")).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    shortcuts.unmount();

    render(<SettingsDialog />);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(useSettingsStore.getState().showSettings).toBe(false);
    useSettingsStore.setState({ showSettings: true });
    fireEvent.click(screen.getByLabelText("Close"));
    expect(useSettingsStore.getState().showSettings).toBe(false);
  });

  it.each([
    ["an AI key", "AI Assistant", () => type("API Key", "sk-typed")],
    ["a model not saved yet", "AI Assistant", () => type("Model Name", "other-model")],
    [
      "a master password",
      "General",
      async () => {
        await click("Change password");
        type("Current Password", "old-secret");
      },
    ],
  ])("asks before Escape throws away %s typed, and not once it is saved or cleared", async (_, tab, typeIt) => {
    // A key is stored already, so a changed model alone can be saved.
    commands.set("ai_key_stored", () => true);
    render(<SettingsDialog />);
    fireEvent.click(screen.getByRole("tab", { name: tab }));
    await typeIt();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.getByRole("alertdialog", { name: "Discard changes?" })).toBeTruthy();
    expect(useSettingsStore.getState().showSettings).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Keep editing" }));
    await click(tab === "General" ? "Cancel" : "Save AI Config");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(useSettingsStore.getState().showSettings).toBe(false);
  });

  it.each([
    ["MacIntel", "⌘"],
    ["macOS", "⌘"],
    ["Linux x86_64", "Ctrl"],
    ["", "Ctrl"],
  ])("modifier on %j is %s", (platform, key) => {
    expect(modKey(platform)).toBe(key);
  });
});

describe("the keyboard after each action", () => {
  const button = (name: string) => screen.getByRole("button", { name });
  // The command answers only when told; meanwhile its button is disabled, which drops the
  // keyboard in the browser: the page's body gets it.
  const press = async (name: string, command: string) => {
    let answer: (v: unknown) => void = () => {};
    commands.set(command, () => new Promise((resolve) => (answer = resolve)));
    button(name).focus();
    await click(name);
    (document.activeElement as HTMLElement | null)?.blur();
    await act(async () => answer(null));
  };

  it("comes back to Test Connection and Save AI Config once they are enabled again", async () => {
    commands.set("ai_key_stored", () => true);
    render(<SettingsDialog />);
    fireEvent.click(screen.getByRole("tab", { name: "AI Assistant" }));
    await press("Test Connection", "ai_test_connection");
    expect(document.activeElement).toBe(button("Test Connection"));
    await press("Save AI Config", "ai_set_config");
    expect(document.activeElement).toBe(button("Save AI Config"));
  });

  it("opens the hint form on its field, keeps it on Save hint, and goes back to the button on Cancel", async () => {
    render(<SettingsDialog />);
    await click("Edit hint only");
    expect(document.activeElement).toBe(field("Password Hint"));
    await press("Save hint", "set_password_hint_cmd");
    expect(result()).toBe("Hint cleared.");
    expect(document.activeElement).toBe(button("Save hint"));
    await click("Cancel");
    expect(document.activeElement).toBe(button("Edit hint only"));
  });
});

describe("typed input lives as long as the dialog", () => {
  it("a master-password change survives a look at the AI tab, and Escape still asks", async () => {
    commands.set("get_password_hint_cmd", () => "");
    render(<SettingsDialog />);
    await click("Change password");
    type("Current Password", "old-secret");
    type("New Password", "new-secret-1");
    fireEvent.click(screen.getByRole("tab", { name: "AI Assistant" }));
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.getByRole("alertdialog", { name: "Discard changes?" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Keep editing" }));
    fireEvent.click(screen.getByRole("tab", { name: "General" }));
    expect([field("Current Password").value, field("New Password").value]).toEqual(["old-secret", "new-secret-1"]);
  });
});
