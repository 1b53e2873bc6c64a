/** Code (or anything else) fetched the first time it is asked for, then kept. */
export interface OnDemand<T> {
  /** Starts the fetch once; after a failure the next call tries again. */
  load(): Promise<T>;
  /** What the fetch gave, once it has come; null before. */
  readonly value: T | null;
}

/** `value`, when given, is there from the start and nothing is fetched. */
export function onDemand<T>(fetch: () => Promise<T>, value: T | null = null): OnDemand<T> {
  let loading: Promise<T> | null = value === null ? null : Promise.resolve(value);
  const it = {
    value,
    load() {
      if (!loading) {
        const started = fetch().then((v) => (it.value = v));
        started.catch(() => (loading = null));
        loading = started;
      }
      return loading;
    },
  };
  return it;
}
