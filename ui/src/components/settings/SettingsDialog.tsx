// Mounted by the application shell; this view is built in its own change.

export function SettingsDialog(_props: Record<string, never>): null {
  return null;
}
