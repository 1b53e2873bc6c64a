import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform", () => ({ invoke: vi.fn(), message: vi.fn(() => Promise.resolve()) }));

import { invoke, message } from "../platform";
import { MasterPasswordScreen } from "./MasterPasswordScreen";
import { passwordStrength } from "./PasswordStrength";

const invokeMock = vi.mocked(invoke);
type Handler = (args: Record<string, unknown>) => unknown;

/** Answers commands from a table; anything not listed resolves null. */
function backend(handlers: Record<string, Handler>) {
  invokeMock.mockImplementation(async (name: string, args: Record<string, unknown> = {}) => {
    const h = handlers[name];
    return h ? h(args) : null;
  });
}
const calls = (name: string) => invokeMock.mock.calls.filter((c) => c[0] === name).map((c) => c[1]);
const commandOrder = () => invokeMock.mock.calls.map((c) => c[0]);

function renderScreen(mode: "setup" | "unlock") {
  const onUnlocked = vi.fn();
  const onReset = vi.fn();
  const user = userEvent.setup();
  const view = render(<MasterPasswordScreen mode={mode} onUnlocked={onUnlocked} onReset={onReset} />);
  return { user, onUnlocked, onReset, view };
}

const passwordField = () => screen.getByPlaceholderText("Enter password") as HTMLInputElement;

beforeEach(() => {
  invokeMock.mockReset();
  vi.mocked(message).mockClear();
  backend({});
});

describe("password strength", () => {
  it.each([
    ["a", 0, ""],
    ["!", 1, "Weak"],
    ["abcdefgh", 1, "Weak"],
    ["abcdefghijkl", 2, "Fair"],
    ["abcdefghA1", 3, "Good"],
    ["abcdefghijK1!", 4, "Strong"],
  ])("%j scores %i (%s)", (pw, score, label) => {
    expect(passwordStrength(pw)).toMatchObject({ score, label });
  });

  it("shows four bars, filled up to the score, and nothing for an empty password", async () => {
    const { user, view } = renderScreen("setup");
    expect(view.container.querySelector(".password-strength")).toBeNull();
    await user.type(passwordField(), "a");
    const bars = view.container.querySelectorAll(".password-strength__bar");
    expect([...bars].map((b) => b.getAttribute("data-filled"))).toEqual(["false", "false", "false", "false"]);
    await user.type(passwordField(), "bcdefgH1");
    expect(
      [...view.container.querySelectorAll(".password-strength__bar")].map((b) => b.getAttribute("data-filled")),
    ).toEqual(["true", "true", "true", "false"]);
    expect(screen.getByText("Good")).toBeTruthy();
  });
});

describe("set-up", () => {
  it("shows the set-up texts, focuses the password and disables submit while it is empty", () => {
    renderScreen("setup");
    expect(screen.getByRole("dialog", { name: "Set Master Password" })).toBeTruthy();
    expect(screen.getByText(/Create a master password to encrypt your saved credentials with AES-256\./)).toBeTruthy();
    expect(document.activeElement).toBe(passwordField());
    expect((screen.getByRole("button", { name: "Set Password" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByLabelText("Remember on this device") as HTMLInputElement).checked).toBe(true);
    expect(screen.queryByText("Forgot password?")).toBeNull();
  });

  it.each([
    ["a seven-character password", "abcdefg", "abcdefg", "", "Password must be at least 8 characters."],
    ["a different confirmation", "abcdefgh", "abcdefgX", "", "Passwords do not match."],
    [
      "a hint holding the password",
      "Walk-Master-2407",
      "Walk-Master-2407",
      "my walk-master-2407!",
      "The hint must not contain the password.",
    ],
  ])("refuses %s before calling anything", async (_name, pw, confirm, hint, message) => {
    const { user } = renderScreen("setup");
    await user.type(passwordField(), pw);
    await user.type(screen.getByPlaceholderText("Confirm password"), confirm);
    if (hint) await user.type(screen.getByPlaceholderText("e.g. my first pet's name"), hint);
    await user.click(screen.getByRole("button", { name: "Set Password" }));
    expect(screen.getByRole("alert").textContent).toBe(message);
    expect(invokeMock).not.toHaveBeenCalled();
  });

  it.each([
    ["   ", null],
    ["  my cat  ", "my cat"],
  ])("sends the hint %j as %j, remembers the key, then reports unlocked", async (hint, sent) => {
    const { user, onUnlocked } = renderScreen("setup");
    await user.type(passwordField(), "correct horse");
    await user.type(screen.getByPlaceholderText("Confirm password"), "correct horse");
    await user.type(screen.getByPlaceholderText("e.g. my first pet's name"), hint);
    await user.click(screen.getByRole("button", { name: "Set Password" }));
    await waitFor(() => expect(onUnlocked).toHaveBeenCalled());
    expect(calls("setup_master_password")).toEqual([{ password: "correct horse", hint: sent }]);
    expect(commandOrder()).toEqual(["setup_master_password", "remember_password_cmd"]);
  });

  it("drops the length complaint once the password is long enough", async () => {
    const { user } = renderScreen("setup");
    await user.type(passwordField(), "abcdefg");
    await user.click(screen.getByRole("button", { name: "Set Password" }));
    expect(screen.getByRole("alert").textContent).toBe("Password must be at least 8 characters.");
    await user.type(passwordField(), "h");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("caps the hint at 200 characters", () => {
    renderScreen("setup");
    const hint = screen.getByPlaceholderText("e.g. my first pet's name") as HTMLInputElement;
    fireEvent.change(hint, { target: { value: "x".repeat(250) } });
    expect(hint.value).toHaveLength(200);
  });

  it("shows the back end's failure, or its own text when the failure is not text", async () => {
    backend({
      setup_master_password: () => {
        throw new Error("not text");
      },
    });
    const { user, onUnlocked } = renderScreen("setup");
    await user.type(passwordField(), "abcdefgh");
    await user.type(screen.getByPlaceholderText("Confirm password"), "abcdefgh");
    await user.click(screen.getByRole("button", { name: "Set Password" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Failed to set master password.");
    expect(onUnlocked).not.toHaveBeenCalled();
  });
});

describe("unlock", () => {
  it("empties the field on a wrong password and keeps Unlock off, counting down, while the vault waits", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      // Wrong, then (after the page's own 2 s) a back-off left over from an earlier run, then right.
      const answers: (() => unknown)[] = [
        () => false,
        () => Promise.reject("Too many failed attempts. Please wait 3 seconds."),
        () => true,
      ];
      backend({ unlock_store: () => answers.shift()!() });
      const onUnlocked = vi.fn();
      const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
      render(<MasterPasswordScreen mode="unlock" onUnlocked={onUnlocked} onReset={vi.fn()} />);
      const submit = () => screen.getByRole("button", { name: /^Unlock/ }) as HTMLButtonElement;

      await user.type(passwordField(), "guess");
      await user.click(submit());
      expect((await screen.findByRole("alert")).textContent).toBe("Wrong password. Try again.");
      expect(passwordField().value).toBe("");
      await user.type(passwordField(), "guess 2{Enter}");
      expect(submit().textContent).toBe("Unlock in 2 s");
      expect(submit().disabled).toBe(true);
      expect(calls("unlock_store")).toHaveLength(1);
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(submit().textContent).toBe("Unlock in 1 s");
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(submit().disabled).toBe(false);

      await user.click(submit());
      await waitFor(() =>
        expect(screen.getByRole("alert").textContent).toBe("Too many failed attempts. Please wait 3 seconds."),
      );
      expect(passwordField().value).toBe("guess 2");
      expect(submit().textContent).toBe("Unlock in 3 s");
      await act(() => vi.advanceTimersByTimeAsync(3000));
      // The wait is over: its message goes and the kept password can be sent.
      expect(screen.queryByRole("alert")).toBeNull();
      await user.click(submit());
      await waitFor(() => expect(onUnlocked).toHaveBeenCalled());
      expect(calls("unlock_store")).toHaveLength(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it("sends the password untrimmed and, with the box unticked, remembers nothing", async () => {
    backend({ unlock_store: () => true });
    const { user, onUnlocked } = renderScreen("unlock");
    await user.click(screen.getByLabelText("Remember on this device"));
    await user.type(passwordField(), " secret ");
    await user.click(screen.getByRole("button", { name: "Unlock" }));
    await waitFor(() => expect(onUnlocked).toHaveBeenCalled());
    expect(calls("unlock_store")).toEqual([{ password: " secret " }]);
    expect(calls("remember_password_cmd")).toEqual([]);
  });

  it("waits for remembering before reporting unlocked; a refusal is said at once and the vault stays open", async () => {
    let finishRemember!: () => void;
    backend({
      unlock_store: () => true,
      remember_password_cmd: () => new Promise((_r, reject) => (finishRemember = () => reject("keyring locked"))),
    });
    const { user, onUnlocked } = renderScreen("unlock");
    await user.type(passwordField(), "secret");
    await user.click(screen.getByRole("button", { name: "Unlock" }));
    await waitFor(() => expect(calls("remember_password_cmd")).toEqual([{ password: "secret" }]));
    expect(onUnlocked).not.toHaveBeenCalled();
    expect(message).not.toHaveBeenCalled();
    finishRemember();
    await waitFor(() => expect(onUnlocked).toHaveBeenCalled());
    expect(vi.mocked(message).mock.calls).toEqual([
      [
        "Could not remember the password on this device: keyring locked",
        { title: "Remember on this device", kind: "warning" },
      ],
    ]);
  });

  it("offers the stored hint only when there is one", async () => {
    backend({ get_password_hint_cmd: () => "the usual one" });
    const { user } = renderScreen("unlock");
    await user.click(await screen.findByRole("button", { name: "Show hint" }));
    expect(screen.getByText("Hint: the usual one")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Show hint" })).toBeNull();
  });

  it.each([[null], [""], ["fail"]])("shows no hint button for %j", async (answer) => {
    backend({ get_password_hint_cmd: () => (answer === "fail" ? Promise.reject("nope") : answer) });
    renderScreen("unlock");
    await waitFor(() => expect(calls("get_password_hint_cmd")).toHaveLength(1));
    expect(screen.queryByRole("button", { name: "Show hint" })).toBeNull();
  });
});

describe("reset", () => {
  it("cancel returns to the form with the password still typed", async () => {
    const { user } = renderScreen("unlock");
    await user.type(passwordField(), "half typed");
    await user.click(screen.getByRole("button", { name: "Forgot password?" }));
    expect(screen.getByRole("alertdialog", { name: "Forgot your password?" })).toBeTruthy();
    expect(screen.getByText("Continue with reset?")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(passwordField().value).toBe("half typed");
    expect(invokeMock.mock.calls.map((c) => c[0])).not.toContain("force_reset_master_password_cmd");
  });

  it("reports a successful reset", async () => {
    const { user, onReset } = renderScreen("unlock");
    await user.click(screen.getByRole("button", { name: "Forgot password?" }));
    await user.click(screen.getByRole("button", { name: "Reset" }));
    await waitFor(() => expect(onReset).toHaveBeenCalled());
  });

  it("returns to the form showing why a reset failed", async () => {
    backend({ force_reset_master_password_cmd: () => Promise.reject("No space left on device") });
    const { user, onReset } = renderScreen("unlock");
    await user.click(screen.getByRole("button", { name: "Forgot password?" }));
    await user.click(screen.getByRole("button", { name: "Reset" }));
    expect((await screen.findByRole("alert")).textContent).toBe("No space left on device");
    expect(screen.getByRole("dialog", { name: "Enter Master Password" })).toBeTruthy();
    expect(onReset).not.toHaveBeenCalled();
  });
});

describe("password field", () => {
  it("toggles between masked and plain without taking the focus", async () => {
    const { user } = renderScreen("unlock");
    const field = passwordField();
    expect(field.type).toBe("password");
    await user.click(screen.getByRole("button", { name: "Show password" }));
    expect(field.type).toBe("text");
    expect(document.activeElement).toBe(field);
    await user.click(screen.getByRole("button", { name: "Hide password" }));
    expect(field.type).toBe("password");
  });
});

describe("the keyboard after each action", () => {
  it("goes back to the password after a wrong one, to it after Show hint, and to Cancel of the reset question", async () => {
    backend({ unlock_store: () => false, get_password_hint_cmd: () => "the cat" });
    const { user } = renderScreen("unlock");
    await user.type(passwordField(), "wrong-one");
    // Submitted with the button: the field was disabled meanwhile and the keyboard fell away.
    await user.click(screen.getByRole("button", { name: "Unlock" }));
    await screen.findByText("Wrong password. Try again.");
    await waitFor(() => expect(document.activeElement).toBe(passwordField()));

    await user.click(await screen.findByRole("button", { name: "Show hint" }));
    expect(screen.getByText("Hint: the cat")).toBeTruthy();
    expect(document.activeElement).toBe(passwordField());

    await user.click(screen.getByRole("button", { name: "Forgot password?" }));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" }));
    await user.keyboard("{Enter}");
    expect(document.activeElement).toBe(passwordField());
  });
});
