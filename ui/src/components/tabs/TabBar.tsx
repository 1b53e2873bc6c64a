// Mounted by the application shell; this view is built in its own change.

export function TabBar(_props: Record<string, never>): null {
  return null;
}
