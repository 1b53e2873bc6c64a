export interface StrengthInfo {
  score: number;
  label: string;
  color: string | undefined;
}

const LEVELS: Array<{ label: string; color: string | undefined }> = [
  { label: "", color: undefined },
  { label: "Weak", color: "var(--color-error)" },
  { label: "Fair", color: "#f59e0b" },
  { label: "Good", color: "#eab308" },
  { label: "Strong", color: "#22c55e" },
];

/** Lengths are UTF-16 code units, as the page counts them everywhere else. */
export function passwordScore(password: string): number {
  let score = 0;
  if (password.length >= 8) score++;
  if (password.length >= 12) score++;
  if (/[a-z]/.test(password) && /[A-Z]/.test(password)) score++;
  if (/[0-9]/.test(password)) score++;
  if (/[^A-Za-z0-9]/.test(password)) score++;
  return Math.min(score, 4);
}

export function passwordStrength(password: string): StrengthInfo {
  const score = passwordScore(password);
  return { score, ...LEVELS[score] };
}

export function PasswordStrength({ password }: { password: string }) {
  if (password === "") return null;
  const { score, label, color } = passwordStrength(password);
  return (
    <div className="password-strength" data-score={score}>
      <div className="password-strength__bars">
        {[1, 2, 3, 4].map((n) => (
          <span
            key={n}
            className="password-strength__bar"
            data-filled={n <= score ? "true" : "false"}
            style={{ background: n <= score ? color : "var(--color-bg-inset)" }}
          />
        ))}
      </div>
      <span className="password-strength__label" style={{ color }}>
        {label}
      </span>
    </div>
  );
}
