import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import { calls, resetShell } from "../../test/fakeShell";
import { session } from "../../test/fixtures";
import { DEFAULT_SETTINGS, useSettingsStore } from "../../stores/settingsStore";
import { useTabStore } from "../../stores/tabStore";
import { TabBar } from "./TabBar";

beforeEach(() => {
  resetShell();
  useSettingsStore.setState({ settings: { ...DEFAULT_SETTINGS } });
  useTabStore.setState({ tabs: [], activeTabId: null });
});

const open = (...ids: string[]) => ids.map((id) => useTabStore.getState().openTab(session(id, { name: `srv-${id}` })));
const closeButtons = () => screen.getAllByRole("button", { name: "Close tab" });

describe("TabBar", () => {
  it("shows nothing without tabs", () => {
    const { container } = render(<TabBar />);
    expect(container.innerHTML).toBe("");
  });

  it("asks before closing an inactive tab without activating it, then disconnects before removing", async () => {
    const [a, b] = open("a", "b");
    render(<TabBar />);
    fireEvent.click(closeButtons()[0]);
    expect(useTabStore.getState().activeTabId).toBe(b);
    const dialog = screen.getByRole("dialog", { name: "Close Connection" });
    expect(dialog.textContent).toContain('Close connection to "srv-a"?');
    expect(document.activeElement?.textContent).toBe("Close");

    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(closeButtons()[0]);
    fireEvent.click(screen.getAllByRole("button", { name: "Close" }).find((el) => el.textContent === "Close")!);
    await waitFor(() => expect(useTabStore.getState().tabs.map((t) => t.id)).toEqual([b]));
    const order = calls.map((c) => c.name);
    expect(order.indexOf("disconnect_ssh")).toBeLessThan(order.indexOf("ai_clear"));
    expect(calls.find((c) => c.name === "disconnect_ssh")?.args).toEqual({ tabId: a });
  });

  it("closes at once without confirmation and activates the neighbour", async () => {
    useSettingsStore.getState().updateSettings({ confirm_close: false });
    const [, b, c] = open("a", "b", "c");
    act(() => useTabStore.getState().setActiveTab(b));
    render(<TabBar />);
    fireEvent.click(closeButtons()[1]);
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(useTabStore.getState().activeTabId).toBe(c));
  });

  it("shows each tab's status in its badge and selects on click", () => {
    const [a] = open("a", "b");
    act(() => useTabStore.getState().updateTabStatus(a, "error", "boom"));
    render(<TabBar />);
    const tabs = screen.getAllByRole("tab");
    expect(tabs[0].querySelector("[title]")?.getAttribute("title")).toBe("error");
    expect(tabs[1].getAttribute("aria-selected")).toBe("true");
    fireEvent.click(tabs[0]);
    expect(useTabStore.getState().activeTabId).toBe(a);
  });

  it("scrolls the tab that becomes active into view", () => {
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView ??= () => {};
    const spy = vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(function (this: Element) {
      scrolled.push(this.textContent ?? "");
    });
    const [a] = open("a", "b", "c");
    render(<TabBar />);
    act(() => useTabStore.getState().setActiveTab(a));
    expect(scrolled.at(-1)).toContain("srv-a");
    spy.mockRestore();
  });
});
