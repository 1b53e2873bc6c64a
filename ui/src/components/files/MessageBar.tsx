/** A one-line message with its own close button. */
export function MessageBar({
  className,
  role,
  text,
  onDismiss,
}: {
  className: string;
  role: "status" | "alert";
  text: string;
  onDismiss: () => void;
}) {
  return (
    <div className={className} role={role}>
      <span>{text}</span>
      <button type="button" className="btn-icon" aria-label="Dismiss" onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}
