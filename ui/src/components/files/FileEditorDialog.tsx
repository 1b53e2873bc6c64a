import { Suspense, lazy, useEffect, useRef, useState } from "react";
import type { ReactNode } from "react";
import { sftp_read_file, sftp_write_file } from "./sftpCommands";
import { SFTP_CONFLICT, errorText } from "../../lib/errors";
import type { SftpEntry } from "../../lib/types";
import { useSettingsStore } from "../../stores/settingsStore";
import { DialogFrame } from "../dialogs/DialogFrame";
import { InlineQuestion } from "../dialogs/InlineQuestion";
import { FileIcon } from "../Icons";
import { isDisplayed } from "../../lib/displayed";
import { topModal } from "../../lib/regions";
import { useUnsavedChanges } from "../../hooks/useUnsavedChanges";
import { fileNameOf, languageFor } from "./editorRules";
import { MessageBar } from "./MessageBar";

let editorModule: Promise<typeof import("./MonacoEditor")> | null = null;

/** Fetches and parses the editor (megabytes of script) ahead of the first file opened. */
export function preloadEditor(): Promise<typeof import("./MonacoEditor")> {
  if (!editorModule) {
    editorModule = import("./MonacoEditor");
    // A failed load may be retried by the next opening.
    editorModule.catch(() => (editorModule = null));
  }
  return editorModule;
}

const MonacoEditor = lazy(preloadEditor);

export interface FileEditorDialogProps {
  tabId: string;
  filePath: string;
  /** The browser is usable: its SFTP session is ready and the tab connected. */
  connected?: boolean;
  onClose: () => void;
  /** The file's entry as the server lists it after a save (its new size and time). */
  onSaved?: (entry: SftpEntry) => void;
}

/** Ctrl/Cmd+S, and nothing else: Ctrl+Shift+S gives the key "S". */
export const isSaveKey = (e: Pick<KeyboardEvent, "ctrlKey" | "metaKey" | "key">): boolean =>
  (e.ctrlKey || e.metaKey) && e.key === "s";

export function FileEditorDialog({ tabId, filePath, connected = true, onClose, onSaved }: FileEditorDialogProps) {
  const uiTheme = useSettingsStore((s) => s.settings.ui_theme);
  const [content, setContent] = useState("");
  const [dirty, setDirty] = useState(false);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [prompt, setPrompt] = useState(false);
  // The file changed on the server since it was read; closeAfter: the save came from the close prompt.
  const [conflict, setConflict] = useState<{ closeAfter: boolean } | null>(null);
  const [retry, setRetry] = useState(0);

  // Read after awaits, so kept outside React state.
  const ref = useRef({
    loadSeq: 0,
    loadedMark: null as string | null,
    content: "",
    saved: "",
    saving: false,
    connected,
    // The version of the file read or last saved, as the back end names it.
    stamp: null as string | null,
  });
  ref.current.connected = connected;
  const overlayRef = useRef<HTMLDivElement>(null);
  const mark = `${tabId}:${filePath}`;

  useEffect(() => {
    const r = ref.current;
    const seq = ++r.loadSeq;
    r.saving = false;
    setSaving(false);
    if (!connected) {
      setLoading(false);
      return;
    }
    if (r.loadedMark === mark) return;
    setLoading(true);
    setLoadError(null);
    void (async () => {
      let read: { text: string; stamp: string };
      try {
        read = await sftp_read_file(tabId, filePath);
      } catch (e) {
        if (seq !== r.loadSeq) return;
        console.error("Reading the file failed:", e);
        setLoadError(errorText(e));
        setLoading(false);
        return;
      }
      if (seq !== r.loadSeq) return;
      r.loadedMark = mark;
      r.stamp = read.stamp;
      r.content = read.text;
      r.saved = read.text;
      setContent(read.text);
      setDirty(false);
      setLoading(false);
    })();
    return () => {
      r.loadSeq++;
    };
  }, [tabId, filePath, connected, retry, mark]);

  useUnsavedChanges(tabId, filePath, dirty);

  const onEdit = (value: string | undefined) => {
    const text = value ?? "";
    ref.current.content = text;
    setContent(text);
    setDirty(text !== ref.current.saved);
  };

  /**
   * True only when the text now in the editor is what the server holds. Unless `force`, a file
   * that changed on the server since it was read is not written (the back end checks, in the
   * write): the user is asked first.
   */
  async function save({ force = false, closeAfter = false } = {}): Promise<boolean> {
    const r = ref.current;
    if (!r.connected || r.saving || r.loadedMark !== mark) return false;
    const seq = r.loadSeq;
    const text = r.content;
    r.saving = true;
    setSaving(true);
    setSaveError(null);
    setConflict(null);
    try {
      const written = await sftp_write_file(tabId, filePath, text, force ? null : r.stamp);
      if (seq !== r.loadSeq || !r.connected) return false;
      r.saved = text;
      r.stamp = written.stamp;
      setDirty(r.content !== text);
      // The new size and time for the browser's row.
      if (written.entry) onSaved?.(written.entry);
      return r.content === text;
    } catch (e) {
      if (seq === r.loadSeq && errorText(e).startsWith(SFTP_CONFLICT)) {
        setConflict({ closeAfter });
        return false;
      }
      console.error("Saving the file failed:", e);
      if (seq === r.loadSeq) setSaveError(`Failed to save: ${errorText(e)}`);
      return false;
    } finally {
      if (seq === r.loadSeq) {
        r.saving = false;
        setSaving(false);
      }
    }
  }

  const latestSave = useRef(save);
  latestSave.current = save;

  // What Escape does in the view now shown. The editor's own widgets (find, suggestions) take
  // it first and stop it; the editor marks every Escape handled, so that mark says nothing.
  const escape = useRef(() => {});

  // Hidden tabs keep their editors mounted: only the one on screen takes the save key, so
  // nano's Ctrl+S in a terminal never writes a hidden editor's file.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const overlay = overlayRef.current;
      // A question over the editor (its own prompts are inside it) has the keys alone.
      if (!isDisplayed(overlay) || !overlay?.contains(topModal() ?? null)) return;
      if (isSaveKey(e)) {
        e.preventDefault();
        void latestSave.current();
      } else if (e.key === "Escape") {
        e.preventDefault();
        escape.current();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const requestClose = () => {
    if (dirty) setPrompt(true);
    else onClose();
  };

  const frame = (className: string, onBackdrop: () => void, body: ReactNode, label: string) => (
    <DialogFrame overlayRef={overlayRef} className={`file-editor ${className}`} label={label} onBackdrop={onBackdrop}>
      {body}
    </DialogFrame>
  );

  const fileName = fileNameOf(filePath);
  // Escape never throws edits away: with changes it asks, and a second Escape keeps editing.
  escape.current = loading
    ? () => {}
    : loadError !== null
      ? onClose
      : conflict
        ? () => setConflict(null)
        : prompt
          ? () => setPrompt(false)
          : requestClose;

  if (loading) {
    return frame(
      "file-editor--loading",
      () => {},
      <div className="file-editor-loading">Loading file...</div>,
      fileName,
    );
  }

  if (loadError !== null) {
    return frame(
      "file-editor--error",
      onClose,
      <>
        <div className="dialog-header">
          <h2 className="dialog-title">Error</h2>
          <button type="button" className="btn-icon" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <p className="file-editor-error">{loadError}</p>
        <div className="dialog-footer">
          <button type="button" className="btn" disabled={!connected} onClick={() => setRetry((n) => n + 1)}>
            Retry
          </button>
        </div>
      </>,
      fileName,
    );
  }

  const language = languageFor(filePath);
  const isMac = typeof navigator !== "undefined" && navigator.platform.includes("Mac");

  return frame(
    "file-editor--open",
    requestClose,
    <>
      <div className="file-editor-header">
        <span className="file-editor-icon">
          <FileIcon size={16} />
        </span>
        <span className="file-editor-name">
          {dirty && <span className="file-editor-dirty">*</span>}
          {fileName}
        </span>
        <span className="file-editor-lang">{language.toUpperCase()}</span>
        <span className="file-editor-hint">{isMac ? "⌘S" : "Ctrl+S"} to save</span>
        <button
          type="button"
          className="btn btn-primary"
          disabled={!connected || !dirty || saving}
          onClick={() => void save()}
        >
          {saving ? "Saving..." : "Save"}
        </button>
        <button type="button" className="btn-icon" aria-label="Close" onClick={requestClose}>
          ×
        </button>
      </div>
      <div className="file-editor-path">{filePath}</div>
      <div className="file-editor-body">
        <Suspense fallback={<div className="file-editor-loading">Loading editor...</div>}>
          <MonacoEditor
            value={content}
            language={language}
            theme={uiTheme === "aero" ? "light" : "vs-dark"}
            onChange={onEdit}
          />
        </Suspense>
      </div>
      {/* Over the foot of the editor, so nothing above it (the × above all) moves when one shows. */}
      <div className="file-editor-bars">
        {!connected && (
          <div className="file-editor-status">
            SFTP disconnected. Your edits are preserved; saving is available after reconnection.
          </div>
        )}
        {saveError !== null && (
          <MessageBar
            control="editor-save-error-dismiss"
            className="file-editor-save-error"
            role="alert"
            text={saveError}
            onDismiss={() => setSaveError(null)}
          />
        )}
        {prompt && (
          <InlineQuestion className="file-editor-prompt" role="alert" onCancel={() => setPrompt(false)}>
            <span>This file has unsaved changes.</span>
            {/* "Don't Save" throws the edits away: the keyboard starts on the way out. */}
            <button type="button" className="btn" data-cancel data-autofocus onClick={() => setPrompt(false)}>
              Cancel
            </button>
            <button
              type="button"
              className="btn"
              onClick={() => {
                setPrompt(false);
                onClose();
              }}
            >
              Don't Save
            </button>
            <button
              type="button"
              className="btn btn-primary"
              disabled={!connected || saving}
              onClick={() => {
                setPrompt(false);
                void save({ closeAfter: true }).then((saved) => saved && onClose());
              }}
            >
              Save
            </button>
          </InlineQuestion>
        )}
        {conflict && (
          <InlineQuestion className="file-editor-prompt" role="alert" onCancel={() => setConflict(null)}>
            <span>{fileName} changed on the server since you opened it</span>
            <button type="button" className="btn" data-cancel onClick={() => setConflict(null)}>
              Cancel
            </button>
            <button
              type="button"
              className="btn btn-danger"
              disabled={!connected || saving}
              onClick={() => {
                const { closeAfter } = conflict;
                setConflict(null);
                void save({ force: true }).then((saved) => saved && closeAfter && onClose());
              }}
            >
              Overwrite
            </button>
          </InlineQuestion>
        )}
      </div>
    </>,
    fileName,
  );
}
