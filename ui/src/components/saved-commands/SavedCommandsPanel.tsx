import { useEffect, useRef, useState } from "react";
import { v4 as uuidv4 } from "uuid";
import { pasteAsTerminal } from "../../lib/terminalPaste";
import type { SavedCommand } from "../../lib/types";
import { useDataStore } from "../../stores/dataStore";
import { useTabStore } from "../../stores/tabStore";
import { onActivate } from "../../lib/keyActivate";
import { useFocusNext } from "../../hooks/useFocusNext";
import { ControlRow } from "../../lib/panelKeyboard";
import { InlineQuestion } from "../dialogs/InlineQuestion";
import { useActOnce } from "../dialogs/actOnce";
import { ChevronIcon, CopyIcon, EditIcon, FolderIcon, PlusIcon, PromptIcon, SearchIcon, TrashIcon } from "../Icons";
import { CategoryManager } from "./CategoryManager";
import { useUnsavedChanges } from "../../hooks/useUnsavedChanges";
import { CommandForm } from "./CommandForm";
import { PresetsOverlay } from "./PresetsOverlay";
import { groupCommands, presetsToAdd, shownCommands, UNCATEGORIZED, type Scope } from "./savedCommands";
import "./saved-commands.css";

const FLASH_MS = 1500;

type FormTarget = null | "new" | string;

/** The library of saved commands as seen from one tab. */
export function SavedCommandsPanel({ tabId }: { tabId: string }) {
  const tab = useTabStore((s) => s.tabs.find((t) => t.id === tabId));
  const sessions = useDataStore((s) => s.sessions);
  const savedCommands = useDataStore((s) => s.savedCommands);
  const categories = useDataStore((s) => s.commandCategories);
  const sessionId = tab?.session_id ?? null;
  const session = sessions.find((s) => s.id === sessionId);
  const connected = tab?.status === "connected";

  const [scope, setScope] = useState<Scope>("all");
  const [search, setSearch] = useState("");
  const [formTarget, setFormTarget] = useState<FormTarget>(null);
  const [formCommand, setFormCommand] = useState("");
  const [formDescription, setFormDescription] = useState("");
  const [formScope, setFormScope] = useState<"global" | "session">("global");
  const [formCategory, setFormCategory] = useState("");
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const deleteOnce = useActOnce();
  const [flash, setFlash] = useState<string | null>(null);
  const [presetsOpen, setPresetsOpen] = useState(false);
  const [presetExpanded, setPresetExpanded] = useState<ReadonlySet<string>>(new Set());
  const [presetSelected, setPresetSelected] = useState<string[]>([]);
  const [presetSearch, setPresetSearch] = useState("");
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set([UNCATEGORIZED]));
  // While searching, the groups with matches are open unless closed during this search.
  const [closedInSearch, setClosedInSearch] = useState<ReadonlySet<string>>(new Set());
  const [managerOpen, setManagerOpen] = useState(false);
  const [dragId, setDragId] = useState<string | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const flashTimer = useRef<ReturnType<typeof setTimeout>>();
  // A command just added: brought into view once drawn, wherever its group put it.
  const [reveal, setReveal] = useState<string | null>(null);
  const bodyRef = useRef<HTMLDivElement>(null);

  useEffect(() => () => clearTimeout(flashTimer.current), []);
  useEffect(() => {
    if (reveal === null) return;
    setReveal(null);
    const card = [...(bodyRef.current?.querySelectorAll("[data-command-id]") ?? [])].find(
      (el) => el.getAttribute("data-command-id") === reveal,
    );
    if (card) card.scrollIntoView?.({ block: "nearest" });
    else showFlash("Saved — not shown with this scope or search");
  }, [reveal]);
  useEffect(() => setConfirmDelete(null), [scope, search]);
  useEffect(() => setClosedInSearch(new Set()), [search]);

  const showFlash = (text: string) => {
    clearTimeout(flashTimer.current);
    setFlash(text);
    flashTimer.current = setTimeout(() => setFlash(null), FLASH_MS);
  };
  const store = () => useDataStore.getState();
  const sessionName = session?.name;

  // The form's text differs from what it opened with: closing the tab or the window asks first.
  const newScope = scope === "session" && sessionId !== null ? "session" : "global";
  const editedCommand = formTarget === null ? undefined : savedCommands.find((c) => c.id === formTarget);
  const formTyped =
    formTarget !== null &&
    (formCommand !== (editedCommand?.command ?? "") ||
      formDescription !== (editedCommand?.description ?? "") ||
      formCategory !== (editedCommand?.category ?? "") ||
      formScope !== (editedCommand ? (editedCommand.session_id !== null ? "session" : "global") : newScope));
  useUnsavedChanges(tabId, "the saved command", formTyped);
  useUnsavedChanges(tabId, "the presets picked", presetsOpen && presetSelected.length > 0);

  const focusNext = useFocusNext();
  const resetForm = () => {
    setFormTarget(null);
    setFormCommand("");
    setFormDescription("");
    setFormScope("global");
    setFormCategory("");
  };
  const openNew = () => {
    resetForm();
    setFormTarget("new");
    setFormScope(newScope);
  };
  const openEdit = (c: SavedCommand) => {
    setFormTarget(c.id);
    setFormCommand(c.command);
    setFormDescription(c.description);
    setFormScope(c.session_id !== null ? "session" : "global");
    setFormCategory(c.category ?? "");
  };
  // A command added to a closed group would not be seen: open its group.
  const showGroups = (names: Array<string | null>) =>
    setExpanded((prev) => new Set([...prev, ...names.map((n) => n ?? UNCATEGORIZED)]));
  const saveForm = async () => {
    if (formCommand.trim() === "" || formTarget === null) return;
    const all = store().savedCommands;
    const existing = formTarget === "new" ? undefined : all.find((c) => c.id === formTarget);
    const record: SavedCommand = {
      id: formTarget === "new" ? uuidv4() : formTarget,
      command: formCommand.trim(),
      description: formDescription.trim(),
      session_id: formScope === "session" ? sessionId : null,
      category: formCategory.trim() === "" ? null : formCategory.trim(),
      sort_order: formTarget === "new" ? all.length : (existing?.sort_order ?? 0),
    };
    try {
      await store().saveCommand(record);
      if (formTarget === "new") {
        showGroups([record.category]);
        setReveal(record.id);
      }
      resetForm();
      // The form is gone: the keyboard goes to the saved command, ready to paste or edit it.
      focusNext(() => document.querySelector<HTMLElement>(`[data-command-id="${record.id}"] button:not(:disabled)`));
    } catch (e) {
      console.error("Saving the command failed:", e);
    }
  };

  // Pasted as the terminal pastes: its question, and the keys typed meanwhile after the paste.
  const paste = async (c: SavedCommand) => {
    try {
      if ((await pasteAsTerminal(tabId, c.command, "This command")) === "sent") showFlash("Pasted!");
    } catch (e) {
      console.error("Paste failed:", e);
      showFlash("Paste failed");
    }
  };
  const copy = async (c: SavedCommand) => {
    try {
      await navigator.clipboard.writeText(c.command);
      showFlash("Copied!");
    } catch (e) {
      console.error("Copy failed:", e);
      showFlash("Copy failed");
    }
  };
  const drop = async (group: string) => {
    const c = savedCommands.find((x) => x.id === dragId);
    setDragId(null);
    setDropTarget(null);
    if (!c) return;
    try {
      await store().saveCommand({ ...c, category: group === UNCATEGORIZED ? null : group });
    } catch (e) {
      console.error("Move failed:", e);
      showFlash("Move failed");
    }
  };
  const addPresets = async () => {
    const adds = presetsToAdd(presetSelected, savedCommands);
    try {
      for (let i = 0; i < adds.length; i++) {
        await store().saveCommand({
          id: uuidv4(),
          command: adds[i].command,
          description: adds[i].description,
          session_id: null,
          category: adds[i].category,
          sort_order: savedCommands.length + i,
        });
        showGroups([adds[i].category]);
      }
    } catch (e) {
      console.error("Adding presets failed:", e);
      return;
    }
    setPresetsOpen(false);
    setPresetSelected([]);
    setPresetSearch("");
    setPresetExpanded(new Set());
  };

  const sortedCategories = [...categories].sort((a, b) => a.sort_order - b.sort_order);
  const formProps = {
    formDescription,
    setFormDescription,
    formCommand,
    setFormCommand,
    formScope,
    setFormScope,
    formCategory,
    setFormCategory,
    sessionId,
    currentSessionName: sessionName ?? "This Session",
    sortedCategories,
    onSave: () => void saveForm(),
    onCancel: resetForm,
  };

  const flashLine = flash && (
    <div className="cmd-flash" role="status">
      {flash}
    </div>
  );

  const shown = shownCommands(savedCommands, scope, sessionId, search);
  const searching = search.trim() !== "";
  // Every group stays while searching, those without a match with 0: they are drop targets too.
  const groups = groupCommands(shown, categories);
  const scopePill = (key: Scope, label: string) => (
    <button
      type="button"
      data-control={`cmd-scope-${key}`}
      className={scope === key ? "cmd-pill cmd-pill--active" : "cmd-pill"}
      title={label}
      onClick={() => setScope(key)}
    >
      {label}
    </button>
  );

  const card = (c: SavedCommand) => {
    if (formTarget === c.id) {
      return (
        <ControlRow.Provider key={c.id} value={c.id}>
          <CommandForm
            radioName={`cmd-scope-${c.id}`}
            descriptionPlaceholder="Description"
            commandPlaceholder="Command"
            {...formProps}
          />
        </ControlRow.Provider>
      );
    }
    const owner = c.session_id === null ? "Global" : (sessions.find((s) => s.id === c.session_id)?.name ?? "Session");
    return (
      <div
        key={c.id}
        className="cmd-card"
        data-command-id={c.id}
        draggable
        onDragStart={(e) => {
          e.dataTransfer.setData("text/plain", c.id);
          e.dataTransfer.effectAllowed = "move";
          setDragId(c.id);
        }}
        onDragEnd={() => {
          setDragId(null);
          setDropTarget(null);
        }}
      >
        <div className="cmd-card-top">
          <span className="cmd-card-description">{c.description || "(no description)"}</span>
          <span className="cmd-badge" title={owner}>
            {owner}
          </span>
        </div>
        <code className="cmd-mono cmd-card-command" title={c.command}>
          {c.command}
        </code>
        <div className="cmd-card-buttons">
          <button
            type="button"
            data-control={`cmd-paste:${c.id}`}
            className="btn btn-sm"
            title={connected ? "Paste to terminal" : "Connect to a session first"}
            disabled={!connected}
            onClick={() => void paste(c)}
          >
            <PromptIcon size={12} /> Paste
          </button>
          <button
            type="button"
            data-control={`cmd-copy:${c.id}`}
            className="btn-icon"
            title="Copy to clipboard"
            onClick={() => void copy(c)}
          >
            <CopyIcon size={12} />
          </button>
          <button
            type="button"
            data-control={`cmd-edit:${c.id}`}
            className="btn-icon"
            title="Edit"
            onClick={() => openEdit(c)}
          >
            <EditIcon size={12} />
          </button>
          {confirmDelete === c.id ? (
            <InlineQuestion as="span" className="cmd-delete-confirm" onCancel={() => setConfirmDelete(null)}>
              Delete?
              <button
                type="button"
                className="btn btn-sm btn-danger"
                onClick={deleteOnce(() =>
                  store()
                    .deleteCommand(c.id)
                    .then(() => setConfirmDelete(null))
                    .catch((e) => console.error("Delete failed:", e)),
                )}
              >
                Yes
              </button>
              <button type="button" className="btn btn-sm" data-cancel onClick={() => setConfirmDelete(null)}>
                No
              </button>
            </InlineQuestion>
          ) : (
            <button
              type="button"
              data-control={`cmd-delete:${c.id}`}
              className="btn-icon"
              title="Delete"
              onClick={() => setConfirmDelete(c.id)}
            >
              <TrashIcon size={12} />
            </button>
          )}
        </div>
      </div>
    );
  };

  return (
    <div className="commands-panel">
      <div className="cmd-header">
        <span className="cmd-title">
          Commands <span className="cmd-count">{shown.length}</span>
        </span>
        <div className="cmd-header-buttons">
          <button
            type="button"
            data-control="cmd-add"
            className="btn btn-sm"
            disabled={formTarget !== null}
            onClick={openNew}
          >
            <PlusIcon size={12} /> Add
          </button>
          <button
            type="button"
            data-control="cmd-categories"
            className="btn btn-sm"
            title="Manage categories"
            onClick={() => {
              setManagerOpen((open) => !open);
              setPresetsOpen(false);
            }}
          >
            Categories
          </button>
          <button
            type="button"
            data-control="cmd-presets"
            className="btn btn-sm"
            title="Browse preset commands"
            onClick={() => {
              // Closed from here, the overlay keeps its selection and search for next time.
              setPresetsOpen((open) => !open);
              setManagerOpen(false);
            }}
          >
            Presets
          </button>
        </div>
      </div>
      {flashLine}
      {presetsOpen ? (
        <PresetsOverlay
          selected={presetSelected}
          setSelected={setPresetSelected}
          search={presetSearch}
          setSearch={setPresetSearch}
          expanded={presetExpanded}
          setExpanded={setPresetExpanded}
          savedTexts={new Set(savedCommands.map((c) => c.command))}
          onBack={() => {
            setPresetsOpen(false);
            setPresetSelected([]);
            setPresetSearch("");
          }}
          onAdd={() => void addPresets()}
        />
      ) : (
        <>
          {managerOpen && (
            <CategoryManager
              tabId={tabId}
              categories={sortedCategories}
              commands={savedCommands}
              onFlash={showFlash}
              onDone={() => setManagerOpen(false)}
            />
          )}
          <div className="cmd-scope-bar">
            {scopePill("all", "All")}
            {scopePill("global", "Global")}
            {scopePill("session", sessionName ?? "Session")}
          </div>
          <div className="cmd-search-bar">
            <SearchIcon size={13} />
            <input
              data-control="cmd-search"
              aria-label="Search commands"
              placeholder="Search commands..."
              data-panel-entry
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
            {search !== "" && (
              <>
                <span className="cmd-count">
                  {shown.length} {shown.length === 1 ? "match" : "matches"}
                </span>
                <button
                  type="button"
                  data-control="cmd-search-clear"
                  className="btn-icon"
                  aria-label="Clear search"
                  onClick={() => setSearch("")}
                >
                  ×
                </button>
              </>
            )}
          </div>
          <div className="cmd-body" ref={bodyRef}>
            {formTarget === "new" && (
              <CommandForm
                radioName="cmd-scope-new"
                descriptionPlaceholder="Description (e.g., Restart nginx)"
                commandPlaceholder="Command (e.g., sudo systemctl restart nginx)"
                {...formProps}
              />
            )}
            {shown.length === 0 && formTarget !== "new" ? (
              <div className="cmd-empty">
                <PromptIcon size={28} />
                {search !== "" ? (
                  <span>No commands match your search</span>
                ) : (
                  <>
                    <span>No saved commands yet</span>
                    <button
                      type="button"
                      data-control="cmd-add-first"
                      className="btn btn-sm btn-primary"
                      onClick={openNew}
                    >
                      Save your first command
                    </button>
                  </>
                )}
              </div>
            ) : (
              groups.map((g) => {
                const open = searching ? g.commands.length > 0 && !closedInSearch.has(g.name) : expanded.has(g.name);
                const toggleOpen = () => {
                  if (searching) {
                    const next = new Set(closedInSearch);
                    if (open) next.add(g.name);
                    else next.delete(g.name);
                    setClosedInSearch(next);
                    return;
                  }
                  const next = new Set(expanded);
                  if (open) next.delete(g.name);
                  else next.add(g.name);
                  setExpanded(next);
                };
                return (
                  <div key={g.name} className="cmd-group">
                    <div
                      className={dropTarget === g.name ? "cmd-group-header cmd-group-header--drop" : "cmd-group-header"}
                      role="button"
                      data-control={`cmd-group:${g.name}`}
                      tabIndex={0}
                      aria-expanded={open}
                      onClick={toggleOpen}
                      onKeyDown={onActivate(toggleOpen)}
                      onDragOver={(e) => {
                        if (dragId === null) return;
                        e.preventDefault();
                        e.dataTransfer.dropEffect = "move";
                        if (dropTarget !== g.name) setDropTarget(g.name);
                      }}
                      onDragLeave={() => setDropTarget((t) => (t === g.name ? null : t))}
                      onDrop={(e) => {
                        e.preventDefault();
                        void drop(g.name);
                      }}
                    >
                      <ChevronIcon size={12} className={open ? "cmd-chevron cmd-chevron--open" : "cmd-chevron"} />
                      <FolderIcon size={13} />
                      <span className="cmd-group-name">{g.name}</span>
                      <span className="cmd-count">{g.commands.length}</span>
                    </div>
                    {open && g.commands.map(card)}
                  </div>
                );
              })
            )}
          </div>
        </>
      )}
    </div>
  );
}
