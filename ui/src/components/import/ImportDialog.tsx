import { useEffect, useRef, useState, type DragEvent, type MouseEvent as ReactMouseEvent } from "react";
import { import_execute, import_native_cmd, import_preview } from "../../lib/commands";
import { failureText } from "../../lib/errors";
import type { ImportCandidate, ImportPreview, ImportResult } from "../../lib/types";
import { onFileDrag, onFileDrop, openDialog, readTextFile, type Unlisten } from "../../platform";
import { Dialog } from "../dialogs/Dialog";
import { PasswordPromptDialog } from "../dialogs/PasswordPromptDialog";
import { FolderIcon, WarningIcon } from "../Icons";
import {
  allNewSelected,
  columnWidth,
  CSV_SAMPLE,
  groupByFolder,
  IMPORT_FORMATS,
  isNativeFile,
  looksLikeExport,
  NOT_AN_EXPORT,
  pickerFilters,
  plural,
  toggleAllNew,
  toggleOne,
} from "./importRules";
import "./import.css";

export interface ImportDialogProps {
  onClose: () => void;
  onImportComplete: () => void;
}

type Step = 1 | 2 | 3;
const STEP_FADE_MS = 150;
const COPIED_MS = 1800;
const TITLES: Record<Step, string> = { 1: "Import Sessions", 2: "Review Import", 3: "Import Complete" };
const INITIAL_WIDTHS = { name: 220, host: 150, port: 60, user: 90, auth: 80, folder: 100 };
type Column = keyof typeof INITIAL_WIDTHS;
const DUPLICATE_WHY = "A session with this host, port and user name is already in Keldarion";

const UploadIcon = () => (
  <svg width={28} height={28} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} aria-hidden="true">
    <path d="M12 16V4M6 10l6-6 6 6M4 20h16" />
  </svg>
);
const CheckIcon = () => (
  <svg width={40} height={40} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} aria-hidden="true">
    <circle cx="12" cy="12" r="10" />
    <path d="M7 12l3 3 7-7" />
  </svg>
);

/** The path of a file dropped from the desktop, where the web view gives one. */
const pathOfFile = (file: File | undefined): string | null => {
  const path = (file as (File & { path?: unknown }) | undefined)?.path;
  return typeof path === "string" && path !== "" ? path : null;
};

function FormatStep({
  selected,
  onSelect,
  highlight,
  setHighlight,
  onPath,
}: {
  selected: string | null;
  onSelect: (value: string) => void;
  highlight: boolean;
  setHighlight: (on: boolean) => void;
  onPath: (path: string) => void;
}) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const format = IMPORT_FORMATS.find((f) => f.value === selected);

  const copySample = () => {
    navigator.clipboard
      ?.writeText(CSV_SAMPLE)
      .then(() => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      })
      .catch(() => {});
  };
  const browse = async () => {
    try {
      const picked = await openDialog({
        multiple: false,
        filters: pickerFilters(selected),
      });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (typeof path === "string" && path !== "") onPath(path);
    } catch {
      /* a failed picker does nothing */
    }
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setHighlight(false);
    const path = pathOfFile(e.dataTransfer?.files?.[0]);
    if (path) onPath(path);
  };

  return (
    <div className="import-format-step">
      <div className="import-cards">
        {IMPORT_FORMATS.map((f) => (
          <button
            key={f.value}
            type="button"
            className={`import-card${f.value === selected ? " import-card--selected" : ""}`}
            aria-pressed={f.value === selected}
            onClick={() => onSelect(f.value)}
          >
            <span className="import-card__icon">{f.icon}</span>
            <span className="import-card__text">
              <span className="import-card__title">{f.title}</span>
              <span className="import-card__subtitle">{f.subtitle}</span>
            </span>
          </button>
        ))}
      </div>
      {format && (
        <div className="import-guide">
          <div className="import-guide__label">{format.value === "Csv" ? "Format guide" : "Export guide"}</div>
          <ol>
            {format.guide.map((step) => (
              <li key={step}>{step}</li>
            ))}
          </ol>
          {format.value === "Csv" && (
            <div className="import-sample">
              <div className="import-sample__caption">
                Sample CSV (3 sessions). The first row names the columns, so they may come in any order.
              </div>
              <pre className="import-sample__text">{CSV_SAMPLE}</pre>
              <button type="button" className="btn btn-sm" onClick={copySample}>
                {copied ? "Copied" : "Copy sample"}
              </button>
            </div>
          )}
        </div>
      )}
      <div
        className={`import-dropzone${highlight ? " import-dropzone--active" : ""}`}
        // Files dropped on the window while this shows are this wizard's, not the file browser's.
        data-takes-file-drops
        onDragOver={(e) => {
          e.preventDefault();
          setHighlight(true);
        }}
        onDragLeave={() => setHighlight(false)}
        onDrop={onDrop}
      >
        <UploadIcon />
        <span>Or drag &amp; drop any file here</span>
        <button type="button" className="btn btn-sm" onClick={() => void browse()}>
          Browse File...
        </button>
      </div>
    </div>
  );
}

function ReviewStep({
  preview,
  candidates,
  setCandidates,
}: {
  preview: ImportPreview;
  candidates: ImportCandidate[];
  setCandidates: (next: ImportCandidate[]) => void;
}) {
  const [widths, setWidths] = useState(INITIAL_WIDTHS);
  const dragCleanup = useRef<(() => void) | null>(null);
  useEffect(() => () => dragCleanup.current?.(), []);

  const startResize = (column: Column, e: ReactMouseEvent) => {
    e.preventDefault();
    const startX = e.clientX;
    const start = widths[column];
    const body = document.body.style;
    const saved = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = "col-resize";
    body.userSelect = "none";
    const move = (ev: MouseEvent) => setWidths((w) => ({ ...w, [column]: columnWidth(start, ev.clientX - startX) }));
    const end = () => {
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", end);
      body.cursor = saved.cursor;
      body.userSelect = saved.userSelect;
      dragCleanup.current = null;
    };
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", end);
    dragCleanup.current = end;
  };

  const duplicates = candidates.filter((c) => c.is_duplicate).length;
  const selectedCount = candidates.filter((c) => c.selected).length;
  const heading = (column: Column, label: string) => (
    <th key={column} style={{ width: widths[column] }}>
      {label}
      <span
        className="import-col-handle"
        aria-hidden="true"
        data-column={column}
        onMouseDown={(e) => startResize(column, e)}
      />
    </th>
  );

  return (
    <div className="import-review-step">
      <div className="import-banner import-banner--warning">
        <WarningIcon />
        Passwords cannot be imported from other applications. You'll be asked to enter them on first connect.
      </div>
      {preview.warnings.length > 0 && (
        <div className="import-banner import-banner--info">
          {preview.warnings.map((w, i) => (
            <div key={i}>{w}</div>
          ))}
        </div>
      )}
      {duplicates > 0 && (
        <div className="import-duplicates">
          <strong>{duplicates}</strong>
          {` session${duplicates > 1 ? "s" : ""} already ${duplicates > 1 ? "exist" : "exists"} in Keldarion and ${duplicates > 1 ? "are" : "is"} deselected. You can still import them individually by checking their boxes.`}
        </div>
      )}
      <label className="import-select-all">
        <input
          type="checkbox"
          checked={allNewSelected(candidates)}
          onChange={() => setCandidates(toggleAllNew(candidates))}
        />
        Select All ({selectedCount} selected)
      </label>
      <div className="import-table-frame">
        <table className="import-table">
          <thead>
            <tr>
              <th style={{ width: 36 }} />
              {heading("name", "NAME")}
              {heading("host", "HOST")}
              {heading("port", "PORT")}
              {heading("user", "USER")}
              {heading("auth", "AUTH")}
              {heading("folder", "FOLDER")}
            </tr>
          </thead>
          <tbody>
            {groupByFolder(candidates).flatMap(({ key, candidates: rows }) => [
              ...(key === ""
                ? []
                : [
                    <tr key={`group:${key}`} className="import-group-row">
                      <td colSpan={7}>
                        <FolderIcon size={13} /> {key}
                      </td>
                    </tr>,
                  ]),
              ...rows.map((c) => {
                const folder = c.folder_path.join(" / ");
                return (
                  <tr key={c.temp_id} className={c.is_duplicate ? "import-row import-row--duplicate" : "import-row"}>
                    <td>
                      <input
                        type="checkbox"
                        aria-label={`Import ${c.name}`}
                        checked={c.selected}
                        onChange={() => setCandidates(toggleOne(candidates, c.temp_id))}
                      />
                    </td>
                    <td title={c.name}>
                      {c.name}
                      {c.is_duplicate && (
                        <span className="import-badge import-badge--duplicate" title={DUPLICATE_WHY}>
                          Duplicate
                        </span>
                      )}
                    </td>
                    <td title={c.host}>{c.host}</td>
                    <td>{c.port}</td>
                    <td title={c.username}>{c.username}</td>
                    <td>
                      <span
                        className="import-badge"
                        title={c.auth_type === "key" ? (c.key_path ?? undefined) : undefined}
                      >
                        {c.auth_type === "key" ? "Key" : "Password"}
                      </span>
                    </td>
                    <td title={folder}>{folder === "" ? "—" : folder}</td>
                  </tr>
                );
              }),
            ])}
          </tbody>
        </table>
      </div>
    </div>
  );
}

/** What a restored export adds to the counts: where its passwords went. */
interface NativeOutcome {
  passwords: number;
  withoutPassword: number;
}
type Outcome = ImportResult & { native?: NativeOutcome };

function ResultStep({ result, leftOut }: { result: Outcome; leftOut: number }) {
  const { native } = result;
  // Other programs' files never bring passwords; an export brings those it holds.
  const promptTip = native === undefined || native.withoutPassword > 0;
  return (
    <div className="import-result-step">
      <span className="import-result__icon">
        <CheckIcon />
      </span>
      <div>Imported {plural(result.imported, "session")}</div>
      {leftOut > 0 && (
        <div className="import-banner import-banner--warning">
          {plural(leftOut, "session")} of the file {leftOut === 1 ? "was" : "were"} left out; the review's warnings say
          why
        </div>
      )}
      {result.folders_created > 0 && <div>Created {plural(result.folders_created, "folder")}</div>}
      {result.skipped > 0 &&
        (native === undefined ? (
          <div>Skipped {plural(result.skipped, "session")}</div>
        ) : (
          <div>Skipped {plural(result.skipped, "session")} already in the vault (same host, port and user name)</div>
        ))}
      {native !== undefined && native.passwords > 0 && (
        <div>Passwords carried over for {plural(native.passwords, "session")}</div>
      )}
      {result.errors.length > 0 && (
        <div className="import-banner import-banner--error">
          {result.errors.map((e, i) => (
            <div key={i}>{e}</div>
          ))}
        </div>
      )}
      {promptTip && (
        <p className="import-tip">Sessions using password auth will prompt for the password on first connect.</p>
      )}
    </div>
  );
}

/** Brings sessions in from other programs' files, or from this program's own export file. */
export function ImportDialog({ onClose, onImportComplete }: ImportDialogProps) {
  const [step, setStep] = useState<Step>(1);
  const [format, setFormat] = useState<string | null>(null);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [candidates, setCandidates] = useState<ImportCandidate[]>([]);
  // The ticks as the file was read are nothing typed: only the user's changes (a new list) are at stake.
  const [asRead, setAsRead] = useState<ImportCandidate[] | null>(null);
  const [result, setResult] = useState<Outcome | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [highlight, setHighlight] = useState(false);
  const [leaving, setLeaving] = useState(false);
  // The export file read and checked before its password is asked for, kept until it is
  // imported or given up, so a wrong password can be typed again without browsing again.
  const [nativeFile, setNativeFile] = useState<{ path: string; content: string } | null>(null);
  const [askPassword, setAskPassword] = useState(false);
  const [passwordError, setPasswordError] = useState("");
  const stepTimer = useRef<ReturnType<typeof setTimeout>>();
  const formatRef = useRef(format);
  formatRef.current = format;

  useEffect(() => () => clearTimeout(stepTimer.current), []);

  const goTo = (next: Step) => {
    setLeaving(true);
    clearTimeout(stepTimer.current);
    stepTimer.current = setTimeout(() => {
      setStep(next);
      setLeaving(false);
    }, STEP_FADE_MS);
  };

  const handlePath = async (path: string) => {
    setError("");
    if (isNativeFile(path)) {
      await readNativeFile(path);
      return;
    }
    setBusy(true);
    try {
      const found = await import_preview(path, formatRef.current);
      setPreview(found);
      const read = found.candidates.map((c) => ({ ...c }));
      setCandidates(read);
      setAsRead(read);
      goTo(2);
    } catch (e) {
      setError(typeof e === "string" ? e : `Failed to parse file: ${String(e)}`);
    } finally {
      setBusy(false);
    }
  };
  const readNativeFile = async (path: string) => {
    setBusy(true);
    try {
      const content = await readTextFile(path);
      if (!looksLikeExport(content)) {
        setError(NOT_AN_EXPORT);
        return;
      }
      setNativeFile({ path, content });
      setPasswordError("");
      setAskPassword(true);
    } catch (e) {
      setError(`Could not read ${path}: ${failureText(e, "unknown error")}`);
    } finally {
      setBusy(false);
    }
  };

  const handlePathRef = useRef(handlePath);
  handlePathRef.current = handlePath;

  // Files dropped on the window feed the drop zone while it is shown.
  useEffect(() => {
    if (step !== 1) return;
    let alive = true;
    const offs: Unlisten[] = [];
    const keep = (u: Unlisten) => {
      if (alive) offs.push(u);
      else u();
    };
    void onFileDrag(setHighlight).then(keep);
    void onFileDrop((paths) => {
      setHighlight(false);
      if (paths.length > 0) void handlePathRef.current(paths[0]);
    }).then(keep);
    return () => {
      alive = false;
      for (const off of offs) off();
      setHighlight(false);
    };
  }, [step]);

  const importNative = async (password: string) => {
    if (!nativeFile) return;
    const { content } = nativeFile;
    setAskPassword(false);
    setBusy(true);
    setError("");
    try {
      const [sessions, folders, skipped, passwords, withoutPassword] = await import_native_cmd(content, password);
      setResult({
        imported: sessions,
        folders_created: folders,
        skipped,
        errors: [],
        native: { passwords, withoutPassword },
      });
      setNativeFile(null);
      onImportComplete();
      goTo(3);
    } catch (e) {
      // The file stays chosen: ask again, saying why.
      setPasswordError(typeof e === "string" ? e : "Import failed. Check the password.");
      setAskPassword(true);
    } finally {
      setBusy(false);
    }
  };

  const selected = candidates.filter((c) => c.selected);
  const runImport = async () => {
    if (selected.length === 0) return;
    setBusy(true);
    setError("");
    try {
      const done = await import_execute({ candidates: selected });
      setResult(done);
      onImportComplete();
      goTo(3);
    } catch (e) {
      setError(typeof e === "string" ? e : `Import failed: ${String(e)}`);
    } finally {
      setBusy(false);
    }
  };

  let body;
  if (busy) {
    body = (
      <div className="import-busy">
        <span className="import-spinner" aria-hidden="true" />
        {step === 1 ? "Parsing file…" : "Importing sessions…"}
      </div>
    );
  } else if (step === 1) {
    body = (
      <FormatStep
        selected={format}
        onSelect={setFormat}
        highlight={highlight}
        setHighlight={setHighlight}
        onPath={(p) => void handlePath(p)}
      />
    );
  } else if (step === 2 && preview) {
    body = <ReviewStep preview={preview} candidates={candidates} setCandidates={setCandidates} />;
  } else if (step === 3 && result) {
    body = <ResultStep result={result} leftOut={result.native === undefined ? (preview?.left_out ?? 0) : 0} />;
  }

  return (
    <>
      <Dialog
        titleId="import-dialog-title"
        title={TITLES[step]}
        onClose={onClose}
        className="import-dialog"
        closeDisabled={busy}
        // The review's ticks the user changed are choices: a slip asks before dropping them.
        typedInput={step === 2 && candidates !== asRead}
      >
        {error !== "" && (
          <div className="import-error" role="alert">
            <span className="import-error__icon">!</span>
            {error}
          </div>
        )}
        <div className={`dialog-body import-body${leaving ? " import-body--leaving" : ""}`}>{body}</div>
        {!busy && (
          <div className="dialog-footer">
            {step === 1 && (
              <button type="button" className="btn" onClick={onClose}>
                Cancel
              </button>
            )}
            {step === 2 && (
              <>
                <button type="button" className="btn" onClick={() => goTo(1)}>
                  Back
                </button>
                <button
                  type="button"
                  className="btn btn-primary"
                  disabled={selected.length === 0}
                  onClick={() => void runImport()}
                >
                  Import {plural(selected.length, "session")}
                </button>
              </>
            )}
            {step === 3 && (
              <button type="button" className="btn btn-primary" data-autofocus onClick={onClose}>
                Done
              </button>
            )}
          </div>
        )}
      </Dialog>
      <PasswordPromptDialog
        isOpen={askPassword && nativeFile !== null}
        title="Import Password"
        description="Enter the password for this .keldarion file."
        minLength={1}
        confirmLabel="Import"
        openingError={passwordError}
        onClose={() => {
          setAskPassword(false);
          setNativeFile(null);
        }}
        onConfirm={(password) => void importNative(password)}
      />
    </>
  );
}
