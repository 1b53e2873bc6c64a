import { is_store_unlocked, try_auto_unlock } from "./commands";
import { setLockCheck } from "./vaultLock";

export const LOCK_POLL_INTERVAL_MS = 8000;
const MAX_FAILED_POLLS = 3;

export interface LockPollDeps {
  isUnlocked?: () => Promise<boolean>;
  tryAutoUnlock?: () => Promise<boolean>;
  /** Called when the vault is found locked; the poll stops itself first. */
  onLocked: () => void;
}

export interface LockPoll {
  /** One poll; it does not wait for an earlier one. */
  tick: () => void;
  stop: () => void;
}

export function createLockPoll(deps: LockPollDeps): LockPoll {
  const isUnlocked = deps.isUnlocked ?? is_store_unlocked;
  const tryAutoUnlock = deps.tryAutoUnlock ?? try_auto_unlock;
  let failures = 0;
  let stopped = false;

  const lock = () => {
    if (stopped) return;
    stopped = true;
    deps.onLocked();
  };
  const failed = () => {
    if (stopped) return;
    failures += 1;
    if (failures >= MAX_FAILED_POLLS) lock();
  };

  const tick = () => {
    if (stopped) return;
    isUnlocked().then((unlocked) => {
      if (stopped) return;
      failures = 0;
      if (unlocked) return;
      tryAutoUnlock().then((ok) => {
        if (!ok) lock();
      }, failed);
    }, failed);
  };

  return {
    tick,
    stop: () => {
      stopped = true;
    },
  };
}

/**
 * Polls every eight seconds until stopped; the first poll comes eight seconds after the start,
 * or sooner when a command meets the locked vault.
 */
export function startLockPoll(onLocked: () => void, interval = LOCK_POLL_INTERVAL_MS): () => void {
  const poll = createLockPoll({ onLocked });
  const timer = window.setInterval(poll.tick, interval);
  // A command refused by a vault that locked itself asks at once.
  setLockCheck(poll.tick);
  return () => {
    setLockCheck(null);
    poll.stop();
    window.clearInterval(timer);
  };
}
