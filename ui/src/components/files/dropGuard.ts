// Files dropped on the window go to the active tab's browser, unless a modal dialog is open: a
// file meant for that dialog (the import wizard's) must not also be uploaded, and one dropped on
// any other dialog is refused by the page (see PageDrops), which says why. A drop the browser
// would have taken but cannot is not dropped without a word either.
import { isDisplayed } from "../../lib/displayed";
import { topModal } from "../../lib/regions";
import { localBaseName } from "./browserModel";

/** The attribute of a place on the page that takes dropped files itself. */
export const TAKES_FILE_DROPS = "data-takes-file-drops";

/** The first displayed modal dialog in page order; dialogs of hidden tabs do not count. */
function openModalDialog(doc: Document): Element | null {
  return [...doc.querySelectorAll('[aria-modal="true"]')].find(isDisplayed) ?? null;
}

export interface WindowDropState {
  usable: boolean;
  activeTab: boolean;
  uploading: boolean;
}

/** What the browser does with a window drop: upload it, leave it to another, or refuse it. */
export type WindowDropFate = "upload" | "not-mine" | "upload-running";

export function windowDropFate(state: WindowDropState): WindowDropFate {
  // A dialog takes the files itself (the import wizard's drop zone) or the page refuses them.
  if (!state.usable || !state.activeTab || topModal() !== undefined) return "not-mine";
  return state.uploading ? "upload-running" : "upload";
}

const REFUSALS = {
  "upload-running": "An upload is running: drop the files again once it has finished.",
  "dialog-open": "A dialog is open: close it, then drop the files again.",
};

/** Why dropped files were not uploaded, and which. */
export const refusedDropText = (why: keyof typeof REFUSALS, names: string[]): string =>
  `${REFUSALS[why]} Not uploaded: ${names.join(", ")}`;

/** What the page says of files dropped on the window while a dialog without a drop zone is open. */
export function dialogDropRefusal(paths: string[], doc: Document = document): string | null {
  const dialog = openModalDialog(doc);
  if (!dialog || dialog.querySelector(`[${TAKES_FILE_DROPS}]`)) return null;
  const names = paths.filter((p) => p !== "").map(localBaseName);
  return names.length > 0 ? refusedDropText("dialog-open", names) : null;
}

/** Whether a drag that came from outside the page may reach `target`: only a place that takes files. */
export const takesFileDrops = (target: EventTarget | null): boolean =>
  target instanceof Element && target.closest(`[${TAKES_FILE_DROPS}]`) !== null;
