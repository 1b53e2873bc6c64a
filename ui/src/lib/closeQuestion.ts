// What the work now open would lose if the window closed: each holder adds a line while its work
// is at stake and takes it back after. The window is kept informed at every change, so it asks
// on close without waiting for the page.
import { setCloseQuestion } from "../platform";

const stakes = new Map<number, string>();
let nextId = 1;
let told = "[]";
let due = false;

function tell(): void {
  if (due) return;
  due = true;
  // Changes made together (a save that ends as another edit starts) go as one message.
  queueMicrotask(() => {
    due = false;
    const items = [...stakes.values()];
    const text = JSON.stringify(items);
    if (text === told) return;
    told = text;
    try {
      setCloseQuestion(items).catch((e) => console.error("Telling the window what is at stake failed:", e));
    } catch (e) {
      console.error("Telling the window what is at stake failed:", e);
    }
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
