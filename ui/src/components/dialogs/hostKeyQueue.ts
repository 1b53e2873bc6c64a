// Host-key questions wait their turn: the back end holds each connect until its own question is
// answered, so a newer question must never hide one the user has not seen through.
import { create } from "zustand";
import type { HostKeyPrompt } from "../../lib/types";

/** The back end stops waiting for an answer after this long. */
export const HOST_KEY_ANSWER_WINDOW_MS = 60_000;

export interface QueuedHostKey {
  prompt: HostKeyPrompt;
  receivedAt: number;
}

interface HostKeyQueueState {
  queue: QueuedHostKey[];
  push: (prompt: HostKeyPrompt, now?: number) => void;
  /** The shown question was answered: it leaves, with the queued ones it also answered. */
  answered: (prompt: HostKeyPrompt, now?: number) => void;
}

const sameKey = (a: HostKeyPrompt, b: HostKeyPrompt) =>
  a.host === b.host && a.port === b.port && a.fingerprint === b.fingerprint;

const fresh = (now: number) => (entry: QueuedHostKey) => now - entry.receivedAt <= HOST_KEY_ANSWER_WINDOW_MS;

export const useHostKeyQueue = create<HostKeyQueueState>((set) => ({
  queue: [],
  push: (prompt, now = Date.now()) =>
    set((s) => {
      // The shown question stays put even when expired: it is in front of the user.
      const [head, ...rest] = s.queue;
      const kept = head ? [head, ...rest.filter(fresh(now))] : [];
      return { queue: [...kept, { prompt, receivedAt: now }] };
    }),
  answered: (prompt, now = Date.now()) =>
    set((s) => ({
      // One answer reaches every connect that waits on the same host, port and key.
      queue: s.queue.filter((e) => !sameKey(e.prompt, prompt)).filter(fresh(now)),
    })),
}));

export const currentHostKeyPrompt = (s: HostKeyQueueState): QueuedHostKey | null => s.queue[0] ?? null;
