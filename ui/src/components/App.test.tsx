import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform", () => ({
  invoke: vi.fn(),
  listen: vi.fn(() => Promise.resolve(() => {})),
  onFileDrop: vi.fn(() => Promise.resolve(() => {})),
  onFileDrag: vi.fn(() => Promise.resolve(() => {})),
  message: vi.fn(() => Promise.resolve()),
}));

import { invoke, listen, message } from "../platform";
import { DEFAULT_SETTINGS, useSettingsStore } from "../stores/settingsStore";
import { useDataStore } from "../stores/dataStore";
import { useTabStore } from "../stores/tabStore";
import { startEarlyGate } from "../lib/startupGate";
import { session } from "../test/fixtures";
import { App } from "./App";

const invokeMock = vi.mocked(invoke);

function backend(handlers: Record<string, () => unknown>) {
  invokeMock.mockImplementation(async (name: string) => {
    const h = handlers[name];
    return h ? h() : null;
  });
}

const EMPTY_DATA = { sessions: [], folders: [], saved_commands: [], command_categories: [] };

beforeEach(() => {
  localStorage.clear();
  invokeMock.mockReset();
  document.documentElement.removeAttribute("data-theme");
  useSettingsStore.setState({ settings: { ...DEFAULT_SETTINGS }, showSettings: false });
  useTabStore.setState({ tabs: [], activeTabId: null });
  useDataStore.setState({ sessions: [], folders: [], savedCommands: [], commandCategories: [], loaded: false });
});

// [case, what the page was served with, back end, first screen, existence checks asked]
const EARLY_CASES: Array<[string, string | undefined, Record<string, () => unknown>, string, number]> = [
  ["no master password", undefined, { check_master_password_exists: () => false }, "Set Master Password", 1],
  [
    "a vault without a remembered key",
    undefined,
    { check_master_password_exists: () => true, try_auto_unlock: () => false },
    "Enter Master Password",
    1,
  ],
  ["a page served without a vault", "false", {}, "Set Master Password", 0],
  ["a page served with a vault", "true", { try_auto_unlock: () => false }, "Enter Master Password", 0],
];

describe("gate", () => {
  it.each([
    ["no master password", { check_master_password_exists: () => false }, "Set Master Password"],
    ["a failed existence check", { check_master_password_exists: () => Promise.reject("io") }, "Set Master Password"],
    [
      "a vault without a remembered key",
      { check_master_password_exists: () => true, try_auto_unlock: () => false },
      "Enter Master Password",
    ],
    [
      "a failing automatic unlock",
      { check_master_password_exists: () => true, try_auto_unlock: () => Promise.reject("keychain task failed: x") },
      "Enter Master Password",
    ],
  ])("shows the right screen for %s", async (_name, handlers, title) => {
    backend(handlers);
    render(<App />);
    expect(await screen.findByRole("dialog", { name: title })).toBeTruthy();
  });

  it("tells of each data file set aside once the vault is open", async () => {
    backend({
      check_master_password_exists: () => true,
      try_auto_unlock: () => true,
      get_all_data: () => EMPTY_DATA,
      take_store_notices: () => ["data.json set aside as /h/data.json.corrupt-1", "credentials.json set aside"],
    });
    render(<App />);
    await waitFor(() => expect(vi.mocked(message)).toHaveBeenCalledTimes(2));
    expect(vi.mocked(message).mock.calls.map((c) => c[0])).toEqual([
      "data.json set aside as /h/data.json.corrupt-1",
      "credentials.json set aside",
    ]);
  });

  it("says the vault's repairs on the password screen, before unlocking", async () => {
    const finished =
      "A change of the master password was interrupted and has now been finished: the vault opens with the new password.";
    vi.mocked(message).mockClear();
    backend({
      check_master_password_exists: () => true,
      try_auto_unlock: () => false,
      take_store_notices: () => [finished],
    });
    render(<App />);
    expect(await screen.findByRole("dialog", { name: "Enter Master Password" })).toBeTruthy();
    expect((await screen.findByRole("status")).textContent).toBe(finished);
    expect(vi.mocked(message)).not.toHaveBeenCalled();
  });

  it("goes straight to the layout with a remembered key and restores the last tabs", async () => {
    localStorage.setItem("keldarion-open-tabs", '["a"]');
    backend({
      check_master_password_exists: () => true,
      try_auto_unlock: () => true,
      get_all_data: () => ({ ...EMPTY_DATA, sessions: [session("a")] }),
    });
    render(<App />);
    expect(await screen.findByText("connecting")).toBeTruthy();
    expect(screen.getByText("a.example.test", { selector: ".status-bar__host" })).toBeTruthy();
    expect(screen.queryByText(/Welcome to/)).toBeNull();
  });

  it("shows Welcome after set-up, and the unlock screen again after three failed polls", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let polls = 0;
      backend({
        check_master_password_exists: () => false,
        get_all_data: () => EMPTY_DATA,
        is_store_unlocked: () => {
          polls++;
          return Promise.reject("ipc down");
        },
      });
      render(<App />);
      const field = await screen.findByPlaceholderText("Enter password");
      fireEvent.change(field, { target: { value: "abcdefgh" } });
      fireEvent.change(screen.getByPlaceholderText("Confirm password"), { target: { value: "abcdefgh" } });
      fireEvent.click(screen.getByLabelText("Remember on this device"));
      fireEvent.click(screen.getByRole("button", { name: "Set Password" }));
      expect(await screen.findByText(/Welcome to/)).toBeTruthy();
      expect(invokeMock.mock.calls.map((c) => c[0])).not.toContain("remember_password_cmd");

      for (let i = 0; i < 2; i++) await act(() => vi.advanceTimersByTimeAsync(8000));
      expect(polls).toBe(2);
      expect(screen.getByText(/Welcome to/)).toBeTruthy();
      await act(() => vi.advanceTimersByTimeAsync(8000));
      expect(await screen.findByRole("dialog", { name: "Enter Master Password" })).toBeTruthy();
      // The poll stops with the layout.
      await act(() => vi.advanceTimersByTimeAsync(16000));
      expect(polls).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it("covers the layout on the idle lock and uncovers it as it was; keys typed as the lock came are dropped", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let unlocked = true;
      backend({
        check_master_password_exists: () => false,
        get_all_data: () => EMPTY_DATA,
        is_store_unlocked: () => unlocked,
        try_auto_unlock: () => false,
        unlock_store: () => (unlocked = true),
      });
      render(<App />);
      fireEvent.change(await screen.findByPlaceholderText("Enter password"), { target: { value: "abcdefgh" } });
      fireEvent.change(screen.getByPlaceholderText("Confirm password"), { target: { value: "abcdefgh" } });
      fireEvent.click(screen.getByLabelText("Remember on this device"));
      fireEvent.click(screen.getByRole("button", { name: "Set Password" }));
      const search = (await screen.findByPlaceholderText("Search sessions...")) as HTMLInputElement;
      search.focus();

      unlocked = false;
      await act(() => vi.advanceTimersByTimeAsync(8000));
      expect(await screen.findByRole("dialog", { name: "Enter Master Password" })).toBeTruthy();
      expect(screen.getByText("Locked after inactivity. Your open tabs and their work are kept.")).toBeTruthy();
      const main = document.querySelector<HTMLElement>(".app-main")!;
      expect([main.hidden, main.hasAttribute("inert"), main.getAttribute("aria-hidden")]).toEqual([true, true, "true"]);
      expect(search.isConnected).toBe(true);

      const field = screen.getByPlaceholderText("Enter password") as HTMLInputElement;
      const key = (k: string) => {
        const e = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true });
        field.dispatchEvent(e);
        return e.defaultPrevented;
      };
      expect(key("x")).toBe(true);
      // A press of the mouse on the screen is the user's own: the field takes keys from then on.
      fireEvent.pointerDown(field);
      expect(key("y")).toBe(false);

      fireEvent.change(field, { target: { value: "abcdefgh" } });
      fireEvent.click(screen.getByLabelText("Remember on this device"));
      fireEvent.click(screen.getByRole("button", { name: "Unlock" }));
      await waitFor(() => expect(main.hidden).toBe(false));
      expect(main.hasAttribute("inert")).toBe(false);
      expect(screen.getByPlaceholderText("Search sessions...")).toBe(search);
      // The keyboard is back where the lock found it.
      expect(document.activeElement).toBe(search);
      // The lock poll runs again after the unlock.
      unlocked = false;
      await act(() => vi.advanceTimersByTimeAsync(8000));
      expect(await screen.findByRole("dialog", { name: "Enter Master Password" })).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each(EARLY_CASES)(
    "draws the early answer as its first screen, for %s",
    async (_name, served, handlers, title, checks) => {
      if (served) document.documentElement.dataset.masterPassword = served;
      try {
        backend(handlers);
        await startEarlyGate();
        render(<App />);
        // No checking ring first: the screen is there in the first render.
        expect(screen.getByRole("dialog", { name: title })).toBeTruthy();
        expect(screen.queryByRole("status", { name: "Loading" })).toBeNull();
        await act(async () => {});
        expect(invokeMock.mock.calls.filter((c) => c[0] === "check_master_password_exists")).toHaveLength(checks);
        expect(screen.getByRole("dialog", { name: title })).toBeTruthy();

        // The early answer serves one page start only: a later mount asks again.
        cleanup();
        backend({ check_master_password_exists: () => true, try_auto_unlock: () => false });
        render(<App />);
        expect(screen.getByRole("status", { name: "Loading" })).toBeTruthy();
        expect(await screen.findByRole("dialog", { name: "Enter Master Password" })).toBeTruthy();
      } finally {
        delete document.documentElement.dataset.masterPassword;
      }
    },
  );

  it("listens for host-key questions from the start", async () => {
    backend({ check_master_password_exists: () => false });
    render(<App />);
    await screen.findByRole("dialog", { name: "Set Master Password" });
    expect(vi.mocked(listen)).toHaveBeenCalledWith("host-key-verify", expect.any(Function));
  });
});

describe("shell", () => {
  async function renderLayout(shown: string | RegExp = /Welcome to/) {
    backend({ check_master_password_exists: () => true, try_auto_unlock: () => true, get_all_data: () => EMPTY_DATA });
    const view = render(<App />);
    await screen.findByText(shown);
    return view;
  }

  it("toggles the settings with Ctrl+, even on the unlock screen", async () => {
    backend({ check_master_password_exists: () => true, try_auto_unlock: () => false });
    render(<App />);
    await screen.findByRole("dialog", { name: "Enter Master Password" });
    const event = new KeyboardEvent("keydown", { key: ",", ctrlKey: true, cancelable: true, bubbles: true });
    document.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(useSettingsStore.getState().showSettings).toBe(true);
  });

  it.each([",", "/"])(
    "Ctrl+%s over Settings with a typed AI key asks first; a second one under the question does nothing",
    async (key) => {
      await renderLayout();
      const press = (k: string) =>
        act(() => {
          document.dispatchEvent(
            new KeyboardEvent("keydown", { key: k, ctrlKey: true, cancelable: true, bubbles: true }),
          );
        });
      press(",");
      fireEvent.click(screen.getByRole("tab", { name: "AI Assistant" }));
      fireEvent.change(screen.getByLabelText("API Key"), { target: { value: "sk-typed" } });
      press(key);
      expect(screen.getByRole("alertdialog", { name: "Discard changes?" })).toBeTruthy();
      press(",");
      press("/");
      expect(screen.getByRole("alertdialog", { name: "Discard changes?" })).toBeTruthy();
      expect((screen.getByLabelText("API Key") as HTMLInputElement).value).toBe("sk-typed");
      expect(useSettingsStore.getState().showSettings).toBe(true);
      // Discarding closes Settings; Ctrl+/ then goes on to what it asked for.
      fireEvent.click(screen.getByRole("button", { name: "Discard" }));
      expect(useSettingsStore.getState().showSettings).toBe(false);
      expect(screen.queryByRole("dialog", { name: "Keyboard Shortcuts" }) !== null).toBe(key === "/");
    },
  );

  it("shows one modal at a time: the shortcuts and settings swap, and neither opens over another dialog", async () => {
    await renderLayout();
    const press = (key: string) => {
      act(() => {
        document.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey: true, cancelable: true, bubbles: true }));
      });
      act(() => {
        document.dispatchEvent(new KeyboardEvent("keyup", { key, ctrlKey: true, bubbles: true }));
      });
    };
    const focusAsked = vi.fn();
    window.addEventListener("keldarion:focus-terminal", focusAsked);

    press("/");
    expect(screen.getByRole("dialog", { name: "Keyboard Shortcuts" })).toBeTruthy();
    press(",");
    expect(screen.queryByRole("dialog", { name: "Keyboard Shortcuts" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeTruthy();
    // Escape closes the one on top, and the keys go back to the terminal once Escape has ended.
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.keyUp(document.body, { key: "Escape" });
    expect(focusAsked).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getByRole("button", { name: "Import from another app" }));
    const wizard = await screen.findByRole("dialog");
    press(",");
    press("/");
    expect(screen.getAllByRole("dialog")).toEqual([wizard]);
    expect(useSettingsStore.getState().showSettings).toBe(false);
    window.removeEventListener("keldarion:focus-terminal", focusAsked);
  });

  it("applies the light theme attribute when the setting changes", async () => {
    await renderLayout();
    act(() => useSettingsStore.getState().updateSettings({ ui_theme: "aero" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("aero");
    act(() => useSettingsStore.getState().updateSettings({ ui_theme: "deep-terminal" }));
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });

  it.each([
    ["1000", "450px"],
    ["100", "180px"],
    ["wide", "260px"],
  ])("opens the sidebar at the clamped stored width %s", async (stored, width) => {
    localStorage.setItem("keldarion-sidebar-width", stored);
    const { container } = await renderLayout();
    expect((container.querySelector(".left-panel") as HTMLElement).style.width).toBe(width);
  });

  it("resizes, resets and collapses the panels, keeping both in storage", async () => {
    useTabStore.getState().openTab(session("a"));
    const { container } = await renderLayout("connecting");
    const rightBox = () => container.querySelector(".right-panel-box") as HTMLElement;
    const rightHandle = screen.getByTitle("Drag to resize file panel");

    // Dragging the right handle to the left widens the right panel.
    fireEvent.mouseDown(rightHandle, { clientX: 900 });
    expect(document.body.style.cursor).toBe("col-resize");
    fireEvent.mouseMove(document, { clientX: 850 });
    fireEvent.mouseUp(document);
    expect(document.body.style.cursor).toBe("");
    expect(rightBox().style.width).toBe("370px");
    expect(localStorage.getItem("keldarion-sftp-width")).toBe("370");

    fireEvent.doubleClick(rightHandle);
    expect(rightBox().style.width).toBe("320px");

    fireEvent.click(screen.getByRole("button", { name: "Hide sidebar" }));
    expect((container.querySelector(".left-panel") as HTMLElement).style.width).toBe("0px");
    expect(localStorage.getItem("keldarion-sidebar-width-collapsed")).toBe("true");
    fireEvent.click(screen.getByTitle("Expand sidebar"));
    expect(localStorage.getItem("keldarion-sidebar-width-collapsed")).toBe("false");

    act(() => window.dispatchEvent(new CustomEvent("keldarion:toggle-right-panel")));
    expect(rightBox().style.width).toBe("0px");
  });

  it("shows the status of the active tab and Welcome again when the last tab closes", async () => {
    await renderLayout();
    act(() => {
      const id = useTabStore.getState().openTab(session("a"));
      useTabStore.getState().updateTabStatus(id, "connected");
    });
    expect(screen.getByText("connected")).toBeTruthy();
    expect(screen.getByText("deploy")).toBeTruthy();
    act(() => useTabStore.getState().closeTab(useTabStore.getState().tabs[0].id));
    expect(screen.getByText(/Welcome to/)).toBeTruthy();
    expect(screen.queryByText("connected")).toBeNull();
  });

  it("mounts right-panel tabs on first use and switches to AI for an explain request of its tab", async () => {
    useTabStore.getState().openTab(session("a"));
    await renderLayout("connecting");
    const tabId = useTabStore.getState().tabs[0].id;
    expect(screen.getAllByRole("tabpanel", { hidden: true })).toHaveLength(1);
    fireEvent.click(screen.getByRole("tab", { name: "Cron" }));
    // A tool's code comes with its first opening; the tab switches once it is here.
    await waitFor(() => expect(screen.getByRole("tab", { name: "Cron" }).getAttribute("aria-selected")).toBe("true"));
    expect(screen.getAllByRole("tabpanel", { hidden: true })).toHaveLength(2);

    act(() => {
      window.dispatchEvent(
        new CustomEvent("keldarion:explain-with-ai", { detail: { tabId: "other", selectedText: "x" } }),
      );
    });
    expect(screen.getByRole("tab", { name: "AI" }).getAttribute("aria-selected")).toBe("false");
    act(() => {
      window.dispatchEvent(new CustomEvent("keldarion:explain-with-ai", { detail: { tabId, selectedText: "x" } }));
    });
    await waitFor(() => expect(screen.getByRole("tab", { name: "AI" }).getAttribute("aria-selected")).toBe("true"));
    // The panel mounted by the request takes it and asks about the selection.
    expect(invokeMock).toHaveBeenCalledWith("ai_chat", expect.objectContaining({ tabId, terminalContext: "x" }));
    const { takeExplainRequest } = await import("../lib/explainRequests");
    expect(takeExplainRequest(tabId)).toBeUndefined();
  });

  it("the Welcome import button asks the sidebar to open the import", async () => {
    await renderLayout();
    const heard = vi.fn();
    window.addEventListener("keldarion:open-import", heard);
    fireEvent.click(screen.getByRole("button", { name: "Import from another app" }));
    window.removeEventListener("keldarion:open-import", heard);
    expect(heard).toHaveBeenCalledTimes(1);
  });
});

describe("loading", () => {
  it("shows the ring while the data loads after unlock", async () => {
    let finish!: (v: unknown) => void;
    backend({
      check_master_password_exists: () => true,
      try_auto_unlock: () => true,
      get_all_data: () => new Promise((r) => (finish = r)),
    });
    render(<App />);
    await waitFor(() => expect(screen.getByText("Loading…")).toBeTruthy());
    await act(async () => finish(EMPTY_DATA));
    expect(await screen.findByText(/Welcome to/)).toBeTruthy();
  });
});
