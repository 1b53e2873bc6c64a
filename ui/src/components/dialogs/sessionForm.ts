import type { Session } from "../../lib/types";

export interface SessionForm {
  name: string;
  host: string;
  port: number;
  username: string;
  auth: "password" | "key";
  password: string;
  passwordTouched: boolean;
  keyPath: string;
  folderId: string | null;
}

// Characters that would let a host name turn into more than one argument or command.
const HOST_FORBIDDEN = /[\s;|&`]/;

export type SessionField = "name" | "host" | "port" | "username";

export interface FormProblem {
  field: SessionField;
  text: string;
}

const CHECKS: ReadonlyArray<readonly [SessionField, (form: SessionForm) => string | null]> = [
  ["name", (f) => (f.name.trim() === "" ? "Name is required." : null)],
  [
    "host",
    (f) => {
      const host = f.host.trim();
      if (host === "") return "Host is required.";
      return HOST_FORBIDDEN.test(host) ? "Host contains invalid characters." : null;
    },
  ],
  [
    "port",
    ({ port }) =>
      typeof port !== "number" || !Number.isInteger(port) || port < 1 || port > 65535
        ? "Port must be an integer between 1 and 65535."
        : null,
  ],
  ["username", (f) => (f.username !== "" && f.username.trim() === "" ? "Username must not be only whitespace." : null)],
];

/** The problem of one field as it stands now, or null. */
export function fieldProblem(form: SessionForm, field: SessionField): string | null {
  const check = CHECKS.find(([f]) => f === field);
  return check ? check[1](form) : null;
}

/** The first problem of the form, in the order the user is told about them, or null. */
export function validateSessionForm(form: SessionForm): FormProblem | null {
  for (const [field, check] of CHECKS) {
    const text = check(form);
    if (text !== null) return { field, text };
  }
  return null;
}

export function buildSession(form: SessionForm, existing: Session | null, newId: () => string): Session {
  return {
    id: existing?.id ?? newId(),
    name: form.name.trim(),
    host: form.host.trim(),
    port: form.port,
    username: form.username.trim() || "root",
    // The key path goes as typed: it may legitimately carry blanks.
    auth_method: form.auth === "key" ? { type: "PrivateKey", path: form.keyPath } : { type: "Password" },
    folder_id: form.folderId,
    sort_order: existing?.sort_order ?? 0,
  };
}

/** A new password session always stores its field; an edit only once the field was typed in. */
export function passwordToSend(form: SessionForm): string | null {
  return form.auth === "password" && form.passwordTouched ? form.password : null;
}
