// Files dropped on the window go to the active tab's browser, unless a modal dialog is open:
// a file meant for that dialog (the import wizard's) must not also be uploaded.

/** Whether a displayed modal dialog is open; dialogs of hidden tabs do not count. */
export function modalDialogOpen(doc: Document = document): boolean {
  return [...doc.querySelectorAll('[aria-modal="true"]')].some((el) => !el.closest("[hidden]"));
}

export interface WindowDropState {
  usable: boolean;
  activeTab: boolean;
  uploading: boolean;
}

export function acceptsWindowDrop(state: WindowDropState, doc: Document = document): boolean {
  return state.usable && state.activeTab && !state.uploading && !modalDialogOpen(doc);
}
