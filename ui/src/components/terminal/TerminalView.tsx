// Mounted by the application shell; this view is built in its own change.
export interface TerminalViewProps {
  tabId: string;
  sessionId: string;
}
export function TerminalView(_props: TerminalViewProps): null {
  return null;
}
