/** Cancel, and the submit button of a dialog that creates or edits a record. */
export function SaveFooter({
  saving,
  editing,
  disabled,
  onCancel,
}: {
  saving: boolean;
  editing: boolean;
  disabled: boolean;
  onCancel: () => void;
}) {
  return (
    <div className="dialog-footer">
      <button type="button" className="btn" onClick={onCancel}>
        Cancel
      </button>
      <button type="submit" className="btn btn-primary" disabled={disabled}>
        {saving ? "Saving..." : editing ? "Save" : "Create"}
      </button>
    </div>
  );
}
