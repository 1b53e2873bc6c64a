// Every way of closing a dialog (Escape, a press outside, a shortcut that closes or swaps it)
// goes through the dialog's own ask-first path: a dialog holding typed input asks "Discard
// changes?" before anything is thrown away.

type Ask = (then?: () => void) => void;

const asks = new Map<Element, Ask>();

/** Registers how the dialog whose box is `box` closes; the function returned takes it back. */
export function registerCloseAsk(box: Element, ask: Ask): () => void {
  asks.set(box, ask);
  return () => {
    if (asks.get(box) === ask) asks.delete(box);
  };
}

/**
 * Closes the dialog whose box is `box` the way Escape would, asking first when it holds typed
 * input; `then` runs once it has closed (never, when the user keeps it). False when `box` is no
 * such dialog.
 */
export function askToClose(box: Element, then?: () => void): boolean {
  const ask = asks.get(box);
  if (!ask) return false;
  ask(then);
  return true;
}
