// Files dropped on the window go to the active tab's browser, unless a modal dialog is open: a
// file meant for that dialog (the import wizard's) must not also be uploaded. A drop the browser
// would have taken but cannot is not dropped without a word: the user is told why.

/** The displayed modal dialog, if any; dialogs of hidden tabs do not count. */
function openModalDialog(doc: Document): Element | null {
  return [...doc.querySelectorAll('[aria-modal="true"]')].find((el) => !el.closest("[hidden]")) ?? null;
}

export interface WindowDropState {
  usable: boolean;
  activeTab: boolean;
  uploading: boolean;
}

/** What the browser does with a window drop: upload it, leave it to another, or refuse it. */
export type WindowDropFate = "upload" | "not-mine" | "upload-running" | "dialog-open";

export function windowDropFate(state: WindowDropState, doc: Document = document): WindowDropFate {
  if (!state.usable || !state.activeTab) return "not-mine";
  const dialog = openModalDialog(doc);
  // A dialog with a drop zone of its own (the import wizard's) takes the files itself.
  if (dialog) return dialog.querySelector("[data-takes-file-drops]") ? "not-mine" : "dialog-open";
  return state.uploading ? "upload-running" : "upload";
}

const REFUSALS = {
  "upload-running": "An upload is running: drop the files again once it has finished.",
  "dialog-open": "A dialog is open: close it, then drop the files again.",
};

/** Why dropped files were not uploaded, and which. */
export const refusedDropText = (why: keyof typeof REFUSALS, names: string[]): string =>
  `${REFUSALS[why]} Not uploaded: ${names.join(", ")}`;
