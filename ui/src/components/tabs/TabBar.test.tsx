import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform", async () => (await import("../../test/fakeShell")).platformMock);

import { calls, resetShell } from "../../test/fakeShell";
import { session } from "../../test/fixtures";
import { DEFAULT_SETTINGS, useSettingsStore } from "../../stores/settingsStore";
import { useTabStore } from "../../stores/tabStore";
import { holdStake } from "../../lib/closeQuestion";
import { requestTabClose } from "../../stores/tabClose";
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
    // The keyboard starts on the way out, as in every question that destroys something.
    expect(document.activeElement?.textContent).toBe("Cancel");

    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(closeButtons()[0]);
    fireEvent.click(screen.getAllByRole("button", { name: "Close" }).find((el) => el.textContent === "Close")!);
    await waitFor(() => expect(useTabStore.getState().tabs.map((t) => t.id)).toEqual([b]));
    const order = calls.map((c) => c.name);
    expect(order.indexOf("disconnect_ssh")).toBeLessThan(order.indexOf("ai_clear"));
    expect(calls.find((c) => c.name === "disconnect_ssh")?.args).toEqual({ tabId: a });
  });

  it("the Close tab button is the keyboard's too: Enter and Space on it are left to it", () => {
    const [a, b] = open("a", "b");
    render(<TabBar />);
    for (const key of ["Enter", " "]) {
      // Not taken by the tab around it, the browser turns the key into the button's press.
      expect(fireEvent.keyDown(closeButtons()[0], { key })).toBe(true);
      expect(useTabStore.getState().activeTabId).toBe(b);
    }
    expect(fireEvent.keyDown(screen.getAllByRole("tab")[0], { key: "Enter" })).toBe(false);
    expect(useTabStore.getState().activeTabId).toBe(a);
  });

  it("asks over what a tab holds, naming each, even with confirmation off; the disconnect bar's Close asks the same", async () => {
    useSettingsStore.getState().updateSettings({ confirm_close: false });
    const [a, b] = open("a", "b");
    render(<TabBar />);
    // The lines the window's close names: the tab's unsaved crontab and a queued upload; another tab's edits are not asked about.
    const held = [
      holdStake("Unsaved changes to the crontab (srv-a)", a),
      holdStake("The upload of big.iso (queued)", a),
      holdStake("Unsaved changes to /etc/hosts (srv-b)", b),
    ];
    fireEvent.click(closeButtons()[0]);
    const dialog = screen.getByRole("dialog", { name: "Close Connection" });
    expect([...dialog.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "Unsaved changes to the crontab (srv-a)",
      "The upload of big.iso (queued)",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(useTabStore.getState().tabs).toHaveLength(2);
    expect(calls.some((c) => c.name === "disconnect_ssh")).toBe(false);

    // The disconnect bar's Close comes through the same door; the list follows what is at stake.
    act(() => requestTabClose(a, { dropped: true }));
    act(() => held[1]());
    expect([...screen.getByRole("dialog").querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "Unsaved changes to the crontab (srv-a)",
    ]);
    fireEvent.click(screen.getAllByRole("button", { name: "Close" }).find((el) => el.textContent === "Close")!);
    await waitFor(() => expect(useTabStore.getState().tabs.map((t) => t.id)).toEqual([b]));
    // A dropped tab's Close disconnects nothing: the connection has ended already.
    expect(calls.some((c) => c.name === "disconnect_ssh")).toBe(false);
    held.forEach((release) => release());
    // With nothing at stake the bar's Close closes at once, even with confirmation on.
    useSettingsStore.getState().updateSettings({ confirm_close: true });
    act(() => requestTabClose(b, { dropped: true }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(useTabStore.getState().tabs).toEqual([]));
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

  describe("with more tabs than room", () => {
    // jsdom lays nothing out: tabs 150 px wide side by side in a strip 400 px wide.
    const scrollLefts = new WeakMap<Element, number>();
    const isStrip = (el: Element) => el.classList.contains("tab-bar");
    const tabIndex = (el: Element) => [...(el.parentElement?.children ?? [])].indexOf(el);
    const rect = (left: number, width: number) => ({ left, width }) as DOMRect;
    const geometry = {
      clientWidth: (el: HTMLElement) => (isStrip(el) ? 400 : 0),
      scrollWidth: (el: HTMLElement) => (isStrip(el) ? el.children.length * 150 : 0),
    };
    beforeEach(() => {
      const saved = Object.keys(geometry).map((k) => [k, Object.getOwnPropertyDescriptor(HTMLElement.prototype, k)]);
      const savedScroll = Object.getOwnPropertyDescriptor(Element.prototype, "scrollLeft");
      for (const [k, get] of Object.entries(geometry))
        Object.defineProperty(HTMLElement.prototype, k, {
          configurable: true,
          get() {
            return get(this);
          },
        });
      Object.defineProperty(Element.prototype, "scrollLeft", {
        configurable: true,
        get() {
          return scrollLefts.get(this) ?? 0;
        },
        set(v: number) {
          scrollLefts.set(this, Math.max(0, Math.min(v, this.scrollWidth - this.clientWidth)));
        },
      });
      const boxes = vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
        if (this.getAttribute("role") !== "tab") return rect(0, isStrip(this) ? 400 : 0);
        return rect(tabIndex(this) * 150 - (this.parentElement?.scrollLeft ?? 0), 150);
      });
      return () => {
        // jsdom keeps these on Element: the stand-ins on HTMLElement simply go.
        for (const [k, d] of saved) {
          if (d) Object.defineProperty(HTMLElement.prototype, k as string, d as PropertyDescriptor);
          else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[k as string];
        }
        if (savedScroll) Object.defineProperty(Element.prototype, "scrollLeft", savedScroll);
        boxes.mockRestore();
      };
    });
    const strip = () => screen.getByRole("tablist");
    const marks = () => [...document.querySelectorAll(".tab-strip__more")].map((m) => m.textContent);

    it("keeps the active tab in view, marks the hidden sides and scrolls sideways by the wheel", () => {
      const ids = open("1", "2", "3", "4", "5", "6", "7", "8");
      render(<TabBar />);
      // The newest tab, opened last (as from the sidebar), is in view at the right end.
      expect(strip().scrollLeft).toBe(800);
      expect(marks()).toEqual(["‹ 6"]);

      act(() => useTabStore.getState().setActiveTab(ids[0]));
      expect(strip().scrollLeft).toBe(0);
      expect(marks()).toEqual(["6 ›"]);

      // An upright wheel turn moves the strip and is kept from the page.
      expect(fireEvent.wheel(strip(), { deltaY: 120 })).toBe(false);
      expect(strip().scrollLeft).toBe(120);
      expect(marks()).toEqual(["‹ 1", "5 ›"]);
      fireEvent.wheel(strip(), { deltaY: 3, deltaMode: WheelEvent.DOM_DELTA_LINE });
      expect(strip().scrollLeft).toBe(240);

      // A tab in the middle that becomes active is shown whole, clear of the marks.
      act(() => useTabStore.getState().setActiveTab(ids[5]));
      expect(strip().scrollLeft).toBe(900 - 400 + 40);
      // A status change elsewhere leaves a strip the user scrolled where it is.
      fireEvent.wheel(strip(), { deltaY: -100 });
      act(() => useTabStore.getState().updateTabStatus(ids[0], "error"));
      expect(strip().scrollLeft).toBe(440);
      act(() => useTabStore.getState().openTab(session("9", { name: "srv-9" })));
      expect(strip().scrollLeft).toBe(9 * 150 - 400);
      expect(marks()).toEqual(["‹ 7"]);
    });

    it("leaves the wheel alone when every tab fits", () => {
      open("1", "2");
      render(<TabBar />);
      expect(fireEvent.wheel(strip(), { deltaY: 120 })).toBe(true);
      expect(marks()).toEqual([]);
    });
  });
});
