// A long answer is tens of thousands of elements: made all at once they hold the window for
// a good part of a second. Each piece takes a turn instead; a task makes pieces until its time
// is used up, and the next task goes on, so the page draws and takes events in between.
import { useEffect, useReducer, useRef } from "react";
import { flushSync } from "react-dom";

import { makeTaskPoster } from "../../lib/postTask";

// Work per task.
const SLICE_MS = 8;

const queue: Array<() => void> = [];
let sliceStart: number | null = null;
let lastSlice = -Infinity;
let scheduled = false;

const post = makeTaskPoster();

// Time left in this task; the first call of a task opens its slice.
function sliceLeft(): number {
  const now = performance.now();
  if (sliceStart === null) {
    sliceStart = lastSlice = now;
    queueMicrotask(() => (sliceStart = null));
  }
  return SLICE_MS - (now - sliceStart);
}

// A stream of events can hold back every task but the page's frames: the next slice runs in
// whichever comes first, a task or a frame.
function schedule() {
  if (scheduled || queue.length === 0) return;
  scheduled = true;
  let ran = false;
  const run = (inFrame: boolean) => {
    if (ran) return;
    ran = true;
    scheduled = false;
    // A frame that already had its slice (a render of new text made pieces) gets no second one.
    const busyFrame = inFrame && performance.now() - lastSlice < 2 * SLICE_MS;
    // Each turn commits at once, so the time it took is counted in this slice.
    while (!busyFrame && queue.length > 0 && sliceLeft() > 0) flushSync(queue.shift()!);
    schedule();
  };
  post(() => run(false));
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => run(true));
}

/**
 * False until the caller may do its expensive render: at once while this task has time left,
 * else in a later task, in the order asked. Once true it stays true.
 */
export function useRenderTurn(wanted: boolean): boolean {
  const granted = useRef(false);
  const [, changed] = useReducer((n: number) => n + 1, 0);
  if (wanted && !granted.current && queue.length === 0 && sliceLeft() > 0) granted.current = true;
  const waiting = wanted && !granted.current;
  useEffect(() => {
    if (!waiting) return;
    const turn = () => {
      granted.current = true;
      changed();
    };
    queue.push(turn);
    schedule();
    return () => {
      const i = queue.indexOf(turn);
      if (i >= 0) queue.splice(i, 1);
    };
  }, [waiting]);
  return granted.current;
}
