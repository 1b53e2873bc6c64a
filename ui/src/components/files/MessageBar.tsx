/** A one-line message with its own close button. */
export function MessageBar({
  control,
  className,
  role,
  text,
  onDismiss,
}: {
  /** The name of its close button among the panel's controls. */
  control: string;
  className: string;
  role: "status" | "alert";
  text: string;
  onDismiss: () => void;
}) {
  return (
    <div className={className} role={role}>
      <span>{text}</span>
      <button type="button" data-control={control} className="btn-icon" aria-label="Dismiss" onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}
