// The field that names a new folder or renames an entry, in place of the entry's name.

export function NameField({
  control,
  value,
  placeholder,
  confirmTitle,
  onChange,
  onCommit,
  onCancel,
}: {
  /** The name of the field among the panel's controls; its buttons take it with a suffix. */
  control: string;
  value: string;
  /** Shown while empty; without one, the field starts with its text selected. */
  placeholder?: string;
  confirmTitle: string;
  onChange: (text: string) => void;
  onCommit: () => void;
  onCancel: () => void;
}) {
  return (
    <span className="sftp-name-edit">
      <input
        data-control={control}
        className="sftp-name-input"
        autoFocus
        value={value}
        aria-label={placeholder ?? "New name"}
        placeholder={placeholder}
        spellCheck={false}
        onFocus={placeholder ? undefined : (e) => e.currentTarget.select()}
        onChange={(e) => onChange(e.target.value)}
        onClick={(e) => e.stopPropagation()}
        onDoubleClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            onCommit();
          } else if (e.key === "Escape") {
            e.preventDefault();
            onCancel();
          }
        }}
        onBlur={onCancel}
      />
      <button
        type="button"
        data-control={`${control}-confirm`}
        className="btn-icon"
        title={confirmTitle}
        onMouseDown={(e) => e.preventDefault()}
        onClick={(e) => {
          e.stopPropagation();
          onCommit();
        }}
      >
        ✓
      </button>
      <button
        type="button"
        data-control={`${control}-cancel`}
        className="btn-icon"
        title="Cancel (Esc)"
        onMouseDown={(e) => e.preventDefault()}
        onClick={(e) => {
          e.stopPropagation();
          onCancel();
        }}
      >
        ✕
      </button>
    </span>
  );
}
