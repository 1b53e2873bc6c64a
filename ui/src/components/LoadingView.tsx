export function LoadingView({ withText = false }: { withText?: boolean }) {
  return (
    <div className="loading-view" role="status" aria-label="Loading">
      <div className="loading-ring" />
      {withText && <div className="loading-text">Loading…</div>}
    </div>
  );
}
