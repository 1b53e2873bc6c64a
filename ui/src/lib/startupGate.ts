import { check_master_password_exists, try_auto_unlock } from "./commands";

export type GatePhase = "checking" | "setup" | "unlock" | "ready";
export type GateAnswer = Exclude<GatePhase, "checking">;

/** The start-up questions: a vault that exists is never offered for set-up. Never rejects. */
export async function askStartupGate(): Promise<GateAnswer> {
  let exists: boolean;
  try {
    exists = (await check_master_password_exists()) === true;
  } catch {
    exists = false;
  }
  if (!exists) return "setup";
  let unlocked = false;
  try {
    unlocked = (await try_auto_unlock()) === true;
  } catch {
    unlocked = false;
  }
  return unlocked ? "ready" : "unlock";
}

interface EarlyGate {
  promise: Promise<GateAnswer>;
  answer: GateAnswer | null;
}

let early: EarlyGate | null = null;

/**
 * Asks the start-up questions once, as the page's script starts, so the answer is usually in
 * before the first render and the first screen is the right one instead of the checking ring.
 */
export function startEarlyGate(): Promise<GateAnswer> {
  if (!early) {
    const gate: EarlyGate = { promise: askStartupGate(), answer: null };
    gate.promise.then((answer) => {
      gate.answer = answer;
    });
    early = gate;
  }
  return early.promise;
}

/** The early answer when it has already come, else null. */
export function earlyGateAnswer(): GateAnswer | null {
  return early?.answer ?? null;
}

/** Hands the early question to its one user; later calls (and pages that never asked) get null. */
export function takeEarlyGate(): Promise<GateAnswer> | null {
  const gate = early;
  early = null;
  return gate ? gate.promise : null;
}
