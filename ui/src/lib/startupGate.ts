import { check_master_password_exists, try_auto_unlock } from "./commands";

export type GatePhase = "checking" | "setup" | "unlock" | "ready";
export type GateAnswer = Exclude<GatePhase, "checking">;

/**
 * The start-up questions: a vault that exists is never offered for set-up. `exists` skips the
 * first when its answer is known already. Never rejects.
 */
export async function askStartupGate(exists?: boolean): Promise<GateAnswer> {
  if (exists === undefined) {
    try {
      exists = (await check_master_password_exists()) === true;
    } catch {
      exists = false;
    }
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

/** Whether a master password exists, as the window program wrote it on the page it served; null when it did not. */
function servedMasterPassword(): boolean | null {
  if (typeof document === "undefined") return null;
  const said = document.documentElement.dataset.masterPassword;
  return said === "true" ? true : said === "false" ? false : null;
}

/**
 * Asks the start-up questions once, as the page's script starts, so the answer is usually in
 * before the first render and the first screen is the right one instead of the checking ring.
 * What the page was served with is not asked again; without a vault the answer is there at once.
 */
export function startEarlyGate(): Promise<GateAnswer> {
  if (!early) {
    const served = servedMasterPassword();
    const gate: EarlyGate =
      served === false
        ? { promise: Promise.resolve("setup"), answer: "setup" }
        : { promise: askStartupGate(served ?? undefined), answer: null };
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
