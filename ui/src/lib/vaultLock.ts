// The unlock screen that the idle lock puts over the layout. The layout stays mounted beneath
// it (terminals, connections, editors, typed input), so the views that poll the host wait
// while it covers them instead of asking a vault that refuses them.
import { errorText } from "./errors";

/** The back end's refusal of terminal, SFTP and tool commands while the vault is locked. */
export const VAULT_LOCKED = "vault is locked";

let covered = false;
const listeners = new Set<() => void>();
let checkNow: (() => void) | null = null;

/** Whether the unlock screen covers the layout now. */
export const vaultCovered = (): boolean => covered;

export function setVaultCovered(on: boolean): void {
  if (covered === on) return;
  covered = on;
  for (const listener of [...listeners]) listener();
}

/** Calls `listener` whenever the cover comes or goes; the function returned stops it. */
export function onVaultCover(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The lock check to run at once (the lock poll's), or null to forget it. */
export function setLockCheck(check: (() => void) | null): void {
  checkNow = check;
}

/**
 * Whether `e` is the refusal of a vault that locked itself before the page knew. The lock is
 * then checked at once, so the unlock screen comes now rather than at the next poll, and the
 * caller treats the refusal as a pause, not as a lost connection or a failure to show.
 */
export function isLockRefusal(e: unknown): boolean {
  if (errorText(e) !== VAULT_LOCKED) return false;
  checkNow?.();
  return true;
}
