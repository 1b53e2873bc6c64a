import { useEffect, useRef, useState } from "react";
import type { MouseEvent } from "react";
import { crontab_list, crontab_save } from "../../lib/commands";
import { cronEntryMatches, describeCron, newCronEntry, serializeCrontab, withFinalNewline } from "../../lib/cron";
import { CRONTAB_CONFLICT, CRONTAB_UNCHECKED, errorText } from "../../lib/errors";
import type { CronEntry, CrontabList } from "../../lib/types";
import { useUnsavedChanges } from "../../hooks/useUnsavedChanges";
import { useTabOffline } from "../../stores/tabStore";
import { ControlRow, useControlName } from "../../lib/panelKeyboard";
import { ConfirmDialog, type ConfirmRequest } from "../dialogs/ConfirmDialog";
import { ClockIcon, PlusIcon, RefreshIcon, SearchIcon, TrashIcon, WarningIcon } from "../Icons";
import { CronEditDialog, CronToggle } from "./CronEditDialog";
import { CronScheduleBuilder } from "./CronScheduleBuilder";
import "./cron.css";

type View = "cards" | "raw";

// A press on these never opens the edit dialog of the card around them.
const INTERACTIVE = "input, button, select, textarea, label";

function CronCard({
  entry,
  onChange,
  onRemove,
  onOpen,
  commandRef,
}: {
  entry: CronEntry;
  onChange: (change: Partial<CronEntry>) => void;
  onRemove: () => void;
  onOpen: () => void;
  commandRef?: (el: HTMLInputElement | null) => void;
}) {
  const open = (e: MouseEvent) => {
    if (!(e.target as Element).closest(INTERACTIVE)) onOpen();
  };
  const control = useControlName();
  return (
    // A press anywhere on the card opens it; from the keyboard, its title is the button that does.
    <div
      className={entry.enabled ? "crontab-card" : "crontab-card crontab-card--disabled"}
      role="presentation"
      onClick={open}
    >
      <div className="crontab-card-top">
        <CronToggle on={entry.enabled} label="Enabled" onToggle={() => onChange({ enabled: !entry.enabled })} />
        <button type="button" data-control={control("cron-open")} className="crontab-card-desc" onClick={onOpen}>
          {entry.description}
        </button>
        <button
          type="button"
          data-control={control("cron-remove")}
          className="crontab-card-delete"
          title="Remove this entry"
          onClick={onRemove}
        >
          <TrashIcon size={13} />
        </button>
      </div>
      <div className="crontab-card-schedule" role="presentation" onClick={(e) => e.stopPropagation()}>
        <CronScheduleBuilder schedule={entry.schedule} onChange={(schedule) => onChange({ schedule })} />
      </div>
      <div className="crontab-card-command" role="presentation" onClick={(e) => e.stopPropagation()}>
        <label className="cron-field-label">
          Command
          <input
            ref={commandRef}
            data-control={control("cron-command")}
            className="crontab-command-input"
            value={entry.command}
            placeholder="/path/to/command --flags"
            spellCheck={false}
            onChange={(e) => onChange({ command: e.target.value })}
          />
        </label>
      </div>
      <div className="crontab-card-cron-raw">cron: {entry.schedule}</div>
    </div>
  );
}

// A tab without its connection: its edits wait, unsaved, until it is back.
const NOT_CONNECTED = "Not connected";

// The two ways a reload throws unsaved edits away; the action is the panel's own.
type DiscardQuestion = Omit<ConfirmRequest, "action">;
const TO_CARDS: DiscardQuestion = {
  title: "Discard unsaved changes?",
  message: "You have unsaved changes in Raw mode. Switching to Cards view will discard them. Continue?",
  confirmLabel: "Continue",
};
const ON_REFRESH: DiscardQuestion = {
  title: "Discard unsaved changes?",
  message: "You have unsaved changes. Refreshing loads the crontab from the host and discards them. Continue?",
  confirmLabel: "Refresh",
};

/** The crontab of the remote user of one tab, edited as cards or as raw text. */
export function CrontabPanel({ tabId }: { tabId: string }) {
  const [listing, setListing] = useState<CrontabList | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [view, setView] = useState<View>("cards");
  const [rawText, setRawText] = useState("");
  const [entries, setEntries] = useState<CronEntry[]>([]);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  // A checked save the back end refused: the crontab changed since it was loaded, or the server
  // cannot tell. Either way the user may install the edits regardless.
  const [refusal, setRefusal] = useState<{ text: string; reload: boolean } | null>(null);
  const [query, setQuery] = useState("");
  const [editing, setEditing] = useState<number | null>(null);
  // A question before unsaved edits of either view are thrown away (back to Cards, Refresh).
  const [confirmDiscard, setConfirmDiscard] = useState<DiscardQuestion | null>(null);
  const [focusAfterAdd, setFocusAfterAdd] = useState<number | null>(null);
  // One key per entry that stays with it, so a card's own state (its builder's mode) follows its entry.
  const [keys, setKeys] = useState<number[]>([]);
  const nextKey = useRef(0);
  const freshKeys = (n: number) => Array.from({ length: n }, () => nextKey.current++);
  const alive = useRef(true);
  const cardsRef = useRef<HTMLDivElement>(null);
  const commandInputs = useRef(new Map<number, HTMLInputElement>());
  useUnsavedChanges(tabId, "the crontab", dirty);
  const offline = useTabOffline(tabId);
  // Counts the edits of either view: the reload after a save keeps what was typed while it ran.
  const edits = useRef(0);
  const markEdited = () => {
    edits.current++;
    setDirty(true);
  };

  /** With `editsAtSave`, the reload after a save: edits made since stay, unsaved, over the new listing. */
  const load = async (editsAtSave?: number) => {
    setLoading(true);
    setError(null);
    setRefusal(null);
    try {
      const result = await crontab_list(tabId);
      if (!alive.current) return;
      setListing(result);
      if (editsAtSave !== undefined && edits.current !== editsAtSave) return;
      setEntries(result.entries);
      setKeys(freshKeys(result.entries.length));
      setRawText(result.raw_text);
      setDirty(false);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setLoading(false);
    }
  };

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
    // One load per tab; load reads nothing else that changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tabId]);

  useEffect(() => {
    if (focusAfterAdd === null) return;
    const body = cardsRef.current;
    body?.scrollTo?.({ top: body.scrollHeight, behavior: "smooth" });
    commandInputs.current.get(focusAfterAdd)?.focus();
    setFocusAfterAdd(null);
  }, [focusAfterAdd]);

  /** Unless `overwrite`, the back end installs only over the crontab as it was loaded. */
  const save = async (overwrite = false) => {
    setSaving(true);
    setError(null);
    setRefusal(null);
    const content = view === "raw" ? withFinalNewline(rawText) : serializeCrontab(entries);
    const editsAtSave = edits.current;
    try {
      await crontab_save(tabId, content, overwrite ? null : (listing?.raw_text ?? ""));
      if (!alive.current) return;
      await load(editsAtSave);
    } catch (e) {
      if (!alive.current) return;
      const text = errorText(e);
      if (text.startsWith(CRONTAB_CONFLICT)) setRefusal({ text: text.slice(CRONTAB_CONFLICT.length), reload: true });
      else if (text.startsWith(CRONTAB_UNCHECKED))
        setRefusal({ text: text.slice(CRONTAB_UNCHECKED.length), reload: false });
      else setError(text);
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const edit = (next: CronEntry[]) => {
    setEntries(next);
    markEdited();
  };
  const changeEntry = (i: number, change: Partial<CronEntry>) =>
    edit(
      entries.map((e, j) => {
        if (j !== i) return e;
        const next = { ...e, ...change };
        return change.schedule === undefined ? next : { ...next, description: describeCron(change.schedule) };
      }),
    );
  const removeEntry = (i: number) => {
    edit(entries.filter((_, j) => j !== i));
    setKeys(keys.filter((_, j) => j !== i));
  };
  const addEntry = () => {
    setQuery("");
    edit([...entries, newCronEntry()]);
    setKeys([...keys, ...freshKeys(1)]);
    setFocusAfterAdd(entries.length);
  };

  // The host's crontab replaces the listing: unsaved edits are asked about first.
  const refresh = () => {
    if (dirty) setConfirmDiscard(ON_REFRESH);
    else void load();
  };

  const showCards = () => {
    if (view === "raw" && dirty) setConfirmDiscard(TO_CARDS);
    else setView("cards");
  };
  const showRaw = () => {
    if (view === "cards" && dirty) setRawText(serializeCrontab(entries));
    setView("raw");
  };

  if (loading) {
    return (
      <div className="crontab-panel" aria-busy="true">
        <div className="crontab-empty">
          <div className="crontab-empty-inner">
            <span className="loading-spinner" />
            <span>Loading cron jobs...</span>
          </div>
        </div>
      </div>
    );
  }

  if (listing === null) {
    return (
      <div className="crontab-panel">
        <div className="crontab-error">
          <WarningIcon size={24} />
          <div>{offline ? NOT_CONNECTED : error}</div>
          <button
            type="button"
            data-control="cron-retry"
            className="btn btn-sm crontab-retry-btn"
            onClick={() => void load()}
          >
            Retry
          </button>
        </div>
      </div>
    );
  }

  const jobCount = entries.filter((e) => !e.is_comment).length;
  const shown = entries
    .map((entry, index) => ({ entry, index }))
    .filter(({ entry }) => query.trim() === "" || cronEntryMatches(entry, query));
  const viewButton = (key: View, label: string, onClick: () => void) => (
    <button
      type="button"
      data-control={`cron-view-${key}`}
      className={view === key ? "crontab-view-btn crontab-view-btn--active" : "crontab-view-btn"}
      onClick={onClick}
    >
      {label}
    </button>
  );

  return (
    <div className="crontab-panel" aria-busy={saving || undefined}>
      <div className="crontab-header-row1">
        <div className="crontab-header-left">
          <span className="crontab-title">Cron Jobs</span>
          <span className="crontab-count-badge">{jobCount}</span>
        </div>
        <div className="crontab-header-right">
          <button
            type="button"
            data-control="cron-refresh"
            className="crontab-icon-btn"
            title={offline ? NOT_CONNECTED : "Refresh"}
            disabled={saving || offline}
            onClick={refresh}
          >
            <RefreshIcon size={14} />
          </button>
          <div className="crontab-view-toggle">
            {viewButton("cards", "Cards", showCards)}
            {viewButton("raw", "Raw", showRaw)}
          </div>
          <button
            type="button"
            data-control="cron-save"
            className="crontab-save-btn"
            title={offline ? NOT_CONNECTED : undefined}
            disabled={!dirty || saving || offline}
            onClick={() => void save()}
          >
            {saving ? "Saving..." : "Save"}
          </button>
        </div>
      </div>
      {view === "cards" && (
        <div className="crontab-search-bar">
          <SearchIcon size={13} />
          <input
            className="crontab-search"
            data-control="cron-search"
            data-panel-entry
            aria-label="Search cron jobs"
            placeholder="Search cron jobs..."
            spellCheck={false}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          {query !== "" && (
            <>
              <span className="crontab-search-count">
                {shown.length} {shown.length === 1 ? "match" : "matches"}
              </span>
              <button
                type="button"
                data-control="cron-search-clear"
                className="crontab-search-clear"
                onClick={() => setQuery("")}
              >
                ×
              </button>
            </>
          )}
        </div>
      )}
      {refusal && (
        <div className="crontab-error-banner crontab-conflict" role="alert">
          <span>{refusal.text}</span>
          <span className="crontab-conflict-actions">
            {refusal.reload && (
              <button
                type="button"
                data-control="cron-reload"
                className="btn"
                disabled={saving || offline}
                onClick={() => void load()}
              >
                Reload
              </button>
            )}
            <button
              type="button"
              data-control="cron-overwrite"
              className="btn btn-danger"
              disabled={saving || offline}
              onClick={() => void save(true)}
            >
              Overwrite
            </button>
          </span>
        </div>
      )}
      {error !== null && (
        <div className="crontab-error-banner" role="alert">
          <span>{offline ? NOT_CONNECTED : error}</span>
          <button
            type="button"
            data-control="cron-dismiss"
            className="crontab-error-dismiss"
            onClick={() => setError(null)}
          >
            ×
          </button>
        </div>
      )}
      {view === "raw" ? (
        <div className="crontab-raw-wrapper">
          <textarea
            className="crontab-raw-editor"
            data-control="cron-text"
            data-panel-entry
            aria-label="Crontab"
            spellCheck={false}
            value={rawText}
            onChange={(e) => {
              setRawText(e.target.value);
              markEdited();
            }}
          />
        </div>
      ) : listing.entries.length === 0 && entries.length === 0 ? (
        <div className="crontab-empty">
          <div className="crontab-empty-inner">
            <ClockIcon size={28} />
            <span>No cron jobs configured</span>
            <button
              type="button"
              data-control="cron-add-first"
              className="btn btn-primary btn-sm crontab-add-first-btn"
              onClick={addEntry}
            >
              Add your first cron job
            </button>
          </div>
        </div>
      ) : (
        <>
          <div className="crontab-body crontab-cards" ref={cardsRef}>
            {/* A card's controls are named by its line, which a reload gives back. */}
            {shown.map(({ entry, index }) => (
              <ControlRow.Provider key={keys[index]} value={String(index)}>
                {entry.is_comment ? (
                  <div className="crontab-comment-row">
                    <span className="crontab-comment-text mono-line">{entry.raw_line}</span>
                    <button
                      type="button"
                      data-control={`cron-remove:${index}`}
                      className="crontab-card-delete"
                      title="Remove"
                      onClick={() => removeEntry(index)}
                    >
                      <TrashIcon size={13} />
                    </button>
                  </div>
                ) : (
                  <CronCard
                    entry={entry}
                    onChange={(change) => changeEntry(index, change)}
                    onRemove={() => removeEntry(index)}
                    onOpen={() => setEditing(index)}
                    commandRef={(el) => {
                      if (el) commandInputs.current.set(index, el);
                      else commandInputs.current.delete(index);
                    }}
                  />
                )}
              </ControlRow.Provider>
            ))}
          </div>
          <div className="crontab-footer">
            <button type="button" data-control="cron-add" className="crontab-add-btn" onClick={addEntry}>
              <PlusIcon size={13} /> Add Entry
            </button>
          </div>
        </>
      )}
      {editing !== null && entries[editing] && !entries[editing].is_comment && (
        <CronEditDialog
          entry={entries[editing]}
          onCancel={() => setEditing(null)}
          onSave={(entry) => {
            changeEntry(editing, { schedule: entry.schedule, command: entry.command, enabled: entry.enabled });
            setEditing(null);
          }}
        />
      )}
      {confirmDiscard && (
        <ConfirmDialog
          className="kd-dialog--420"
          onClose={() => setConfirmDiscard(null)}
          request={{
            ...confirmDiscard,
            action: () => {
              if (confirmDiscard === TO_CARDS) setView("cards");
              void load();
            },
          }}
        />
      )}
    </div>
  );
}
