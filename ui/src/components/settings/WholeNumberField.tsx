import { useEffect, useState } from "react";

/** A whole number within the bounds, from a field's text; null for anything else. */
export function wholeNumberIn(text: string, min: number, max: number): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const value = Number(t);
  return value >= min && value <= max ? value : null;
}

/** What the field says of a text it does not store. */
export const rangeText = (min: number, max: number): string => `Allowed: whole numbers from ${min} to ${max}.`;

/**
 * A number field that stores only whole numbers within its bounds: while typing, other texts
 * are kept in the field but not stored, and the field says the allowed range; on leaving, it
 * shows the stored value again and says that the typed one was not kept.
 */
export function WholeNumberField({
  id,
  value,
  min,
  max,
  onChange,
}: {
  id: string;
  value: number;
  min: number;
  max: number;
  onChange: (value: number) => void;
}) {
  const [text, setText] = useState(String(value));
  const [editing, setEditing] = useState(false);
  // The refusal of the text typed last, or of the one dropped on leaving; null while it fits.
  const [refusal, setRefusal] = useState<string | null>(null);
  useEffect(() => {
    if (!editing) setText(String(value));
  }, [value, editing]);
  const hintId = `${id}-range`;
  return (
    <>
      <input
        id={id}
        type="number"
        min={min}
        max={max}
        step={1}
        value={text}
        aria-invalid={refusal !== null}
        aria-describedby={refusal !== null ? hintId : undefined}
        onFocus={() => setEditing(true)}
        onChange={(e) => {
          setText(e.target.value);
          const next = wholeNumberIn(e.target.value, min, max);
          setRefusal(next === null ? rangeText(min, max) : null);
          if (next !== null) onChange(next);
        }}
        onBlur={() => {
          setEditing(false);
          if (refusal !== null) {
            const typed = text.trim();
            setRefusal(
              typed === ""
                ? `${rangeText(min, max)} Kept ${value}.`
                : `${rangeText(min, max)} ${typed} was not kept; it stays ${value}.`,
            );
          }
          setText(String(value));
        }}
      />
      {refusal !== null && (
        <div id={hintId} className="settings-hint settings-hint--error" role="alert">
          {refusal}
        </div>
      )}
    </>
  );
}
