// A key that a dialog, menu or question takes must end before the keyboard goes back to where it
// was (the terminal above all): given the keyboard while the key is still down, the terminal
// would take its keypress, its repeats or its release, and send them to the shell.

const MODIFIERS = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock", "OS", "Super", "Hyper"]);
// A press whose release never came (the window lost the keys some other way) stops counting
// after this long without a repeat; held keys repeat far more often than that.
const STALE_MS = 1500;

const down = new Map<string, number>();
let waiting: Array<() => void> = [];

const idOf = (e: KeyboardEvent) => e.code || e.key;

function flush(): void {
  if (down.size > 0) return;
  const run = waiting;
  waiting = [];
  for (const fn of run) fn();
}

function dropStale(now: number): void {
  for (const [id, at] of down) if (now - at > STALE_MS) down.delete(id);
}

let staleTimer: ReturnType<typeof setTimeout> | null = null;
function watchStale(): void {
  if (staleTimer !== null || down.size === 0) return;
  staleTimer = setTimeout(() => {
    staleTimer = null;
    dropStale(Date.now());
    flush();
    watchStale();
  }, STALE_MS);
}

if (typeof window !== "undefined") {
  // Capture on the window: seen before any handler can stop the key.
  window.addEventListener(
    "keydown",
    (e) => {
      if (MODIFIERS.has(e.key)) return;
      down.set(idOf(e), Date.now());
      watchStale();
    },
    true,
  );
  window.addEventListener(
    "keyup",
    (e) => {
      if (!down.delete(idOf(e))) return;
      flush();
    },
    true,
  );
  // Keys released while the window had no keyboard never report it.
  window.addEventListener("blur", () => {
    down.clear();
    flush();
  });
}

/** Takes a key for a dialog, menu or question: nothing else on the page acts on it. */
export function consumeKey(e: KeyboardEvent | { preventDefault(): void; stopPropagation(): void }): void {
  e.preventDefault();
  e.stopPropagation();
}

/** Whether a key (other than a modifier) is down. */
export const keyIsDown = (): boolean => {
  dropStale(Date.now());
  return down.size > 0;
};

/**
 * Runs `fn` once no key is down: at once when none is, else when the last one is released. The
 * keyboard handed back by `fn` then gets only the keys pressed after it.
 */
export function afterKeysEnd(fn: () => void): void {
  if (!keyIsDown()) {
    fn();
    return;
  }
  waiting.push(fn);
}
