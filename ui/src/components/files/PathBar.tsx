// The browser's way around folders: the navigation row with its editable path, the quick
// folders and the breadcrumb.
import { useState } from "react";
import { CopyIcon, RefreshIcon } from "../Icons";
import { QUICK_PATHS, breadcrumbs, dirTooltip, lastSegment, normalizeTypedPath, upPath } from "./browserModel";
import type { FilesController } from "./filesController";

export function NavBar({
  ctl,
  currentPath,
  canGoBack,
  usable,
}: {
  ctl: FilesController;
  currentPath: string;
  canGoBack: boolean;
  usable: boolean;
}) {
  const [pathEditing, setPathEditing] = useState(false);
  const [pathText, setPathText] = useState("");

  function commitTypedPath() {
    const path = normalizeTypedPath(pathText);
    setPathEditing(false);
    if (path !== null) ctl.listing.goToTyped(path);
  }

  return (
    <div className="sftp-nav">
      <button
        type="button"
        data-control="files-back"
        className="btn-icon"
        title="Go back"
        disabled={!usable || !canGoBack}
        onClick={() => ctl.listing.goBack()}
      >
        ←
      </button>
      <button
        type="button"
        data-control="files-up"
        className="btn-icon"
        title="Go to parent folder"
        disabled={!usable || currentPath === "/"}
        onClick={() => ctl.goTo(upPath(currentPath))}
      >
        ↑
      </button>
      <button
        type="button"
        data-control="files-root"
        className="btn-icon"
        title="Go to root"
        disabled={!usable}
        onClick={() => ctl.goTo("/")}
      >
        /
      </button>
      <button
        type="button"
        data-control="files-refresh"
        className="btn-icon"
        title="Refresh"
        disabled={!usable}
        onClick={() => ctl.listing.refresh()}
      >
        <RefreshIcon size={13} />
      </button>
      {pathEditing ? (
        <input
          data-control="files-path"
          className="sftp-path-input"
          aria-label="Directory path"
          spellCheck={false}
          autoFocus
          value={pathText}
          onFocus={(e) => e.currentTarget.select()}
          onChange={(e) => setPathText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              commitTypedPath();
            } else if (e.key === "Escape") {
              e.preventDefault();
              setPathEditing(false);
            }
          }}
          onBlur={() => setPathEditing(false)}
        />
      ) : (
        <button
          type="button"
          data-control="files-path"
          className="sftp-path-bar"
          title={`${currentPath}\nClick to edit or paste a path`}
          disabled={!usable}
          onClick={() => {
            setPathText(currentPath);
            setPathEditing(true);
          }}
        >
          {lastSegment(currentPath)}
        </button>
      )}
      <button type="button" data-control="files-close" className="btn-icon" title="Close" onClick={() => ctl.close()}>
        ×
      </button>
    </div>
  );
}

export function QuickPaths({ ctl, usable }: { ctl: FilesController; usable: boolean }) {
  return (
    <div className="sftp-quick">
      {QUICK_PATHS.map((q) => (
        <button
          key={q.label}
          type="button"
          data-control={`files-quick-${q.label}`}
          className="sftp-quick-btn"
          title={dirTooltip(q.target)}
          disabled={!usable}
          onClick={() => ctl.goTo(q.target)}
        >
          {q.label}
        </button>
      ))}
    </div>
  );
}

export function Breadcrumbs({
  ctl,
  currentPath,
  usable,
}: {
  ctl: FilesController;
  currentPath: string;
  usable: boolean;
}) {
  const crumbs = breadcrumbs(currentPath);
  return (
    <div className="sftp-breadcrumb">
      <button
        type="button"
        data-control="files-crumb:/"
        className="sftp-breadcrumb-item"
        title={dirTooltip("/")}
        disabled={!usable}
        onClick={() => ctl.goTo("/")}
      >
        /
      </button>
      {crumbs.map((c, i) => (
        <span key={c.path} className="sftp-breadcrumb-part">
          <span className="sftp-breadcrumb-sep">/</span>
          <button
            type="button"
            data-control={`files-crumb:${c.path}`}
            className={
              i === crumbs.length - 1 ? "sftp-breadcrumb-item sftp-breadcrumb-item--active" : "sftp-breadcrumb-item"
            }
            title={dirTooltip(c.path)}
            disabled={!usable}
            onClick={() => ctl.goTo(c.path)}
          >
            {c.name}
          </button>
        </span>
      ))}
      <button
        type="button"
        data-control="files-copy-path"
        className="btn-icon"
        title="Copy path to clipboard"
        disabled={!usable}
        onClick={() => ctl.clipboard.copyPath()}
      >
        <CopyIcon size={13} />
      </button>
    </div>
  );
}
