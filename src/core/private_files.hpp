#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kd {

// The data folder is readable by its owner only: the folder is 0700 and every file written
// in it, temporary files included, is 0600 whatever the umask. Every writer of the data
// folder goes through these helpers.

// The system's text for an errno value ("No such file or directory").
std::string os_error_text(int errnum);

// Creates `dir` (and missing parents) and sets the folder itself to 0700. The error is the
// system's text.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Opens `path` for writing with O_CREAT|O_TRUNC|O_NOFOLLOW and mode 0600 (forced with fchmod,
// so an existing file is tightened too).
Result<UniqueFd> open_private_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `text` (mode 0600), flushed to disk when `sync`. A
// failure halfway can leave a truncated file; prefer the atomic form for anything that must
// not be lost.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text,
                                bool sync = false);

// Writes `text` to the name with the extension replaced by "tmp" ("master.json" ->
// "master.tmp"), flushes it to disk, renames it over `path` and flushes the folder. On any
// failure the target keeps its old content and the temporary file is removed. Without `sync`
// nothing is flushed: the rename still keeps a killed program from leaving half a file.
Result<void> write_private_file_atomic(const std::filesystem::path& path, std::string_view text,
                                       bool sync = true);

// Replaces a file of the user's (not the data folder's): the text goes to a new file with a
// random name beside `path`, created exclusively and never through a link, with the mode of
// an existing target (0600 for a new one); it is flushed, renamed over `path`, and the
// folder flushed. On any failure the target is as it was and the temporary file is gone.
Result<void> replace_user_file(const std::filesystem::path& path, std::string_view text);

// Flushes a folder: a rename is durable only once the folder that holds the name is. The
// error is the system's text; "" is the current folder.
Result<void> sync_dir(const std::filesystem::path& dir);

// Reads a whole file; the error is the system's text.
Result<std::string> read_file_text(const std::filesystem::path& path);

// Whether a link() that failed with `error` did so because the file system has no hard links.
bool takes_no_hard_links(int error);

// Moves a file that cannot be used out of the way of the next write, never over another name:
// "name.json" -> "name.json.corrupt-20240131T120000Z" (a number added when taken). Returns the
// new path; the error is the system's text.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

}  // namespace kd
