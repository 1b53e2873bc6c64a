#pragma once

// The two steps of an import: a preview of a file's sessions with duplicates marked, and the
// creation of the chosen ones (with their folders) in the store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "import/records.hpp"
#include "session_store/records.hpp"

namespace kd {

class StoreHandle;

// Checks the file at `path` (resolved, regular, not inside `data_dir`, at most
// MAX_IMPORT_FILE_SIZE) and reads it through one descriptor. `data_dir` nullopt: no folder
// is refused.
Result<std::string> read_import_file(std::string_view path,
                                     const std::optional<std::filesystem::path>& data_dir);

// The reader of `format` on the file's content, within `limits`; when it found more than it
// kept, a last warning says how many were left out.
ReaderOutput read_sessions(ImportFormat format, std::string_view bytes,
                           const ReaderLimits& limits = {});

// Gives each candidate a fresh id and marks (and unselects) those equal to a stored session:
// host equal ignoring ASCII case, port and user name equal.
void mark_duplicates(std::vector<ImportCandidate>& candidates, const std::vector<Session>& stored);

// The store's lock is held only for the vault check and the duplicate marking; the data
// folder refused is ".keldarion" in the user's home.
Result<ImportPreview> import_preview(StoreHandle& h, std::string_view path,
                                     const std::optional<std::string>& format);

// Holds the store's lock throughout. The folders and sessions are made in memory and saved
// once; when that save fails they are made again and saved one by one, each failed save
// becoming an error line.
Result<ImportResult> import_execute(StoreHandle& h, const std::vector<ImportCandidate>& candidates);

}  // namespace kd
