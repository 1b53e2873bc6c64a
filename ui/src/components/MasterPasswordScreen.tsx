import { useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import type { FormEvent } from "react";
import {
  force_reset_master_password_cmd,
  get_password_hint_cmd,
  remember_password_cmd,
  setup_master_password,
  unlock_store,
} from "../lib/commands";
import { failureText } from "../lib/errors";
import { message } from "../platform";
import { HINT_HOLDS_PASSWORD, hintRevealsPassword } from "../lib/passwordHint";
import { useKeyboardBox } from "./dialogs/keyboardRule";
import { Field } from "./Field";
import { PasswordInput } from "./PasswordInput";
import { PasswordStrength } from "./PasswordStrength";

export type MasterPasswordMode = "setup" | "unlock";

export interface MasterPasswordScreenProps {
  mode: MasterPasswordMode;
  onUnlocked: () => void;
  onReset: () => void;
  /** What the store repaired in the vault itself at start (it holds no secret): said before unlocking. */
  notices?: readonly string[];
  /**
   * The screen covers the work the idle lock kept: it came by itself, while the user may have
   * been typing for the shell or the editor, so typed keys are held off at first.
   */
  overWork?: boolean;
}

const MIN_PASSWORD_LENGTH = 8;
const MAX_HINT_LENGTH = 200;
const TOO_SHORT = "Password must be at least 8 characters.";
export const REMEMBER_FAILED = "Could not remember the password on this device: ";
const BACK_OFF = /^Too many failed attempts\. Please wait (\d+) seconds?\.$/;
// The vault waits 2^n seconds (at most 30) after the n-th wrong password in a row.
const MAX_WAIT_SECONDS = 30;

function MasterError({ text }: { text: string }) {
  return text ? (
    <div className="master-error" role="alert">
      {text}
    </div>
  ) : null;
}

// Keys typed when the screen came by itself were meant for what it covers: they are dropped
// until the typing has paused this long, or the user presses the mouse on the screen.
export const KEYS_HELD_QUIET_MS = 1000;
const HELD_EVENTS = ["keydown", "keypress", "keyup", "beforeinput", "paste"] as const;

/**
 * While `active`, typed keys are dropped before anything hears them, until a key comes after a
 * pause (that key is typed as usual) or the mouse is pressed; `onRelease` says when. The pause
 * is measured between the keys' own times (when the user pressed them), not when the page got
 * round to them: a page busy drawing this screen hands over keys typed meanwhile in one burst.
 */
function useKeysHeld(active: boolean, onRelease: () => void): void {
  const released = useRef(onRelease);
  released.current = onRelease;
  useLayoutEffect(() => {
    if (!active) return;
    // An event's time in the same reckoning as the keys' (engines differ in where it starts).
    let lastKey = new Event("held").timeStamp;
    function drop(e: Event) {
      if (e.type === "keydown") {
        const paused = e.timeStamp - lastKey >= KEYS_HELD_QUIET_MS;
        lastKey = Math.max(lastKey, e.timeStamp);
        if (paused) {
          release();
          return;
        }
      }
      e.preventDefault();
      e.stopImmediatePropagation();
    }
    function release() {
      stop();
      released.current();
    }
    function stop() {
      for (const type of HELD_EVENTS) window.removeEventListener(type, drop, true);
      window.removeEventListener("pointerdown", release, true);
    }
    for (const type of HELD_EVENTS) window.addEventListener(type, drop, true);
    window.addEventListener("pointerdown", release, true);
    return stop;
  }, [active]);
}

export function MasterPasswordScreen({
  mode,
  onUnlocked,
  onReset,
  notices = [],
  overWork = false,
}: MasterPasswordScreenProps) {
  const [keysHeld, setKeysHeld] = useState(overWork && mode === "unlock");
  useKeysHeld(keysHeld, () => setKeysHeld(false));
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [hint, setHint] = useState("");
  const [remember, setRemember] = useState(true);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [storedHint, setStoredHint] = useState<string | null>(null);
  const [hintShown, setHintShown] = useState(false);
  const [confirmReset, setConfirmReset] = useState(false);
  const [resetting, setResetting] = useState(false);
  // Unlock stays off until the vault's back-off has run out; `waitLeft` counts it down.
  const [waitUntil, setWaitUntil] = useState(0);
  const [waitLeft, setWaitLeft] = useState(0);
  const wrongInARow = useRef(0);
  // The card keeps the keyboard as a dialog does: on the password field, on the safe answer of the
  // reset question, back on the field after an action that left it nowhere; once the vault is
  // open, in the layout.
  const cardRef = useRef<HTMLDivElement>(null);
  useKeyboardBox(cardRef, { modal: true, step: confirmReset, layer: "screen" });

  const ids = useId();
  const titleId = `${ids}-title`;
  const resetTitleId = `${ids}-reset-title`;
  const resetDescId = `${ids}-reset-desc`;
  const passwordId = `${ids}-password`;
  const confirmId = `${ids}-confirm`;
  const hintId = `${ids}-hint`;
  const rememberId = `${ids}-remember`;

  useEffect(() => {
    if (mode !== "unlock") return;
    let live = true;
    setHintShown(false);
    get_password_hint_cmd().then(
      (h) => live && setStoredHint(typeof h === "string" && h !== "" ? h : null),
      () => live && setStoredHint(null),
    );
    return () => {
      live = false;
    };
  }, [mode]);

  useEffect(() => {
    if (waitUntil === 0) return;
    const tick = () => {
      const left = Math.ceil((waitUntil - Date.now()) / 1000);
      if (left > 0) {
        setWaitLeft(left);
        return;
      }
      setWaitLeft(0);
      setWaitUntil(0);
      // The back-off text is no longer true once it has run out.
      setError((e) => (BACK_OFF.test(e) ? "" : e));
    };
    tick();
    const timer = window.setInterval(tick, 250);
    return () => window.clearInterval(timer);
  }, [waitUntil]);

  const holdUnlock = (seconds: number) => {
    if (seconds <= 0) return;
    setWaitUntil((until) => Math.max(until, Date.now() + seconds * 1000));
  };

  const finish = async (typed: string) => {
    if (remember) {
      try {
        await remember_password_cmd(typed);
      } catch (err) {
        // The vault is open either way, but the next start will ask again: say so now.
        const text = `${REMEMBER_FAILED}${failureText(err, "the keyring gave no reason")}`;
        message(text, { title: "Remember on this device", kind: "warning" }).catch(() => {});
      }
    }
    setPassword("");
    setConfirmation("");
    setHint("");
    onUnlocked();
  };

  // Sets up or unlocks the vault; false when it did not open (the reason is shown).
  const open = async (): Promise<boolean> => {
    if (mode === "setup") {
      try {
        const trimmed = hint.trim();
        await setup_master_password(password, trimmed === "" ? null : trimmed);
        return true;
      } catch (err) {
        setError(failureText(err, "Failed to set master password."));
        return false;
      }
    }
    let ok: boolean;
    try {
      ok = (await unlock_store(password)) === true;
    } catch (err) {
      const text = failureText(err, "Failed to unlock.");
      setError(text);
      const backOff = BACK_OFF.exec(text);
      if (backOff) holdUnlock(Number(backOff[1]));
      return false;
    }
    if (!ok) {
      setError("Wrong password. Try again.");
      setPassword("");
      // At least this many wrong passwords in a row, so the vault waits at least this long.
      wrongInARow.current += 1;
      holdUnlock(Math.min(2 ** wrongInARow.current, MAX_WAIT_SECONDS));
    } else {
      wrongInARow.current = 0;
    }
    return ok;
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || password === "" || waitLeft > 0) return;
    setError("");
    if (mode === "setup") {
      if (password.length < MIN_PASSWORD_LENGTH) {
        setError(TOO_SHORT);
        return;
      }
      if (confirmation !== password) {
        setError("Passwords do not match.");
        return;
      }
      if (hintRevealsPassword(hint, password)) {
        setError(HINT_HOLDS_PASSWORD);
        return;
      }
    }
    setBusy(true);
    try {
      if (await open()) await finish(password);
    } finally {
      setBusy(false);
    }
  };

  const reset = async () => {
    setResetting(true);
    try {
      await force_reset_master_password_cmd();
      setConfirmReset(false);
      onReset();
    } catch (err) {
      setError(failureText(err, "Failed to reset."));
      setConfirmReset(false);
    } finally {
      setResetting(false);
    }
  };

  if (confirmReset) {
    return (
      <div className="master-screen">
        <div
          ref={cardRef}
          className="master-card"
          role="alertdialog"
          aria-modal="true"
          aria-labelledby={resetTitleId}
          aria-describedby={resetDescId}
        >
          <div className="master-brand">Keldarion</div>
          <h1 className="master-title" id={resetTitleId}>
            Forgot your password?
          </h1>
          <p className="master-subtitle" id={resetDescId}>
            Resetting will permanently delete all saved passwords. Your sessions and folders will be kept, but you'll
            need to re-enter passwords on first connect.
          </p>
          <p className="master-reset-question">Continue with reset?</p>
          <MasterError text={error} />
          <div className="master-reset-actions">
            <button
              type="button"
              className="btn"
              data-cancel
              disabled={resetting}
              onClick={() => setConfirmReset(false)}
            >
              Cancel
            </button>
            <button type="button" className="btn btn-danger" disabled={resetting} onClick={reset}>
              {resetting ? "Resetting..." : "Reset"}
            </button>
          </div>
        </div>
      </div>
    );
  }

  const setup = mode === "setup";
  return (
    <div className="master-screen">
      <div ref={cardRef} className="master-card" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="master-brand">Keldarion</div>
        <h1 className="master-title" id={titleId}>
          {setup ? "Set Master Password" : "Enter Master Password"}
        </h1>
        <p className="master-subtitle">
          {setup
            ? "Create a master password to encrypt your saved credentials with AES-256. If you forget this password, saved credentials cannot be recovered."
            : "Enter your master password to unlock your saved sessions."}
        </p>
        {overWork && (
          <div className="master-notice" role="status">
            Locked after inactivity. Your open tabs and their work are kept.
            {keysHeld && (
              <span className="master-notice-held">
                {" "}
                Keys typed as it locked are not taken as a password: click the field, or pause, then type.
              </span>
            )}
          </div>
        )}
        {notices.map((text) => (
          <div key={text} className="master-notice" role="status">
            {text}
          </div>
        ))}
        <form className="master-form" onSubmit={submit} noValidate>
          <Field label={setup ? "Master Password" : "Password"} htmlFor={passwordId}>
            <PasswordInput
              id={passwordId}
              value={password}
              onChange={(next) => {
                setPassword(next);
                // The length complaint goes once the typed password is long enough.
                if (error === TOO_SHORT && next.length >= MIN_PASSWORD_LENGTH) setError("");
              }}
              placeholder="Enter password"
              autoFocus
              disabled={busy}
            />
            {setup && <PasswordStrength password={password} />}
          </Field>
          {setup && (
            <Field label="Confirm Password" htmlFor={confirmId}>
              <PasswordInput
                id={confirmId}
                value={confirmation}
                onChange={setConfirmation}
                placeholder="Confirm password"
                disabled={busy}
              />
            </Field>
          )}
          {setup && (
            <Field label="Password Hint (optional)" htmlFor={hintId}>
              <input
                id={hintId}
                className="master-input"
                type="text"
                value={hint}
                maxLength={MAX_HINT_LENGTH}
                onChange={(e) => setHint(e.target.value.slice(0, MAX_HINT_LENGTH))}
                placeholder="e.g. my first pet's name"
                disabled={busy}
                autoComplete="off"
              />
              <div className="settings-hint">
                Shown on the unlock screen to help you remember. Stored in plain text — don't include the password
                itself.
              </div>
            </Field>
          )}
          <MasterError text={error} />
          <label className="master-remember" htmlFor={rememberId}>
            <input id={rememberId} type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            Remember on this device
          </label>
          <button
            type="submit"
            className="btn btn-primary master-submit"
            disabled={busy || password === "" || waitLeft > 0}
          >
            {busy ? "Please wait..." : setup ? "Set Password" : waitLeft > 0 ? `Unlock in ${waitLeft} s` : "Unlock"}
          </button>
          {!setup && storedHint !== null && !hintShown && (
            <button type="button" className="master-link" onClick={() => setHintShown(true)}>
              Show hint
            </button>
          )}
          {!setup && storedHint !== null && hintShown && <div className="master-hint">Hint: {storedHint}</div>}
          {!setup && (
            <button
              type="button"
              className="master-link"
              onClick={() => {
                setError("");
                setConfirmReset(true);
              }}
            >
              Forgot password?
            </button>
          )}
        </form>
      </div>
    </div>
  );
}
