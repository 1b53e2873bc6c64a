import type { Session } from "../lib/types";

export function session(id: string, extra: Partial<Session> = {}): Session {
  return {
    id,
    name: `Server ${id}`,
    host: `${id}.example.test`,
    port: 22,
    username: "deploy",
    auth_method: { type: "Password" },
    folder_id: null,
    sort_order: 0,
    ...extra,
  };
}

/** A promise with its settle functions, for answers that must arrive in a chosen order. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
