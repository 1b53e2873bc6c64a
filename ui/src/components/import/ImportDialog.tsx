// Mounted by the session sidebar; this view is built in its own change.
export interface ImportDialogProps {
  onClose: () => void;
  onImportComplete: () => void;
}
export function ImportDialog(_props: ImportDialogProps): null {
  return null;
}
