import type { Tab } from "../stores/tabStore";

export function StatusBar({ tab }: { tab: Tab }) {
  return (
    <div className="status-bar" data-status={tab.status}>
      <span className={`status-bar__dot status-bar__dot--${tab.status}`} aria-hidden="true" />
      <span className="status-bar__status">{tab.status}</span>
      <span className="status-bar__sep">·</span>
      <span className="status-bar__host">{tab.host}</span>
      <span className="status-bar__sep">·</span>
      <span className="status-bar__user">{tab.username}</span>
    </div>
  );
}
