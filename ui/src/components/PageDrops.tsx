// No drop does anything on the page but upload onto the Files list (or hand a file to a dialog's
// own drop zone): files dragged in from outside are kept from every other place, so that a field
// or the editor never takes a dropped file's name as typed text. The window then hands the
// dropped paths to the page with the point they were let go at: the Files list there uploads
// them; anywhere else the page says they were not uploaded, and where to drop.
import { useEffect, useState } from "react";
import { onFileDrop } from "../platform";
import { pageDropRefusal, takesFileDrops, windowDropPlace } from "./files/dropGuard";
import { MessageBar } from "./files/MessageBar";
import "./pageDrops.css";

// How long the refusal stays, as the file browser's messages do.
const NOTE_MS = 4000;

/** Keeps drags from outside the page from every place but those that take files. */
export function guardPageDrops(win: Window): () => void {
  // A drag the page started itself (a session row, a saved command) is the page's own business.
  let ownDrag = false;
  const started = () => {
    ownDrag = true;
  };
  const ended = () => {
    ownDrag = false;
  };
  const guard = (e: DragEvent) => {
    if (ownDrag || takesFileDrops(e.target)) return;
    // Taken here, before any field or the editor sees it: the drop goes ahead (so the window
    // still hands the paths over) with nothing done on the page.
    e.preventDefault();
    e.stopPropagation();
    if (e.type === "drop") ended();
  };
  const events = ["dragenter", "dragover", "drop"] as const;
  win.addEventListener("dragstart", started, true);
  win.addEventListener("dragend", ended, true);
  for (const name of events) win.addEventListener(name, guard, true);
  return () => {
    win.removeEventListener("dragstart", started, true);
    win.removeEventListener("dragend", ended, true);
    for (const name of events) win.removeEventListener(name, guard, true);
  };
}

/** The guard, and what the page says of files dropped while a dialog is open. */
export function PageDrops() {
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => guardPageDrops(window), []);
  useEffect(() => {
    let off: (() => void) | null = null;
    let stopped = false;
    onFileDrop((paths, _folders, at) => {
      const text = pageDropRefusal(paths, windowDropPlace(at));
      if (text !== null) setNote(text);
    }).then(
      (unlisten) => (stopped ? unlisten() : (off = unlisten)),
      (e) => console.error("Listening failed:", e),
    );
    return () => {
      stopped = true;
      off?.();
    };
  }, []);
  useEffect(() => {
    if (note === null) return;
    const timer = setTimeout(() => setNote(null), NOTE_MS);
    return () => clearTimeout(timer);
  }, [note]);
  return note === null ? null : (
    <MessageBar
      control="drop-note-dismiss"
      className="drop-note page-drop-note"
      role="alert"
      text={note}
      onDismiss={() => setNote(null)}
    />
  );
}
