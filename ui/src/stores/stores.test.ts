import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform", () => ({ invoke: vi.fn(() => Promise.resolve(null)) }));

import { invoke } from "../platform";
import { session } from "../test/fixtures";
import type { CommandCategory, SavedCommand, Session } from "../lib/types";
import { useDataStore, type DataState } from "./dataStore";
import { DEFAULT_SETTINGS, loadSettings, useSettingsStore } from "./settingsStore";
import { useTabStore } from "./tabStore";

const invokeMock = vi.mocked(invoke);

beforeEach(() => {
  localStorage.clear();
  invokeMock.mockReset();
  invokeMock.mockResolvedValue(null);
  useSettingsStore.setState({ settings: { ...DEFAULT_SETTINGS }, showSettings: false });
  useTabStore.setState({ tabs: [], activeTabId: null });
  useDataStore.setState({ sessions: [], folders: [], savedCommands: [], commandCategories: [], loaded: false });
});

describe("settings", () => {
  it.each([
    ["absent", null, DEFAULT_SETTINGS],
    ["malformed", "{not json", DEFAULT_SETTINGS],
    ["not an object", "[1,2]", DEFAULT_SETTINGS],
    [
      "partial with a key of its own",
      JSON.stringify({ font_size: 18, legacy_flag: "x" }),
      { ...DEFAULT_SETTINGS, font_size: 18, legacy_flag: "x" },
    ],
  ])("loads %s storage over the defaults", (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem("keldarion-settings", stored);
    expect(loadSettings()).toEqual(expected);
  });

  it("ties the terminal theme to the application theme and saves the whole record", () => {
    const { updateSettings } = useSettingsStore.getState();
    updateSettings({ terminal_theme: "monokai" });
    updateSettings({ ui_theme: "aero", terminal_theme: "monokai" });
    expect(useSettingsStore.getState().settings).toMatchObject({ ui_theme: "aero", terminal_theme: "aero-light" });
    updateSettings({ ui_theme: "deep-terminal" });
    expect(useSettingsStore.getState().settings.terminal_theme).toBe("dark");
    updateSettings({ ui_theme: "", terminal_theme: "monokai" });
    expect(useSettingsStore.getState().settings.terminal_theme).toBe("monokai");
    expect(JSON.parse(localStorage.getItem("keldarion-settings")!)).toEqual(useSettingsStore.getState().settings);
  });
});

describe("tabs", () => {
  const open = (...ids: string[]) => ids.map((id) => useTabStore.getState().openTab(session(id)));

  it("opens a connecting tab that becomes active", () => {
    const [id] = open("a");
    expect(useTabStore.getState().tabs).toEqual([
      {
        id,
        session_id: "a",
        session_name: "Server a",
        status: "connecting",
        host: "a.example.test",
        username: "deploy",
      },
    ]);
    expect(useTabStore.getState().activeTabId).toBe(id);
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it.each([
    ["the active middle tab", 1, 1, 2],
    ["the active last tab", 2, 2, 1],
    ["an inactive tab", 0, 2, 2],
    ["the active first tab", 0, 0, 1],
  ])("closing %s picks the right next tab", (_name, closeIndex, activeIndex, expectedIndex) => {
    const ids = open("a", "b", "c");
    useTabStore.getState().setActiveTab(ids[activeIndex]);
    useTabStore.getState().closeTab(ids[closeIndex]);
    expect(useTabStore.getState().activeTabId).toBe(ids[expectedIndex]);
    expect(invokeMock).toHaveBeenCalledWith("ai_clear", { tabId: ids[closeIndex] });
  });

  it("closing the last remaining tab leaves none active, even when ai_clear fails", () => {
    invokeMock.mockRejectedValue("nope");
    const [id] = open("a");
    useTabStore.getState().closeTab(id);
    expect(useTabStore.getState()).toMatchObject({ tabs: [], activeTabId: null });
  });

  it("keeps an error message only while the tab is in error", () => {
    const [id] = open("a");
    const { updateTabStatus, clearTabError } = useTabStore.getState();
    const tab = () => useTabStore.getState().tabs[0];
    updateTabStatus(id, "error", "Connection timed out.");
    updateTabStatus(id, "error");
    expect(tab()).toMatchObject({ status: "error", error_message: "Connection timed out." });
    clearTabError(id);
    expect(tab()).toMatchObject({ status: "error" });
    expect(tab()).not.toHaveProperty("error_message");
    updateTabStatus(id, "error", "again");
    updateTabStatus(id, "connected");
    expect(tab()).not.toHaveProperty("error_message");
  });

  it("restores stored tabs in order, repeats included, unknown ids skipped", () => {
    localStorage.setItem("keldarion-open-tabs", JSON.stringify(["a", "gone", "b", "a"]));
    useTabStore.getState().restoreTabs([session("a"), session("b")]);
    const { tabs, activeTabId } = useTabStore.getState();
    expect(tabs.map((t) => t.session_id)).toEqual(["a", "b", "a"]);
    expect(activeTabId).toBe(tabs[2].id);
  });

  it.each([["not json"], ['{"a":1}'], [null]])("restores nothing from %j", (stored) => {
    if (stored !== null) localStorage.setItem("keldarion-open-tabs", stored);
    useTabStore.getState().restoreTabs([session("a")]);
    expect(useTabStore.getState().tabs).toEqual([]);
  });

  it("does not restore while a tab is open", () => {
    open("b");
    localStorage.setItem("keldarion-open-tabs", JSON.stringify(["a"]));
    useTabStore.getState().restoreTabs([session("a")]);
    expect(useTabStore.getState().tabs.map((t) => t.session_id)).toEqual(["b"]);
  });

  it("stores the open tabs only while restoring is on, and again from the next change", () => {
    open("a", "b");
    expect(localStorage.getItem("keldarion-open-tabs")).toBe('["a","b"]');
    useSettingsStore.getState().updateSettings({ restore_tabs: false });
    useTabStore.getState().setActiveTab(useTabStore.getState().tabs[0].id);
    expect(localStorage.getItem("keldarion-open-tabs")).toBeNull();
    useSettingsStore.getState().updateSettings({ restore_tabs: true });
    expect(localStorage.getItem("keldarion-open-tabs")).toBeNull();
    open("c");
    expect(localStorage.getItem("keldarion-open-tabs")).toBe('["a","b","c"]');
  });
});

describe("data", () => {
  const data = {
    sessions: [session("s2", { sort_order: 2 }), session("s1", { sort_order: 1 }), session("f", { folder_id: "F" })],
    folders: [{ id: "F", name: "Prod", parent_id: null, color: "#58a6ff", sort_order: 0 }],
    saved_commands: [],
  };

  it("loads the four lists, an absent category list as empty", async () => {
    invokeMock.mockResolvedValueOnce(data);
    await useDataStore.getState().loadData();
    const s = useDataStore.getState();
    expect(s).toMatchObject({ loaded: true, commandCategories: [], folders: data.folders });
    expect(s.getSessionsInFolder(null).map((x) => x.id)).toEqual(["s1", "s2"]);
    expect(s.getSessionsInFolder("F").map((x) => x.id)).toEqual(["f"]);
    expect(s.getSubfolders(null).map((x) => x.id)).toEqual(["F"]);
  });

  it("gives open tabs the new name of a renamed session after the save's reload", async () => {
    const renamed = session("s1", { name: "db-primary" });
    const [a, b] = [session("s1", { name: "db" }), session("s2", { name: "web" })].map((x) =>
      useTabStore.getState().openTab(x),
    );
    const other = useTabStore.getState().tabs[1];
    invokeMock.mockImplementation(async (name: string) =>
      name === "get_all_data" ? { sessions: [renamed, session("s2", { name: "web" })], folders: [] } : null,
    );
    await useDataStore.getState().saveSession(renamed);
    const tabs = useTabStore.getState().tabs;
    expect(tabs.map((t) => [t.id, t.session_name])).toEqual([
      [a, "db-primary"],
      [b, "web"],
    ]);
    expect(tabs[1]).toBe(other);
  });

  it("keeps the old lists on a failed load, counts as loaded and keeps the error until a load works", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    useDataStore.setState({ sessions: [session("old")] });
    invokeMock.mockRejectedValueOnce("disk on fire");
    await useDataStore.getState().loadData();
    expect(useDataStore.getState()).toMatchObject({
      loaded: true,
      loadError: "disk on fire",
      sessions: [session("old")],
    });
    expect(errors).toHaveBeenCalledWith("Failed to load data:", "disk on fire");
    invokeMock.mockResolvedValueOnce(data);
    await useDataStore.getState().loadData();
    expect(useDataStore.getState()).toMatchObject({ loadError: null, folders: data.folders });
  });

  it("rejects with the back end's text and does not reload when a save fails", async () => {
    invokeMock.mockRejectedValueOnce("Store is locked. Enter master password first.");
    await expect(useDataStore.getState().saveSession(session("x"), "pw")).rejects.toBe(
      "Store is locked. Enter master password first.",
    );
    expect(invokeMock.mock.calls.map((c) => c[0])).toEqual(["save_session_cmd"]);
  });

  it.each([
    ["saveSession", "save_session_cmd", (st: DataState) => st.saveSession(session("x"))],
    ["deleteSession", "delete_session_cmd", (st: DataState) => st.deleteSession("x")],
    ["deleteSessions", "delete_session_cmd", (st: DataState) => st.deleteSessions(["x"])],
    ["saveFolder", "save_folder_cmd", (st: DataState) => st.saveFolder(data.folders[0])],
    ["deleteFolder", "delete_folder_cmd", (st: DataState) => st.deleteFolder("F", true)],
    ["saveCommand", "save_command_cmd", (st: DataState) => st.saveCommand({} as SavedCommand)],
    ["deleteCommand", "delete_command_cmd", (st: DataState) => st.deleteCommand("c")],
    ["saveCategory", "save_category_cmd", (st: DataState) => st.saveCategory({} as CommandCategory)],
    ["deleteCategory", "delete_category_cmd", (st: DataState) => st.deleteCategory("k")],
  ])("%s writes through %s, then reloads", async (_action, command, run) => {
    invokeMock.mockResolvedValueOnce(null).mockResolvedValueOnce(data);
    await run(useDataStore.getState());
    expect(invokeMock.mock.calls.map((c) => c[0])).toEqual([command, "get_all_data"]);
  });

  it("moves sessions one at a time into the folder and stops at the first failure without reloading", async () => {
    useDataStore.setState({ sessions: data.sessions });
    invokeMock.mockImplementation(async (name, args) => {
      const a = args as { session: { id: string } };
      if (name === "save_session_cmd" && a.session.id === "s1") throw "Session s1 not found";
      return null;
    });
    await expect(useDataStore.getState().moveSessions(["s2", "unknown", "s1", "f"], "F")).rejects.toBe(
      "Session s1 not found",
    );
    expect(invokeMock.mock.calls.map((c) => [c[0], (c[1] as { session: Session }).session.id])).toEqual([
      ["save_session_cmd", "s2"],
      ["save_session_cmd", "s1"],
    ]);
    expect(invokeMock.mock.calls.map((c) => (c[1] as { session: Session }).session.folder_id)).toEqual(["F", "F"]);
  });

  it("reorders with one save at a time, without passwords, then reloads", async () => {
    useDataStore.setState({ sessions: data.sessions });
    const order: string[] = [];
    let inFlight = 0;
    invokeMock.mockImplementation(async (name, args) => {
      expect(++inFlight).toBe(1);
      await Promise.resolve();
      inFlight--;
      if (name === "save_session_cmd") {
        const a = args as { session: { id: string; sort_order: number }; password: null };
        order.push(`${a.session.id}@${a.session.sort_order}:${a.password}`);
        return null;
      }
      return data;
    });
    await useDataStore.getState().reorderSessions(null, ["s2", "unknown", "s1"]);
    expect(order).toEqual(["s2@0:null", "s1@2:null"]);
    expect(invokeMock.mock.calls.at(-1)![0]).toBe("get_all_data");
  });
});
