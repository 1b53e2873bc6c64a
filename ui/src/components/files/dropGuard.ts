// Files dropped on the window are uploaded only where they were let go on a tab's Files list
// (into the folder row under the pointer, else the folder shown); a drop anywhere else uploads
// nothing and the page says where to drop. While a modal dialog is open the dialog's own drop
// zone takes the files (the import wizard's), and any other dialog has them refused by the page
// (see PageDrops), which says why.
import { topModal } from "../../lib/regions";
import type { PagePoint } from "../../platform";
import { localBaseName } from "./browserModel";

/** The attribute of a place on the page that takes dropped files itself. */
export const TAKES_FILE_DROPS = "data-takes-file-drops";
/** The attribute of a tab's Files panel, naming its tab: a drop there is that tab's. */
export const FILES_OF_TAB = "data-files-tab";
/** The attribute of a folder's row in a Files list: a drop on it goes into that folder. */
export const FOLDER_ROW = "data-folder-row";

/** Where files dropped on the window landed. */
export type WindowDropPlace =
  /** A modal dialog is open: its drop zone takes them, or the page refuses them. */
  | { kind: "dialog" }
  /** On the Files list of tab `tabId`; `folder`: the folder row under the point, if any. */
  | { kind: "files"; tabId: string; folder: string | null }
  /** On a Files panel with no list (not connected). */
  | { kind: "files-closed"; tabId: string }
  | { kind: "elsewhere" };

export function windowDropPlace(at: PagePoint | null, doc: Document = document): WindowDropPlace {
  if (topModal()) return { kind: "dialog" };
  const el = at ? doc.elementFromPoint(at.x, at.y) : null;
  const panel = el?.closest(`[${FILES_OF_TAB}]`);
  const tabId = panel?.getAttribute(FILES_OF_TAB);
  if (!el || !panel || !tabId) return { kind: "elsewhere" };
  if (!el.closest(`[${TAKES_FILE_DROPS}]`)) return { kind: "files-closed", tabId };
  return { kind: "files", tabId, folder: el.closest(`[${FOLDER_ROW}]`)?.getAttribute("data-path") ?? null };
}

/** What a Files list does with a drop on it: upload it, or refuse it. */
export type WindowDropFate = "upload" | "not-connected" | "upload-running";

export function windowDropFate(state: { usable: boolean; uploading: boolean }): WindowDropFate {
  if (!state.usable) return "not-connected";
  return state.uploading ? "upload-running" : "upload";
}

const REFUSALS = {
  "upload-running": "An upload is running: drop the files again once it has finished.",
  "dialog-open": "A dialog is open: close it, then drop the files again.",
  "not-connected": "Files is not connected: connect it, then drop the files again.",
  elsewhere: "Only the Files list takes dropped files: drop them there to upload them.",
};

/** Why dropped files were not uploaded, and which. */
export const refusedDropText = (why: keyof typeof REFUSALS, names: string[]): string =>
  `${REFUSALS[why]} Not uploaded: ${names.join(", ")}`;

const namesOf = (paths: ReadonlyArray<string | null>) => paths.filter((p): p is string => !!p).map(localBaseName);

/** Why the files were not uploaded, for the dropped `paths`: null when there is nothing to say. */
export function droppedText(why: keyof typeof REFUSALS, paths: ReadonlyArray<string | null>): string | null {
  const names = namesOf(paths);
  return names.length > 0 ? refusedDropText(why, names) : null;
}

/**
 * What the page says of files dropped at `place` that no Files list took: on a dialog without a
 * drop zone, on a Files panel that is not connected, or anywhere else. Null where a list or a
 * dialog's zone takes them.
 */
export function pageDropRefusal(paths: string[], place: WindowDropPlace): string | null {
  switch (place.kind) {
    case "files":
      return null;
    case "dialog":
      return topModal()?.querySelector(`[${TAKES_FILE_DROPS}]`) ? null : droppedText("dialog-open", paths);
    case "files-closed":
      return droppedText("not-connected", paths);
    case "elsewhere":
      return droppedText("elsewhere", paths);
  }
}

/** Whether a drag that came from outside the page may reach `target`: only a place that takes files. */
export const takesFileDrops = (target: EventTarget | null): boolean =>
  target instanceof Element && target.closest(`[${TAKES_FILE_DROPS}]`) !== null;
