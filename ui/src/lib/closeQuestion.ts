// What the work now open would lose if the window closed: every holder of unsaved work or of a
// transfer registers a line here while its work is at stake and takes it back after. The window
// is kept told at every change, so it asks on close without waiting for the page.
import { setCloseQuestion } from "../platform";

const stakes = new Map<number, string>();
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
  const items = [...stakes.values()];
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
      if (refusedInARow <= RESENDS || JSON.stringify([...stakes.values()]) !== text) tell();
    });
}

/** Marks `text` as lost if the window closes now; the function returned takes it back. */
export function holdStake(text: string): () => void {
  const id = nextId++;
  stakes.set(id, text);
  tell();
  return () => {
    if (stakes.delete(id)) tell();
  };
}

/** Keeps `text` at stake until `work` settles; `work` is returned as it is. */
export function atStakeWhile<T>(text: string, work: Promise<T>): Promise<T> {
  const release = holdStake(text);
  work.then(release, release);
  return work;
}

/** The lines at stake now, for tests. */
export const currentStakes = (): string[] => [...stakes.values()];
