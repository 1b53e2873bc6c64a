import { useEffect, useState } from "react";

/** A whole number within the bounds, from a field's text; null for anything else. */
export function wholeNumberIn(text: string, min: number, max: number): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const value = Number(t);
  return value >= min && value <= max ? value : null;
}

/**
 * A number field that stores only whole numbers within its bounds: while typing, other texts
 * are kept in the field but not stored; on leaving, it shows the stored value again.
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
  useEffect(() => {
    if (!editing) setText(String(value));
  }, [value, editing]);
  return (
    <input
      id={id}
      type="number"
      min={min}
      max={max}
      step={1}
      value={text}
      onFocus={() => setEditing(true)}
      onChange={(e) => {
        setText(e.target.value);
        const next = wholeNumberIn(e.target.value, min, max);
        if (next !== null) onChange(next);
      }}
      onBlur={() => {
        setEditing(false);
        setText(String(value));
      }}
    />
  );
}
