/** The hint is kept and shown in plain text: it must not give the password away. */
export const HINT_HOLDS_PASSWORD = "The hint must not contain the password.";

export function hintRevealsPassword(hint: string, password: string): boolean {
  return password !== "" && hint.trim().toLowerCase().includes(password.toLowerCase());
}
