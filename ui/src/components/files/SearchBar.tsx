// The search field over the list, opened with Ctrl/Cmd+F.
import type { Ref } from "react";
import { SearchIcon } from "../Icons";
import { plural, type FilesController } from "./filesController";

export function SearchBar({
  ctl,
  text,
  matches,
  inputRef,
}: {
  ctl: FilesController;
  text: string;
  matches: number;
  inputRef: Ref<HTMLInputElement>;
}) {
  return (
    <div className="sftp-search">
      <SearchIcon size={12} />
      <input
        ref={inputRef}
        data-control="files-search"
        className="sftp-search-input"
        aria-label="Search files"
        placeholder="Search files..."
        value={text}
        spellCheck={false}
        onChange={(e) => ctl.setSearchText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            ctl.closeSearch();
          }
        }}
      />
      {text !== "" && <span className="sftp-search-count">{plural(matches, "match", "matches")}</span>}
      <button
        type="button"
        data-control="files-search-close"
        className="btn-icon"
        aria-label="Close search"
        onClick={() => ctl.closeSearch()}
      >
        ✕
      </button>
    </div>
  );
}
