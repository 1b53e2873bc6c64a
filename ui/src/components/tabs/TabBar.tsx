import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { onStakesChange, stakesOfTab } from "../../lib/closeQuestion";
import { closeDropped, closeTabWithDisconnect, requestTabClose, useClosing } from "../../stores/tabClose";
import { useTabStore, type Tab } from "../../stores/tabStore";
import { Dialog } from "../dialogs/Dialog";
import { useActOnce } from "../dialogs/actOnce";
import { focusActiveTerminal } from "../dialogs/keyboardRule";
import "../dialogs/dialogs.css";
import "./tabs.css";

/** What closing `tabId` would lose, kept up to date while the question shows. */
function useTabStakes(tabId: string): string[] {
  const [lines, setLines] = useState(() => stakesOfTab(tabId));
  useEffect(() => {
    const look = () =>
      setLines((shown) => {
        const now = stakesOfTab(tabId);
        return now.length === shown.length && now.every((l, i) => l === shown[i]) ? shown : now;
      });
    look();
    return onStakesChange(look);
  }, [tabId]);
  return lines;
}

function CloseConfirmDialog({ tab, onConfirm, onCancel }: { tab: Tab; onConfirm: () => void; onCancel: () => void }) {
  const stakes = useTabStakes(tab.id);
  const once = useActOnce();
  return (
    <Dialog titleId="tab-close-confirm-title" title="Close Connection" onClose={onCancel} className="kd-dialog--420">
      <p className="kd-dialog-text">Close connection to "{tab.session_name || "session"}"?</p>
      {stakes.length > 0 && (
        <div className="kd-dialog-text">
          Closing it now loses:
          <ul className="tab-close-stakes">
            {stakes.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        </div>
      )}
      <div className="dialog-footer">
        {/* The keyboard starts here, as in every question that destroys something. */}
        <button type="button" className="btn" data-cancel onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="btn btn-danger" onClick={once(onConfirm)}>
          Close
        </button>
      </div>
    </Dialog>
  );
}

/** How many tabs lie wholly or partly outside the strip's visible part, on each side. */
export function hiddenTabs(
  viewLeft: number,
  viewWidth: number,
  tabs: readonly { left: number; width: number }[],
): { left: number; right: number } {
  // A pixel of slack: tab widths are fractions and a scrolled-to edge lands on whole pixels.
  const viewRight = viewLeft + viewWidth;
  let left = 0;
  let right = 0;
  for (const t of tabs) {
    if (t.left < viewLeft - 1) left++;
    else if (t.left + t.width > viewRight + 1) right++;
  }
  return { left, right };
}

/** Where a tab lies in the strip's scrolled content, in fractional pixels. */
function tabBox(strip: HTMLElement, tab: HTMLElement): { left: number; width: number } {
  const s = strip.getBoundingClientRect();
  const t = tab.getBoundingClientRect();
  return { left: t.left - s.left - strip.clientLeft + strip.scrollLeft, width: t.width };
}

// Room kept beside the active tab, so a glimpse of its neighbour shows there are more.
const MARK_ROOM = 40;

/** Scrolls the strip as little as possible to show the tab whole, with room beside it. */
function scrollToShow(strip: HTMLElement, tab: HTMLElement): void {
  const box = tabBox(strip, tab);
  const left = Math.max(0, box.left - MARK_ROOM);
  const right = Math.min(strip.scrollWidth, box.left + box.width + MARK_ROOM);
  if (left < strip.scrollLeft) strip.scrollLeft = left;
  else if (right > strip.scrollLeft + strip.clientWidth) strip.scrollLeft = right - strip.clientWidth;
}

export function TabBar() {
  const tabs = useTabStore((s) => s.tabs);
  const activeTabId = useTabStore((s) => s.activeTabId);
  const setActiveTab = useTabStore((s) => s.setActiveTab);
  const closing = useClosing();
  const confirming = tabs.find((t) => t.id === closing.tabId) ?? null;
  const barRef = useRef<HTMLDivElement>(null);
  const [hidden, setHidden] = useState({ left: 0, right: 0 });

  const measure = useCallback(() => {
    const strip = barRef.current;
    if (!strip) return;
    const tabEls = [...strip.querySelectorAll<HTMLElement>('[role="tab"]')];
    const next = hiddenTabs(
      strip.scrollLeft,
      strip.clientWidth,
      tabEls.map((t) => tabBox(strip, t)),
    );
    setHidden((prev) => (prev.left === next.left && prev.right === next.right ? prev : next));
  }, []);

  // Whether the strip keeps the active tab in view: until the user scrolls it elsewhere. The
  // marks of hidden tabs take room beside the strip, so the strip narrows as they come and go;
  // a strip that follows the active tab shows it again then, one the user scrolled stays put.
  const follow = useRef(true);
  const shownAt = useRef(0);
  const showActive = useCallback(() => {
    const strip = barRef.current;
    const active = strip?.querySelector<HTMLElement>('[aria-selected="true"]');
    if (strip && active) scrollToShow(strip, active);
    follow.current = true;
    shownAt.current = strip?.scrollLeft ?? 0;
    measure();
  }, [measure]);

  // With many tabs the strip scrolls: the active one comes into view when it changes, when a
  // tab opens or closes, and when the window narrows. Other changes (a status, a new name)
  // only recount the hidden tabs, so a strip the user scrolled stays where it is.
  useLayoutEffect(showActive, [showActive, activeTabId, tabs.length]);
  useLayoutEffect(measure, [measure, tabs]);

  const hasTabs = tabs.length > 0;
  useEffect(() => {
    const strip = barRef.current;
    if (!strip) return;
    // An upright wheel scrolls the strip sideways; passive listeners could not keep the page still.
    const onWheel = (e: WheelEvent) => {
      const delta = Math.abs(e.deltaY) > Math.abs(e.deltaX) ? e.deltaY : e.deltaX;
      if (delta === 0 || strip.scrollWidth <= strip.clientWidth) return;
      e.preventDefault();
      const unit =
        e.deltaMode === WheelEvent.DOM_DELTA_LINE
          ? 40
          : e.deltaMode === WheelEvent.DOM_DELTA_PAGE
            ? strip.clientWidth
            : 1;
      follow.current = false;
      strip.scrollLeft += delta * unit;
      measure();
    };
    const onScroll = () => {
      if (Math.abs(strip.scrollLeft - shownAt.current) > 1) follow.current = false;
      measure();
    };
    strip.addEventListener("wheel", onWheel, { passive: false });
    strip.addEventListener("scroll", onScroll, { passive: true });
    // The window narrowing shows the active tab again; the strip narrowing by a mark only when
    // the strip follows the active tab.
    const resized =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver((entries) => {
            const windowResized = entries.some((e) => e.target !== strip);
            if (windowResized || follow.current) showActive();
            else measure();
          });
    resized?.observe(strip);
    if (strip.parentElement) resized?.observe(strip.parentElement);
    return () => {
      strip.removeEventListener("wheel", onWheel);
      strip.removeEventListener("scroll", onScroll);
      resized?.disconnect();
    };
  }, [hasTabs, measure, showActive]);

  if (!hasTabs) return null;

  return (
    <>
      <div className="tab-strip" data-region="tabs">
        <div className="tab-bar" role="tablist" aria-label="Open connections" ref={barRef}>
          {tabs.map((tab) => {
            const active = tab.id === activeTabId;
            return (
              <div
                key={tab.id}
                className={`tab-bar__tab${active ? " tab-bar__tab--active" : ""}`}
                role="tab"
                aria-selected={active}
                data-region-entry={active || undefined}
                tabIndex={0}
                onClick={() => {
                  setActiveTab(tab.id);
                  focusActiveTerminal();
                }}
                onKeyDown={(e) => {
                  // Enter and Space on the tab's "Close tab" button press that button.
                  if (e.target !== e.currentTarget) return;
                  if (e.key === "Enter" || e.key === " ") {
                    e.preventDefault();
                    setActiveTab(tab.id);
                  }
                }}
              >
                <span className={`tab-bar__badge tab-bar__badge--${tab.status}`} title={tab.status} />
                <span className="tab-bar__name">{tab.session_name}</span>
                <button
                  type="button"
                  className="tab-bar__close"
                  aria-label="Close tab"
                  // A press leaves the keyboard where the user works: the close question gives
                  // it back there when it ends.
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={(e) => {
                    e.stopPropagation();
                    requestTabClose(tab.id);
                  }}
                >
                  ×
                </button>
              </div>
            );
          })}
        </div>
        {hidden.left > 0 && (
          <div className="tab-strip__more tab-strip__more--left" title={`${hidden.left} more to the left`}>
            ‹ {hidden.left}
          </div>
        )}
        {hidden.right > 0 && (
          <div className="tab-strip__more tab-strip__more--right" title={`${hidden.right} more to the right`}>
            {hidden.right} ›
          </div>
        )}
      </div>
      {confirming && (
        <CloseConfirmDialog
          tab={confirming}
          onCancel={() => useClosing.setState({ tabId: null })}
          onConfirm={() => {
            const { id } = confirming;
            useClosing.setState({ tabId: null });
            if (closing.dropped) closeDropped(id);
            else void closeTabWithDisconnect(id);
          }}
        />
      )}
    </>
  );
}
