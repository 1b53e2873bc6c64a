import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { DragEvent, ReactNode } from "react";
import { createPortal } from "react-dom";
import { useFocusNext } from "../../hooks/useFocusNext";
import { isDisplayed } from "../../lib/displayed";
import { hearsKeys } from "../../lib/regions";
import { useTabStore } from "../../stores/tabStore";
import type { SftpEntry } from "../../lib/types";
import { useActOnce } from "../dialogs/actOnce";
import { useInlineQuestion } from "../dialogs/InlineQuestion";
import { FolderIcon } from "../Icons";
import { GRID_ROW_HEIGHT, LIST_ROW_HEIGHT, gridColumns, useViewport, windowRange } from "../../hooks/windowedRows";
import { EntryMenu } from "./EntryMenu";
import type { EntryActions } from "./EntryViews";
import { FileEditorDialog, preloadEditor } from "./FileEditorDialog";
import { FileGrid } from "./FileGrid";
import { FileList } from "./FileList";
import { FilesController, plural } from "./filesController";
import { FilesToolbar } from "./FilesToolbar";
import { MessageBar } from "./MessageBar";
import { Breadcrumbs, NavBar, QuickPaths } from "./PathBar";
import { ReplaceDialog } from "./ReplaceDialog";
import { SearchBar } from "./SearchBar";
import { uploadRunning } from "./transfers";
import "../pageDrops.css";
import "./sftp.css";

function typingTarget(target: EventTarget | null): boolean {
  return (
    target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement
  );
}

/** The path a dropped page file carries, when the web view gives one. */
const droppedFilePath = (file: File): string | null => {
  const path = (file as File & { path?: unknown }).path;
  return typeof path === "string" && path !== "" ? path : null;
};

/** The delete question: it starts on Cancel, and Escape cancels. */
function DeleteQuestion({ ctl, entries }: { ctl: FilesController; entries: SftpEntry[] }) {
  const box = useRef<HTMLDivElement>(null);
  useInlineQuestion(box, () => ctl.names.askDelete(null));
  const once = useActOnce();
  return (
    <div className="sftp-confirm" role="alert" ref={box}>
      <span>
        Delete {entries.length === 1 ? <strong>"{entries[0].name}"</strong> : <strong>{entries.length} items</strong>}?
      </span>
      <button type="button" className="btn btn-danger" onClick={once(() => ctl.names.confirmDelete(entries))}>
        Delete
      </button>
      <button type="button" className="btn" data-cancel onClick={() => ctl.names.askDelete(null)}>
        Cancel
      </button>
    </div>
  );
}

export function SftpPanel({ tabId }: { tabId: string }) {
  const tabConnected = useTabStore((s) => s.tabs.find((t) => t.id === tabId)?.status) === "connected";
  const [ctl] = useState(() => new FilesController(tabId, preloadEditor));
  const s = useSyncExternalStore(ctl.subscribe, ctl.getSnapshot);
  // Bumped by Ctrl/Cmd+F: the search field takes the focus once drawn.
  const [searchFocus, setSearchFocus] = useState(0);
  const [hovered, setHovered] = useState<string | null>(null);

  const rootRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  // Connect SFTP is gone once pressed: the keyboard goes on to the listing it opens.
  const focusNext = useFocusNext();

  const usable = s.conn === "ready" && tabConnected;
  const { shown } = s;
  const selectedSet = useMemo(() => new Set(s.selection), [s.selection]);
  const cutSet = useMemo(() => new Set(s.clipboard?.mode === "cut" ? s.clipboard.paths : []), [s.clipboard]);
  const viewport = useViewport(listRef, s.active);
  const grid = s.viewMode === "grid";
  const columns = grid ? gridColumns(viewport.width - 16) : 1;
  const pitch = grid ? GRID_ROW_HEIGHT : LIST_ROW_HEIGHT;
  // What sits above the first entry inside the scrolled area: the grid's padding or the new-folder row.
  const rowOffset = grid ? 8 : s.createMode ? LIST_ROW_HEIGHT : 0;
  const rowWindow = windowRange(shown.length, columns, pitch, Math.max(0, viewport.top - rowOffset), viewport.height);
  const visible = shown.slice(rowWindow.start, rowWindow.end);

  // The drawn geometry, for revealing an entry that is not drawn yet.
  const layout = useRef({ shown, rowOffset, columns, pitch });
  // An entry to bring into view once it is among the drawn entries (a new listing draws later).
  const revealing = useRef<string | null>(null);
  const revealNow = useRef(() => {});
  revealNow.current = () => {
    const path = revealing.current;
    const list = listRef.current;
    if (path === null || !list) return;
    const drawn = layout.current;
    const index = drawn.shown.findIndex((e) => e.path === path);
    if (index < 0) return;
    revealing.current = null;
    const el = [...list.querySelectorAll("[data-path]")].find((node) => node.getAttribute("data-path") === path);
    if (el) {
      el.scrollIntoView?.({ block: "nearest" });
    } else {
      // Not drawn yet: scroll its row into the window, which draws it.
      list.scrollTop = drawn.rowOffset + Math.floor(index / drawn.columns) * drawn.pitch;
    }
  };
  useLayoutEffect(() => {
    layout.current = { shown, rowOffset, columns, pitch };
    revealNow.current();
  });

  useEffect(() => {
    const unbind = ctl.bindView({
      scrollToTop: () => {
        revealing.current = null;
        if (listRef.current) listRef.current.scrollTop = 0;
      },
      reveal: (path) => {
        revealing.current = path;
        revealNow.current();
      },
    });
    const detach = ctl.attach();
    return () => {
      detach();
      unbind();
    };
  }, [ctl]);

  const entryActions = useMemo<EntryActions>(
    () => ({
      click: (e, entry) => {
        e.stopPropagation();
        ctl.listing.click(entry, { toggle: e.ctrlKey || e.metaKey, range: e.shiftKey });
      },
      open: (entry) => ctl.openEntry(entry),
      menu: (e, entry) => {
        e.preventDefault();
        e.stopPropagation();
        ctl.entryMenu(entry, e.clientX, e.clientY);
      },
      hover: setHovered,
      rename: (entry) => ctl.names.startRename(entry),
      download: (entry) => void ctl.transfers.download(entry),
      remove: (entry) => ctl.names.askDelete([entry]),
    }),
    [ctl],
  );

  // Ctrl/Cmd+F opens this panel's search only while its open view is on screen.
  useEffect(() => {
    if (!s.active) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== "f" || e.altKey) return;
      // A dialog over the window has the keys: the search behind it stays shut.
      if (!isDisplayed(rootRef.current) || !hearsKeys(rootRef.current)) return;
      e.preventDefault();
      ctl.openSearch();
      setSearchFocus((n) => n + 1);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [ctl, s.active]);

  useEffect(() => {
    if (searchFocus > 0) searchRef.current?.focus();
  }, [searchFocus]);

  if (!s.active) {
    return (
      <div className="sftp-panel sftp-panel--closed" data-files-tab={tabId}>
        <div className="sftp-closed-header">Files</div>
        <div className="sftp-closed-body">
          <FolderIcon size={32} />
          <p>Browse remote files</p>
          <button
            type="button"
            data-control="files-connect"
            className="btn btn-primary"
            disabled={!tabConnected}
            onClick={() => {
              void ctl.open();
              focusNext(listRef);
            }}
          >
            Connect SFTP
          </button>
        </div>
      </div>
    );
  }

  let body: ReactNode;
  if (s.loading) body = <div className="sftp-spinner" aria-label="Loading" />;
  else if (shown.length === 0 && !s.createMode)
    body =
      s.searchText.trim() !== "" ? (
        <div className="sftp-empty">
          <p>No files match your search</p>
          <p className="sftp-empty-hint">Try a different search term</p>
        </div>
      ) : (
        <div className="sftp-empty">
          <span className="sftp-empty-icon">📂</span>
          <p>This folder is empty</p>
          <p className="sftp-empty-hint">Drag files here or use the Upload button</p>
        </div>
      );
  else {
    // What both views draw: the entries in the window and how each one looks.
    const drawn = {
      visible,
      rowWindow,
      selected: selectedSet,
      cut: cutSet,
      renamePath: s.renamePath,
      actions: entryActions,
    };
    body = grid ? (
      <FileGrid {...drawn} columns={columns} />
    ) : (
      <FileList
        {...drawn}
        ctl={ctl}
        usable={usable}
        createMode={s.createMode}
        nameText={s.nameText}
        hovered={hovered}
      />
    );
  }

  const { conn, pendingDelete, clipboard, selection } = s;
  return (
    <div className="sftp-panel" data-sftp-state={conn} data-files-tab={tabId} ref={rootRef}>
      <NavBar ctl={ctl} currentPath={s.currentPath} canGoBack={s.history.length > 0} usable={usable} />

      {conn !== "ready" && (
        <div className={`sftp-banner sftp-banner--${conn}`} role="status">
          <span>
            {conn === "opening"
              ? "Opening SFTP…"
              : conn === "error"
                ? `SFTP connection failed: ${s.openError}`
                : "SFTP disconnected. Your files and edits are preserved."}
          </span>
          {conn !== "opening" && (
            <button
              type="button"
              data-control="files-retry"
              className="btn"
              disabled={!tabConnected}
              onClick={() => void ctl.open()}
            >
              Retry SFTP
            </button>
          )}
        </div>
      )}

      <QuickPaths ctl={ctl} usable={usable} />
      <Breadcrumbs ctl={ctl} currentPath={s.currentPath} usable={usable} />
      <FilesToolbar
        ctl={ctl}
        usable={usable}
        uploading={uploadRunning(s)}
        viewMode={s.viewMode}
        rows={s.rows}
        entries={s.entries}
        loading={s.loading}
      />

      {s.searchOpen && <SearchBar ctl={ctl} text={s.searchText} matches={shown.length} inputRef={searchRef} />}

      {/* The area takes the keyboard for the whole listing (arrows, type-ahead, shortcuts); the
          listbox inside it draws the rows. */}
      {/* eslint-disable-next-line jsx-a11y/no-static-element-interactions */}
      <div
        ref={listRef}
        className={s.dropActive ? "sftp-list-area sftp-drop-active" : "sftp-list-area"}
        data-control="files-list"
        data-panel-entry
        data-takes-file-drops
        // eslint-disable-next-line jsx-a11y/no-noninteractive-tabindex
        tabIndex={0}
        onKeyDown={(e) => {
          if (typingTarget(e.target)) return;
          if (ctl.listKey({ key: e.key, mod: e.ctrlKey || e.metaKey, alt: e.altKey })) e.preventDefault();
        }}
        onClick={() => ctl.listing.clearSelection()}
        onContextMenu={(e) => {
          e.preventDefault();
          ctl.areaMenu(e.clientX, e.clientY);
        }}
        onDragOver={(e) => {
          e.preventDefault();
          ctl.transfers.dragOver();
        }}
        onDragLeave={() => ctl.transfers.dragLeave()}
        onDrop={(e: DragEvent) => {
          if (!ctl.transfers.takesPageDrop()) return;
          e.preventDefault();
          ctl.transfers.pageDrop([...e.dataTransfer.files].map(droppedFilePath));
        }}
      >
        {body}
        {s.dropActive && <div className="sftp-drop-overlay">Drop files to upload</div>}
      </div>

      {(selection.length > 0 || clipboard) && (
        <div className="sftp-status">
          {selection.length > 0 && <span>{plural(selection.length, "item selected", "items selected")}</span>}
          {selection.length > 1 && (
            <button
              type="button"
              data-control="files-delete-selection"
              className="btn btn-danger"
              disabled={!usable}
              onClick={() => ctl.names.askDeleteSelection()}
            >
              Delete
            </button>
          )}
          {clipboard && (
            <span className="sftp-clip-badge">
              {clipboard.paths.length} {clipboard.mode === "copy" ? "copied" : "cut"}
            </span>
          )}
        </div>
      )}

      {/* Kept above the status bar, whose buttons stay reachable. */}
      <div className={selection.length > 0 || clipboard ? "sftp-overlays sftp-overlays--raised" : "sftp-overlays"}>
        {pendingDelete && <DeleteQuestion ctl={ctl} entries={pendingDelete} />}

        {s.lostUploads !== null && (
          <MessageBar
            control="files-lost-uploads-dismiss"
            className="sftp-toast sftp-lost-uploads"
            role="alert"
            text={s.lostUploads}
            onDismiss={() => ctl.transfers.dismissLostUploads()}
          />
        )}
        {s.toast !== null && (
          <MessageBar
            control="files-toast-dismiss"
            className="sftp-toast"
            role="status"
            text={s.toast}
            onDismiss={() => ctl.dismissToast()}
          />
        )}
        {s.flash !== null && <div className="sftp-flash">{s.flash}</div>}
      </div>

      {s.menu && usable && (
        <EntryMenu
          ctl={ctl}
          menu={s.menu}
          hasSelection={selection.length > 0}
          clipboard={clipboard}
          origin={listRef.current}
        />
      )}

      {s.dropNote !== null &&
        createPortal(
          <MessageBar
            control="drop-note-dismiss"
            className="drop-note sftp-drop-note"
            role="alert"
            text={s.dropNote}
            onDismiss={() => ctl.dismissDropNote()}
          />,
          document.body,
        )}

      {s.replaceQuestion && (
        <ReplaceDialog question={s.replaceQuestion} onAnswer={(choice, all) => ctl.replace.answer(choice, all)} />
      )}

      {s.editingFile !== null && (
        <FileEditorDialog
          tabId={tabId}
          filePath={s.editingFile}
          connected={usable}
          onClose={() => ctl.closeEditor()}
          onSaved={(entry) => ctl.entrySaved(entry)}
        />
      )}
    </div>
  );
}
