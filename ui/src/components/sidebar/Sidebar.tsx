// Mounted by the application shell; this view is built in its own change.

export function Sidebar(_props: Record<string, never>): null {
  return null;
}
