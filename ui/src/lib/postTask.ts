// A poster of tasks: each run given to it goes in a task of its own, in the order given, after
// the window has had its turn to draw and take events. A message channel posts sooner than a
// timer, which browsers hold back to a few milliseconds once timers nest.

/** Makes a poster with a queue of its own. */
export function makeTaskPoster(): (run: () => void) => void {
  if (typeof MessageChannel === "undefined") return (run) => void setTimeout(run, 0);
  const channel = new MessageChannel();
  const runs: Array<() => void> = [];
  channel.port1.onmessage = () => runs.shift()?.();
  return (run) => {
    runs.push(run);
    channel.port2.postMessage(null);
  };
}
