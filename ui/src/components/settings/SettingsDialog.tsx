import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import {
  ai_key_stored,
  ai_set_config,
  ai_test_connection,
  change_master_password_cmd,
  get_password_hint_cmd,
  set_password_hint_cmd,
} from "../../lib/commands";
import { failureText } from "../../lib/errors";
import { HINT_HOLDS_PASSWORD, hintRevealsPassword } from "../../lib/passwordHint";
import { OPENAI_BASE_URL, useSettingsStore, type Settings, type SettingsTab } from "../../stores/settingsStore";
import { Dialog } from "../dialogs/Dialog";
import { useTypedInput } from "../dialogs/typedInput";
import { useFocusNext, type FocusTarget } from "../../hooks/useFocusNext";
import { Field } from "../Field";
import { PasswordInput } from "../PasswordInput";
import { PasswordStrength } from "../PasswordStrength";
import {
  AI_PROVIDERS,
  aiConfigOf,
  aiFieldsOf,
  keyToSend,
  providerNeedsKey,
  providerTakesKey,
  type AiFields,
} from "./aiProviders";
import { WholeNumberField } from "./WholeNumberField";
import "./settings.css";

type Tab = SettingsTab;
type Status = "idle" | "testing" | "success" | "error";
interface Outcome {
  status: Status;
  message: string;
  /** Shown beside the message: the model's own words after a connection test. */
  reply?: string;
}
const IDLE: Outcome = { status: "idle", message: "" };
export const AI_CONFIG_SAVED = "AI configuration saved.";
const HINT_MAX = 200;
const HINT_PLACEHOLDER = "e.g. my first pet's name";
const MODEL_HINT = "Recommended: gemma4:e4b (best balance), gemma4:e2b (fastest), qwen2.5-coder:7b (best code)";

function Result({ outcome }: { outcome: Outcome }) {
  const ref = useRef<HTMLDivElement>(null);
  const shown = outcome.status === "success" || outcome.status === "error";
  // The outcome lands below the buttons, where a scrolled dialog body would hide it.
  useEffect(() => {
    if (shown) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [shown, outcome]);
  if (!shown) return null;
  return (
    <div ref={ref} className={`settings-result settings-result--${outcome.status}`}>
      {outcome.message}
      {outcome.reply ? <span className="settings-result-reply"> — {outcome.reply}</span> : null}
    </div>
  );
}

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="settings-section">
      <div className="settings-section-label">{title}</div>
      {children}
    </section>
  );
}

function Checkbox({ label, checked, onChange }: { label: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="settings-checkbox">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

function GeneralTab({ settings, update }: { settings: Settings; update: (p: Partial<Settings>) => void }) {
  return (
    <>
      <Section title="Appearance">
        <Field label="App Theme" htmlFor="settings-ui-theme">
          <select
            id="settings-ui-theme"
            value={settings.ui_theme}
            onChange={(e) => update({ ui_theme: e.target.value })}
          >
            <option value="deep-terminal">Deep Terminal (Dark)</option>
            <option value="aero">Aero (Light)</option>
          </select>
        </Field>
        <Field label="Terminal Font Size" htmlFor="settings-font-size">
          <WholeNumberField
            id="settings-font-size"
            value={settings.font_size}
            min={10}
            max={24}
            onChange={(font_size) => update({ font_size })}
          />
        </Field>
        <Field label="Terminal Theme" htmlFor="settings-terminal-theme">
          <select
            id="settings-terminal-theme"
            value={settings.terminal_theme}
            onChange={(e) => update({ terminal_theme: e.target.value })}
          >
            <option value="dark">Dark</option>
            <option value="solarized-dark">Solarized Dark</option>
            <option value="monokai">Monokai</option>
            <option value="aero-light">Aero Light</option>
          </select>
        </Field>
      </Section>
      <Section title="Connection Defaults">
        <Field label="Default Username" htmlFor="settings-username">
          <input
            id="settings-username"
            type="text"
            placeholder="root"
            value={settings.default_username}
            onChange={(e) => update({ default_username: e.target.value })}
          />
        </Field>
        <Field label="Default SSH Port" htmlFor="settings-port">
          <WholeNumberField
            id="settings-port"
            value={settings.default_port}
            min={1}
            max={65535}
            onChange={(default_port) => update({ default_port })}
          />
        </Field>
      </Section>
      <Section title="Behavior">
        <Checkbox
          label="Restore tabs on launch"
          checked={settings.restore_tabs}
          onChange={(restore_tabs) => update({ restore_tabs })}
        />
        <Checkbox
          label="Confirm before closing tab"
          checked={settings.confirm_close}
          onChange={(confirm_close) => update({ confirm_close })}
        />
      </Section>
      <Section title="Directory Sync">
        <Checkbox
          label="Follow SFTP from terminal directory"
          checked={settings.follow_sftp_from_terminal}
          onChange={(follow_sftp_from_terminal) => update({ follow_sftp_from_terminal })}
        />
        <div className="settings-hint">
          SFTP navigates to the working directory as you `cd` in the terminal. Shell integration is automatically
          injected on connect; a brief `export PROMPT_COMMAND=…` line may appear in your terminal.
        </div>
        <Checkbox
          label="Follow terminal with SFTP directory"
          checked={settings.follow_terminal_from_sftp}
          onChange={(follow_terminal_from_sftp) => update({ follow_terminal_from_sftp })}
        />
        <div className="settings-hint">Terminal runs `cd` when you navigate in the SFTP panel.</div>
      </Section>
      <MasterPasswordSection />
    </>
  );
}

type Mode = "none" | "change" | "hint";

function MasterPasswordSection() {
  const [mode, setMode] = useState<Mode>("none");
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [hint, setHint] = useState("");
  const [outcome, setOutcome] = useState<Outcome>(IDLE);
  const [busy, setBusy] = useState(false);
  const [storedHint, setStoredHint] = useState("");
  useTypedInput(current !== "" || next !== "" || confirmation !== "" || (mode !== "none" && hint !== storedHint));
  // The keyboard goes where the user works next: into the form just opened, back to the button
  // that closed it, and past the buttons that each action disables while it runs.
  const focusNext = useFocusNext();
  const section = useRef<HTMLDivElement>(null);
  const inSection = (css: string) => () => section.current?.querySelector<HTMLElement>(css) ?? null;
  const open = (next: Mode) => {
    setMode(next);
    focusNext(inSection(next === "change" ? "#settings-current-password" : "#settings-hint-only"));
  };

  useEffect(() => {
    if (mode === "none") return;
    let live = true;
    const loaded = (h: string) => {
      if (!live) return;
      setHint(h);
      setStoredHint(h);
    };
    get_password_hint_cmd()
      .then((h) => loaded(h ?? ""))
      .catch(() => loaded(""));
    return () => {
      live = false;
    };
  }, [mode]);

  const clearPasswords = () => {
    setCurrent("");
    setNext("");
    setConfirmation("");
  };
  const cancel = () => {
    focusNext(inSection(mode === "hint" ? "[data-action=hint]" : "[data-action=change]"));
    setMode("none");
    clearPasswords();
    setHint("");
    setOutcome(IDLE);
  };
  const fail = (message: string) => {
    setOutcome({ status: "error", message });
    // The current password is what a refused change most often needs retyped.
    if (mode === "change") focusNext(inSection("#settings-current-password"));
  };

  // Enter in a field of the form does what its button does, when the button can be pressed.
  const submitChange = () => {
    if (!busy && current !== "" && next !== "") void change();
  };

  const change = async () => {
    setOutcome(IDLE);
    if (current === "") return fail("Enter your current password.");
    if (next.length < 8) return fail("New password must be at least 8 characters.");
    if (next !== confirmation) return fail("New passwords do not match.");
    if (hintRevealsPassword(hint, next)) return fail(HINT_HOLDS_PASSWORD);
    setBusy(true);
    try {
      const trimmed = hint.trim();
      await change_master_password_cmd(current, next, trimmed === "" ? null : trimmed);
      setOutcome({ status: "success", message: "Master password updated. Saved credentials were re-encrypted." });
      clearPasswords();
      // Done: the way out of the form.
      focusNext(inSection("[data-action=cancel]"));
    } catch (e) {
      fail(failureText(e, "Failed to change password."));
    } finally {
      setBusy(false);
    }
  };
  const saveHint = async () => {
    setOutcome(IDLE);
    setBusy(true);
    const trimmed = hint.trim();
    try {
      await set_password_hint_cmd(trimmed === "" ? null : trimmed);
      setOutcome({ status: "success", message: trimmed === "" ? "Hint cleared." : "Hint saved." });
      focusNext(inSection("[data-action=save-hint]"));
    } catch (e) {
      fail(failureText(e, "Failed to save hint."));
      focusNext(inSection("#settings-hint-only"));
    } finally {
      setBusy(false);
    }
  };

  const hintField = (id: string, label: string, help: string) => (
    <Field label={label} htmlFor={id}>
      <input
        id={id}
        type="text"
        value={hint}
        maxLength={HINT_MAX}
        placeholder={HINT_PLACEHOLDER}
        disabled={busy}
        onChange={(e) => setHint(e.target.value)}
      />
      <div className="settings-hint">{help}</div>
    </Field>
  );

  return (
    <Section title="Master Password">
      <div ref={section} className="settings-section-body">
        {mode === "none" && (
          <div className="settings-actions">
            <button
              type="button"
              className="btn settings-btn-secondary"
              data-action="change"
              onClick={() => open("change")}
            >
              Change password
            </button>
            <button
              type="button"
              className="btn settings-btn-secondary"
              data-action="hint"
              onClick={() => open("hint")}
            >
              Edit hint only
            </button>
          </div>
        )}
        {mode === "change" && (
          <>
            <Field label="Current Password" htmlFor="settings-current-password">
              <PasswordInput
                id="settings-current-password"
                onEnter={submitChange}
                value={current}
                onChange={setCurrent}
                placeholder="Current master password"
                disabled={busy}
              />
            </Field>
            <Field label="New Password" htmlFor="settings-new-password">
              <PasswordInput
                id="settings-new-password"
                onEnter={submitChange}
                value={next}
                onChange={setNext}
                placeholder="At least 8 characters"
                disabled={busy}
              />
              <PasswordStrength password={next} />
            </Field>
            <Field label="Confirm New Password" htmlFor="settings-confirm-password">
              <PasswordInput
                id="settings-confirm-password"
                onEnter={submitChange}
                value={confirmation}
                onChange={setConfirmation}
                placeholder="Re-enter new password"
                disabled={busy}
              />
            </Field>
            {hintField(
              "settings-change-hint",
              "Password Hint (optional)",
              "Shown on the unlock screen. Stored in plain text — don't include the password itself.",
            )}
            <div className="settings-actions">
              <button
                type="button"
                className="btn settings-btn-secondary"
                data-action="cancel"
                disabled={busy}
                onClick={cancel}
              >
                Cancel
              </button>
              <button
                type="button"
                className="btn settings-btn-primary"
                disabled={busy || current === "" || next === ""}
                onClick={submitChange}
              >
                {busy ? "Saving..." : "Change password"}
              </button>
            </div>
          </>
        )}
        {mode === "hint" && (
          <>
            {hintField(
              "settings-hint-only",
              "Password Hint",
              "Shown on the unlock screen. Leave empty to remove. Stored in plain text — don't include the password itself.",
            )}
            <div className="settings-actions">
              <button type="button" className="btn settings-btn-secondary" disabled={busy} onClick={cancel}>
                Cancel
              </button>
              <button
                type="button"
                className="btn settings-btn-primary"
                data-action="save-hint"
                disabled={busy}
                onClick={() => void saveHint()}
              >
                {busy ? "Saving..." : "Save hint"}
              </button>
            </div>
          </>
        )}
        <Result outcome={outcome} />
      </div>
    </Section>
  );
}

interface AiTyped {
  fields: AiFields;
  /** The key typed for this provider, never sent to another. */
  key: string;
}

interface AiDraft extends AiTyped {
  /** What this dialog typed for providers it moved away from, so looking at another one loses nothing. */
  typed: Map<string, AiTyped>;
}

const sameAiFields = (a: AiFields, b: AiFields): boolean =>
  (Object.keys(a) as Array<keyof AiFields>).every((k) => a[k] === b[k]);

/** The AI tab holds typed input: fields that differ from the settings, or a key for any provider. */
const aiTyped = (draft: AiDraft, settings: Settings): boolean =>
  !sameAiFields(draft.fields, aiFieldsOf(settings)) ||
  draft.key !== "" ||
  [...draft.typed.values()].some((t) => t.key !== "");

/** What a save of a provider that needs a key says beside the field when none is typed or stored. */
const keyMissingText = (label: string) => `${label} needs an API key, and none is stored: enter one.`;

function AiTab({
  settings,
  update,
  draft,
  setDraft,
}: {
  settings: Settings;
  update: (p: Partial<Settings>) => void;
  draft: AiDraft;
  setDraft: Dispatch<SetStateAction<AiDraft>>;
}) {
  const [outcome, setOutcome] = useState<Outcome>(IDLE);
  const [keyMissing, setKeyMissing] = useState(false);
  const [saving, setSaving] = useState(false);
  const saveRef = useRef<HTMLButtonElement>(null);
  const testRef = useRef<HTMLButtonElement>(null);
  const keyRef = useRef<HTMLInputElement>(null);
  // Each button is disabled while its action runs, which drops the keyboard: it comes back to
  // the button, not to the page behind the dialog.
  const focusNext = useFocusNext();
  const { fields, key } = draft;
  const provider = fields.ai_provider;
  const preset = Object.hasOwn(AI_PROVIDERS, provider) ? AI_PROVIDERS[provider] : undefined;
  // Each edit applies to the draft as it is then: a save's answer arriving later keeps it.
  const edit = (p: Partial<AiFields>) => setDraft((d) => ({ ...d, fields: { ...d.fields, ...p } }));
  const setKey = (typed: string) => {
    setDraft((d) => ({ ...d, key: typed }));
    setKeyMissing(false);
  };

  // Nothing is stored until "Save AI Config": a provider only looked at (the arrow keys walk the
  // list) clears no endpoint or model, and coming back to one shows what it had.
  const choose = (value: string) => {
    const typed = new Map(draft.typed).set(provider, { fields, key });
    const p = AI_PROVIDERS[value];
    let next = typed.get(value)?.fields;
    if (!next && value === settings.ai_provider) next = aiFieldsOf(settings);
    if (!next && p) {
      next = {
        ...fields,
        ai_provider: value,
        ai_base_url: p.baseUrl,
        ai_model: p.model,
        ai_max_context_tokens: p.contextTokens,
      };
    }
    setDraft({
      typed,
      fields: { ...(next ?? fields), ai_provider: value, ai_temperature: fields.ai_temperature },
      // A key typed for one provider is never sent to another.
      key: typed.get(value)?.key ?? "",
    });
    setKeyMissing(false);
    setOutcome(IDLE);
  };

  const test = async () => {
    setOutcome({ status: "testing", message: "" });
    try {
      // What "Save AI Config" would use: the key typed, else the one stored for this provider.
      const typedKey = keyToSend(provider, key);
      const storedFor = typedKey === null && providerTakesKey(provider) ? provider : null;
      const reply = await ai_test_connection(fields.ai_base_url, typedKey, fields.ai_model, storedFor);
      setOutcome({ status: "success", message: "Connection OK", reply: String(reply ?? "") });
    } catch (e) {
      setOutcome({ status: "error", message: failureText(e, "Connection test failed.") });
    } finally {
      focusNext(testRef);
    }
  };
  const save = async () => {
    setSaving(true);
    setKeyMissing(false);
    let next: FocusTarget = saveRef;
    try {
      // An empty field keeps the stored key; with none stored, a provider that needs one would
      // only answer with refusals.
      if (providerNeedsKey(provider) && key === "" && !(await ai_key_stored(provider))) {
        setKeyMissing(true);
        setOutcome(IDLE);
        next = keyRef;
        return;
      }
      await ai_set_config(aiConfigOf(fields, keyToSend(provider, key)));
      update({ ...fields, ai_enabled: true });
      // What was typed while it saved stays, a key too; the key it sent is in the vault now.
      setDraft((d) => ({ ...d, key: d.key === key ? "" : d.key, typed: new Map() }));
      setOutcome({ status: "success", message: AI_CONFIG_SAVED });
    } catch (e) {
      setOutcome({ status: "error", message: failureText(e, "Failed to save AI config.") });
    } finally {
      setSaving(false);
      focusNext(next);
    }
  };

  const group = (name: "Cloud" | "Local") => (
    <optgroup label={name}>
      {Object.entries(AI_PROVIDERS)
        .filter(([, p]) => p.group === name)
        .map(([value, p]) => (
          <option key={value} value={value}>
            {p.label}
          </option>
        ))}
    </optgroup>
  );

  return (
    <>
      <Section title="Provider">
        <Field label="Service" htmlFor="settings-ai-provider">
          <select id="settings-ai-provider" value={provider} onChange={(e) => choose(e.target.value)}>
            {group("Cloud")}
            {group("Local")}
          </select>
        </Field>
        <Field label="Endpoint URL" htmlFor="settings-ai-url">
          <input
            id="settings-ai-url"
            type="text"
            value={fields.ai_base_url}
            placeholder={OPENAI_BASE_URL}
            onChange={(e) => edit({ ai_base_url: e.target.value })}
          />
        </Field>
        {providerTakesKey(provider) && (
          <Field label="API Key" htmlFor="settings-ai-key">
            <input
              ref={keyRef}
              id="settings-ai-key"
              type="password"
              autoComplete="off"
              value={key}
              placeholder={providerNeedsKey(provider) ? preset?.keyPlaceholder || "API key" : "API key (optional)"}
              aria-invalid={keyMissing}
              aria-describedby={keyMissing ? "settings-ai-key-missing" : undefined}
              onChange={(e) => setKey(e.target.value)}
            />
            {keyMissing && (
              <div id="settings-ai-key-missing" className="settings-hint settings-hint--error" role="alert">
                {keyMissingText(preset?.label ?? provider)}
              </div>
            )}
          </Field>
        )}
      </Section>
      <Section title="Model">
        <Field label="Model Name" htmlFor="settings-ai-model">
          <input
            id="settings-ai-model"
            type="text"
            value={fields.ai_model}
            placeholder={preset?.model || "model-name"}
            onChange={(e) => edit({ ai_model: e.target.value })}
          />
          {(provider === "ollama" || provider === "lmstudio") && <div className="settings-hint">{MODEL_HINT}</div>}
        </Field>
        <Field label="Max Context Tokens" htmlFor="settings-ai-tokens">
          <input
            id="settings-ai-tokens"
            type="number"
            min={1024}
            max={1_000_000}
            value={fields.ai_max_context_tokens}
            onChange={(e) => edit({ ai_max_context_tokens: Number(e.target.value) })}
          />
        </Field>
        <Field label={`Temperature: ${Number(fields.ai_temperature).toFixed(1)}`} htmlFor="settings-ai-temperature">
          <input
            id="settings-ai-temperature"
            className="ai-temperature-slider"
            type="range"
            min={0}
            max={1}
            step={0.1}
            value={fields.ai_temperature}
            onChange={(e) => edit({ ai_temperature: Number(e.target.value) })}
          />
          <div className="settings-hint">0.0 = precise and deterministic, 1.0 = creative and varied</div>
        </Field>
      </Section>
      <div className="settings-actions">
        <button
          ref={testRef}
          type="button"
          className="btn settings-btn-secondary"
          disabled={outcome.status === "testing"}
          onClick={() => void test()}
        >
          {outcome.status === "testing" ? "Testing..." : "Test Connection"}
        </button>
        <button
          ref={saveRef}
          type="button"
          className="btn settings-btn-primary"
          disabled={saving}
          onClick={() => void save()}
        >
          {saving ? "Saving..." : "Save AI Config"}
        </button>
      </div>
      <Result outcome={outcome} />
    </>
  );
}

/** Ordinary settings are stored at each change; the AI settings are stored and sent on save. */
export function SettingsDialog(_props: Record<string, never>) {
  const settings = useSettingsStore((s) => s.settings);
  const update = useSettingsStore((s) => s.updateSettings);
  const toggle = useSettingsStore((s) => s.toggleSettings);
  const [tab, setTab] = useState<Tab>(() => useSettingsStore.getState().settingsTab);
  // Kept here, not in the tab, so a look at "General" loses nothing typed.
  const [aiDraft, setAiDraft] = useState<AiDraft>(() => ({ fields: aiFieldsOf(settings), key: "", typed: new Map() }));
  const tabButton = (value: Tab, label: string) => (
    <button
      type="button"
      role="tab"
      aria-selected={tab === value}
      className={`settings-tab${tab === value ? " settings-tab--active" : ""}`}
      onClick={() => setTab(value)}
    >
      {label}
    </button>
  );
  return (
    <Dialog
      kind="settings"
      titleId="settings-title"
      title="Settings"
      onClose={toggle}
      className="settings-dialog"
      typedInput={aiTyped(aiDraft, settings)}
    >
      <div className="dialog-body">
        <div className="settings-tabs" role="tablist">
          {tabButton("general", "General")}
          {tabButton("ai", "AI Assistant")}
        </div>
        {/* "General" stays mounted while the AI tab shows: what is typed in its sections (a
            master-password change) lives as long as the dialog. */}
        <div hidden={tab !== "general"}>
          <GeneralTab settings={settings} update={update} />
        </div>
        {tab === "ai" && <AiTab settings={settings} update={update} draft={aiDraft} setDraft={setAiDraft} />}
      </div>
    </Dialog>
  );
}
