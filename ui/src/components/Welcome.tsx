import { dispatchPageEvent } from "../lib/events";

export function Welcome() {
  return (
    <div className="welcome">
      <div className="welcome__inner">
        <div className="welcome__eyebrow">SSH Client</div>
        <h1 className="welcome__title">
          Welcome to <span className="welcome__brand">Keldarion</span>
        </h1>
        <p className="welcome__lead">Connect to your servers. Manage files. All in one place.</p>
        <button type="button" className="btn" onClick={() => dispatchPageEvent("keldarion:open-import")}>
          Import from another app
        </button>
        <p className="welcome__hint">
          Right-click the sidebar or click <kbd className="welcome__key">+ Add Server</kbd> below to get started.
        </p>
      </div>
    </div>
  );
}
