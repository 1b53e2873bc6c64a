import { useEffect, useState } from "react";
import { v4 as uuidv4 } from "uuid";
import { check_key_file, save_session_cmd } from "../../lib/commands";
import { errorText } from "../../lib/errors";
import type { Session } from "../../lib/types";
import { openDialog } from "../../platform";
import { useDataStore } from "../../stores/dataStore";
import { useSettingsStore } from "../../stores/settingsStore";
import {
  buildSession,
  fieldProblem,
  passwordToSend,
  validateSessionForm,
  type SessionField,
  type SessionForm,
} from "./sessionForm";
import { Field } from "../Field";
import { Dialog } from "./Dialog";
import { SaveFooter } from "./SaveFooter";

export interface SessionDialogProps {
  session: Session | null;
  folderId: string | null;
  onClose: () => void;
  /** Called with the stored session once it is saved, before the dialog closes. */
  onSaved?: (session: Session) => void;
}

// A pause in typing before the key path is looked at.
const KEY_CHECK_DELAY_MS = 300;

/** A validation message under its field. */
function FieldError({ id, text }: { id: string; text: string | null }) {
  return text ? (
    <div className="kd-error-line kd-field-note" id={id} role="alert">
      {text}
    </div>
  ) : null;
}

const AUTH_CHOICES: ReadonlyArray<readonly [SessionForm["auth"], string]> = [
  ["password", "Password"],
  ["key", "Private Key"],
];

function initialForm(session: Session | null, folderId: string | null): SessionForm {
  if (session) {
    return {
      name: session.name,
      host: session.host,
      port: session.port,
      username: session.username,
      auth: session.auth_method.type === "PrivateKey" ? "key" : "password",
      password: "",
      passwordTouched: false,
      keyPath: session.auth_method.type === "PrivateKey" ? session.auth_method.path : "",
      folderId: session.folder_id,
    };
  }
  const settings = useSettingsStore.getState().settings;
  return {
    name: "",
    host: "",
    port: settings.default_port,
    username: settings.default_username,
    auth: "password",
    password: "",
    passwordTouched: true,
    keyPath: "",
    folderId,
  };
}

export function SessionDialog({ session, folderId, onClose, onSaved }: SessionDialogProps) {
  const folders = useDataStore((s) => s.folders);
  const [initial] = useState(() => initialForm(session, folderId));
  const [form, setForm] = useState<SessionForm>(initial);
  // The field keeps what was typed; the form holds it read as a number (empty reads as 0).
  const [portText, setPortText] = useState(() => String(form.port));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  // The field whose problem stopped the last save; its message shows while the problem lasts.
  const [flagged, setFlagged] = useState<SessionField | null>(null);
  const [keyWarning, setKeyWarning] = useState<string | null>(null);
  const editing = session !== null;
  const update = (patch: Partial<SessionForm>) => setForm((f) => ({ ...f, ...patch }));
  const problemOf = (field: SessionField) => (flagged === field ? fieldProblem(form, field) : null);
  const errorProps = (field: SessionField) => {
    const problem = problemOf(field);
    return problem ? { "aria-invalid": true, "aria-describedby": `session-${field}-error` } : {};
  };

  // A key file that is not there is only a warning: it may be copied in later.
  const keyPath = form.auth === "key" ? form.keyPath : "";
  useEffect(() => {
    setKeyWarning(null);
    if (keyPath === "") return;
    let live = true;
    const timer = setTimeout(() => {
      check_key_file(keyPath).then(
        (warning) => live && setKeyWarning(warning),
        () => {},
      );
    }, KEY_CHECK_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [keyPath]);

  const save = async () => {
    setError("");
    const problem = validateSessionForm(form);
    setFlagged(problem?.field ?? null);
    if (problem) return;
    setSaving(true);
    try {
      const saved = buildSession(form, session, uuidv4);
      await save_session_cmd(saved, passwordToSend(form));
      await useDataStore.getState().loadData();
      onSaved?.(saved);
      onClose();
    } catch (e) {
      console.error("saveSession error:", e);
      setError(`Failed to save session: ${errorText(e)}`);
    } finally {
      setSaving(false);
    }
  };

  const browse = async () => {
    try {
      const chosen = await openDialog({ multiple: false, directory: false });
      if (typeof chosen === "string") update({ keyPath: chosen });
    } catch (e) {
      console.error("File dialog error:", e);
    }
  };

  const blocked = saving || form.name.trim() === "" || form.host.trim() === "";
  const typedInput =
    portText !== String(initial.port) ||
    (Object.keys(initial) as Array<keyof SessionForm>).some((k) => k !== "passwordTouched" && form[k] !== initial[k]);

  return (
    <Dialog
      titleId="session-dialog-title"
      title={editing ? "Edit Session" : "New Session"}
      onClose={onClose}
      typedInput={typedInput}
      onSubmit={() => {
        if (!blocked) void save();
      }}
      formClassName="kd-dialog-form"
    >
      <div className="dialog-body">
        <Field label="Name" htmlFor="session-name">
          <input
            id="session-name"
            type="text"
            placeholder="My Server"
            data-autofocus
            value={form.name}
            onChange={(e) => update({ name: e.target.value })}
            {...errorProps("name")}
          />
          <FieldError id="session-name-error" text={problemOf("name")} />
        </Field>
        <div className="form-row">
          <Field label="Host" htmlFor="session-host" className="form-row__grow">
            <input
              id="session-host"
              type="text"
              placeholder="192.168.1.10 or server.example.com"
              spellCheck={false}
              value={form.host}
              onChange={(e) => update({ host: e.target.value })}
              {...errorProps("host")}
            />
          </Field>
          <Field label="Port" htmlFor="session-port">
            <input
              id="session-port"
              type="number"
              min={1}
              max={65535}
              style={{ width: 80 }}
              value={portText}
              onChange={(e) => {
                setPortText(e.target.value);
                update({ port: e.target.value === "" ? 0 : Number(e.target.value) });
              }}
              {...errorProps("port")}
            />
          </Field>
        </div>
        <FieldError id="session-host-error" text={problemOf("host")} />
        <FieldError id="session-port-error" text={problemOf("port")} />
        <Field label="Username" htmlFor="session-username">
          <input
            id="session-username"
            type="text"
            placeholder="root"
            spellCheck={false}
            value={form.username}
            onChange={(e) => update({ username: e.target.value })}
            {...errorProps("username")}
          />
          <FieldError id="session-username-error" text={problemOf("username")} />
        </Field>
        <div className="form-group">
          <span className="form-label">Authentication</span>
          <div className="auth-toggle" role="group" aria-label="Authentication">
            {AUTH_CHOICES.map(([auth, label]) => (
              <button
                key={auth}
                type="button"
                className={`btn btn-sm${form.auth === auth ? " auth-toggle--on" : ""}`}
                aria-pressed={form.auth === auth}
                onClick={() => update({ auth })}
              >
                {label}
              </button>
            ))}
          </div>
        </div>
        {error && <div className="kd-error-line">{error}</div>}
        {form.auth === "password" ? (
          <Field label="Password" htmlFor="session-password">
            <input
              id="session-password"
              type="password"
              autoComplete="off"
              placeholder={editing ? "Leave empty to keep current password" : "Enter password"}
              value={form.password}
              onChange={(e) => update({ password: e.target.value, passwordTouched: true })}
            />
          </Field>
        ) : (
          <Field label="Private Key Path" htmlFor="session-key-path">
            <div className="form-row">
              <input
                id="session-key-path"
                type="text"
                placeholder="~/.ssh/id_rsa"
                spellCheck={false}
                className="form-row__grow"
                value={form.keyPath}
                onChange={(e) => update({ keyPath: e.target.value })}
                aria-describedby={keyWarning ? "session-key-warning" : undefined}
              />
              <button type="button" className="btn" onClick={browse}>
                Browse
              </button>
            </div>
            {keyWarning && (
              <div className="kd-warning-line kd-field-note" id="session-key-warning" role="status">
                {keyWarning}. The session can be saved, but connecting will fail until the file is there.
              </div>
            )}
          </Field>
        )}
        <Field label="Folder" htmlFor="session-folder">
          <select
            id="session-folder"
            value={form.folderId ?? ""}
            onChange={(e) => update({ folderId: e.target.value === "" ? null : e.target.value })}
          >
            <option value="">Root</option>
            {folders.map((f) => (
              <option key={f.id} value={f.id}>
                {f.name}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <SaveFooter saving={saving} editing={editing} disabled={blocked} onCancel={onClose} />
    </Dialog>
  );
}
