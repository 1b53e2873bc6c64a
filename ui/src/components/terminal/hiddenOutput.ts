// A hidden tab's output is parsed in small pieces, each in a task of its own, so a click or a
// frame of the shown tab waits for one short piece at most. While the shown tab changes, hidden
// tabs parse nothing new until the tab now shown has drawn (two frames, or a short while when
// the window draws no frames), so switching tabs does not slow down while another tab floods.
import { makeTaskPoster } from "../../lib/postTask";
import { useTabStore } from "../../stores/tabStore";

/** The longest a switch holds hidden tabs' output back when no frame comes. */
export const SWITCH_HOLD_MS = 100;

const post = makeTaskPoster();

let held: Array<() => void> | null = null;
let hold = 0;

function release(which: number): void {
  if (which !== hold || held === null) return;
  const waiting = held;
  held = null;
  for (const run of waiting) post(run);
}

/** Hidden tabs' output waits until the shown tab has drawn. */
export function holdHiddenOutput(): void {
  const which = ++hold;
  held ??= [];
  const timer = setTimeout(() => release(which), SWITCH_HOLD_MS);
  if (typeof requestAnimationFrame === "function") {
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        release(which);
      }),
    );
  }
}

/** Runs `run` in a task of its own once hidden tabs may parse. */
export function nextHiddenTask(run: () => void): void {
  if (held) held.push(run);
  else post(run);
}

useTabStore.subscribe((state, prev) => {
  if (state.activeTabId !== prev.activeTabId && prev.activeTabId !== null) holdHiddenOutput();
});
