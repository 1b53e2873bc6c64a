// Mounted by the application shell; this view is built in its own change.
import type { HostKeyPrompt } from "../../lib/types";

export interface HostKeyDialogProps {
  event: HostKeyPrompt;
  onDone: () => void;
}
export function HostKeyDialog(_props: HostKeyDialogProps): null {
  return null;
}
