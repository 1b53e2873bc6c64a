import type { AuthMethod } from "../../lib/types";

export type ConnectFailureAction = "prompt" | "error";

/**
 * A missing or refused password is worth asking for; anything else is shown as it came.
 * A key session never gets the prompt: a typed password cannot help a refused key.
 */
export function connectFailureAction(text: string, auth: AuthMethod | undefined): ConnectFailureAction {
  if (auth?.type === "PrivateKey") return "error";
  if (text.includes("No password stored") || text.includes("Password authentication rejected")) return "prompt";
  return "error";
}

/** The server turned down the password tried (typed, or stored for the session). */
export const passwordRefused = (text: string): boolean => text.includes("Password authentication rejected");
