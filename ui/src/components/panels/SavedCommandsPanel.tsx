// Mounted by the application shell; this view is built in its own change.

export function SavedCommandsPanel(_props: { tabId: string }): null {
  return null;
}
