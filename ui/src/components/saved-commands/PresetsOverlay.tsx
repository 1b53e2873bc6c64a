import { COMMAND_PRESETS, presetKey } from "../../lib/commandPresets";
import { onActivate } from "../../lib/keyActivate";
import { ChevronIcon } from "../Icons";

export function PresetsOverlay({
  selected,
  setSelected,
  search,
  setSearch,
  expanded,
  setExpanded,
  savedTexts,
  onBack,
  onAdd,
}: {
  selected: string[];
  setSelected: (keys: string[]) => void;
  search: string;
  setSearch: (text: string) => void;
  expanded: ReadonlySet<string>;
  setExpanded: (names: ReadonlySet<string>) => void;
  savedTexts: ReadonlySet<string>;
  onBack: () => void;
  onAdd: () => void;
}) {
  const q = search.trim() === "" ? null : search.toLowerCase();
  const n = selected.length;
  const toggleKeys = (keys: string[], on: boolean) =>
    setSelected(
      on ? [...selected, ...keys.filter((k) => !selected.includes(k))] : selected.filter((k) => !keys.includes(k)),
    );

  return (
    <div className="cmd-presets">
      <div className="cmd-presets-header">
        <button type="button" data-control="presets-back" className="btn btn-sm" onClick={onBack}>
          Back
        </button>
        <span className="cmd-presets-title">Command Presets</span>
        <span className="cmd-count">{n} selected</span>
      </div>
      <div className="cmd-search-bar">
        <input
          data-control="presets-search"
          aria-label="Search presets"
          placeholder="Search presets..."
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <button
          type="button"
          data-control="presets-search-clear"
          className="btn-icon"
          aria-label="Clear search"
          onClick={() => setSearch("")}
        >
          ×
        </button>
      </div>
      <div className="cmd-presets-body">
        {COMMAND_PRESETS.map((category) => {
          const listed = category.commands
            .map((preset, index) => ({ preset, key: presetKey(category.name, index) }))
            .filter(
              ({ preset }) =>
                q === null || preset.command.toLowerCase().includes(q) || preset.description.toLowerCase().includes(q),
            );
          if (listed.length === 0) return null;
          const keys = listed.map((l) => l.key);
          const count = keys.filter((k) => selected.includes(k)).length;
          const all = count === keys.length;
          const open = expanded.has(category.name);
          const toggleOpen = () => {
            const next = new Set(expanded);
            if (open) next.delete(category.name);
            else next.add(category.name);
            setExpanded(next);
          };
          return (
            <div key={category.name} className="cmd-preset-category">
              <div
                className="cmd-preset-category-header"
                data-control={`presets-group:${category.name}`}
                role="button"
                tabIndex={0}
                aria-expanded={open}
                onClick={toggleOpen}
                onKeyDown={onActivate(toggleOpen)}
              >
                <ChevronIcon size={12} className={open ? "cmd-chevron cmd-chevron--open" : "cmd-chevron"} />
                <span className="cmd-preset-category-name">{category.name}</span>
                <span className="cmd-count">{listed.length}</span>
                <button
                  type="button"
                  data-control={`presets-all:${category.name}`}
                  className={`cmd-select-all${all ? " cmd-select-all--active" : count > 0 ? " cmd-select-all--partial" : ""}`}
                  onClick={(e) => {
                    e.stopPropagation();
                    toggleKeys(keys, !all);
                  }}
                >
                  {all ? "Deselect all" : "Select all"}
                </button>
              </div>
              {open &&
                listed.map(({ preset, key }) => {
                  const saved = savedTexts.has(preset.command);
                  return (
                    <label key={key} className="cmd-preset">
                      <input
                        type="checkbox"
                        data-control={`preset:${key}`}
                        checked={selected.includes(key)}
                        disabled={saved}
                        onChange={(e) => toggleKeys([key], e.target.checked)}
                      />
                      <span className="cmd-preset-text">
                        <code className="cmd-mono">{preset.command}</code>
                        <span className="cmd-preset-description">{preset.description}</span>
                      </span>
                      {saved && <span className="cmd-badge">Saved</span>}
                    </label>
                  );
                })}
            </div>
          );
        })}
      </div>
      <div className="cmd-presets-footer">
        <button
          type="button"
          data-control="presets-add"
          className="btn btn-sm btn-primary"
          disabled={n === 0}
          onClick={onAdd}
        >
          Add {n} {n === 1 ? "Command" : "Commands"}
        </button>
        <button type="button" data-control="presets-cancel" className="btn btn-sm" onClick={onBack}>
          Cancel
        </button>
      </div>
    </div>
  );
}
