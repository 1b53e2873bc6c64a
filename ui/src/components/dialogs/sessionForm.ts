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

/** The first problem of the form, in the order the user is told about them, or null. */
export function validateSessionForm(form: SessionForm): string | null {
  if (form.name.trim() === "") return "Name is required.";
  const host = form.host.trim();
  if (host === "") return "Host is required.";
  if (HOST_FORBIDDEN.test(host)) return "Host contains invalid characters.";
  const port = form.port;
  if (typeof port !== "number" || !Number.isInteger(port) || port < 1 || port > 65535) {
    return "Port must be an integer between 1 and 65535.";
  }
  if (form.username !== "" && form.username.trim() === "") return "Username must not be only whitespace.";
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
