// What the work now open would lose if the window closed: every holder of unsaved work or of a
// transfer registers a line here while its work is at stake and takes it back after. The window
// is kept told at every change, so it asks on close without waiting for the page.
import { setCloseQuestion } from "../platform";

// Each line with the tab whose work it is (none for work of no tab): closing that tab asks over
// the same lines the window's close does.
const stakes = new Map<number, { text: string; tabId?: string }>();
const listeners = new Set<() => void>();
let nextId = 1;
// The list the window last accepted: one it refused, or never answered, is not counted as told.
let accepted = "[]";
let sending = false;
let due = false;
// A list the window refuses goes again, a few times, then with the next change.
const RESENDS = 3;
let refusedInARow = 0;

function tell(): void {
  if (due) return;
  due = true;
  // Changes made together (a save that ends as another edit starts) go as one message.
  queueMicrotask(send);
}

function send(): void {
  due = false;
  // One list in flight at a time, so answers cannot cross; the newest goes once it is answered.
  if (sending) return;
  const items = [...stakes.values()].map((s) => s.text);
  const text = JSON.stringify(items);
  if (text === accepted) return;
  sending = true;
  new Promise<void>((resolve) => resolve(setCloseQuestion(items)))
    .then(
      () => {
        accepted = text;
        refusedInARow = 0;
      },
      (e) => {
        refusedInARow++;
        console.error("Telling the window what is at stake failed:", e);
      },
    )
    .finally(() => {
      sending = false;
      if (refusedInARow <= RESENDS || JSON.stringify(currentStakes()) !== text) tell();
    });
}

function changed(): void {
  tell();
  for (const listener of listeners) listener();
}

/**
 * Marks `text` as lost if the window (or tab `tabId`, when given) closes now; the function
 * returned takes it back.
 */
export function holdStake(text: string, tabId?: string): () => void {
  const id = nextId++;
  stakes.set(id, { text, tabId });
  changed();
  return () => {
    if (stakes.delete(id)) changed();
  };
}

/** Keeps `text` at stake until `work` settles; `work` is returned as it is. */
export function atStakeWhile<T>(text: string, work: Promise<T>, tabId?: string): Promise<T> {
  const release = holdStake(text, tabId);
  work.then(release, release);
  return work;
}

/** What closing tab `tabId` now would lose, in the words the window's close uses. */
export const stakesOfTab = (tabId: string): string[] =>
  [...stakes.values()].filter((s) => s.tabId === tabId).map((s) => s.text);

/** Calls `listener` at every change of what is at stake; the function returned stops it. */
export function onStakesChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The lines at stake now, for tests. */
export const currentStakes = (): string[] => [...stakes.values()].map((s) => s.text);
