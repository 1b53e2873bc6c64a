/** The text of a rejection: the back end rejects with plain strings, code bugs with Errors. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** A back-end rejection's own text, or `fallback` for anything else. */
export function failureText(e: unknown, fallback: string): string {
  return typeof e === "string" ? e : fallback;
}

/** The start of the error of a checked SFTP write refused because the file changed on the server. */
export const SFTP_CONFLICT = "SFTP_CONFLICT: ";

/** The start of the error of a crontab save refused because the crontab changed on the server. */
export const CRONTAB_CONFLICT = "CRONTAB_CONFLICT: ";

/** The start of the error of a checked crontab save on a server that cannot compare crontabs. */
export const CRONTAB_UNCHECKED = "CRONTAB_UNCHECKED: ";
