// Mounted by the application shell; this view is built in its own change.

export function ShortcutsDialog(_props: { onClose: () => void }): null {
  return null;
}
