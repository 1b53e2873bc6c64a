#pragma once

#include <filesystem>
#include <optional>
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

// Creates `dir` (and missing parents) as 0700; a folder that is there loses what is looser than
// private (group and other bits) and nothing else: one its owner made read-only stays so. The
// error is the system's text.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Why the folder `dir` cannot take changes ("Read-only file system", "Permission denied" for a
// folder its owner made read-only, which root could still write), or nullopt.
std::optional<std::string> folder_read_only_cause(const std::filesystem::path& dir);

// Whether anything is at `path`: a link counts, even one to nothing. Only a clear "no such
// entry" is none; any other error counts as there, so nothing is written over what could not be
// looked at.
bool entry_exists(const std::filesystem::path& path);

// The one loop that writes a whole buffer to `fd`: 0, or the errno that stopped it (a write that
// takes nothing is no progress: EIO).
int write_whole(int fd, std::string_view text);

// The one loop that reads `fd` to its end, or to `limit` bytes; the error is the errno.
tl::expected<std::string, int> read_whole(int fd, std::size_t limit = std::string::npos);

// Opens `path` for writing with O_CREAT|O_TRUNC|O_NOFOLLOW and mode 0600 (forced with fchmod,
// so an existing file is tightened too).
Result<UniqueFd> open_private_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `text` (mode 0600), flushed to disk when `sync`. A
// failure halfway can leave a truncated file; prefer the atomic form for anything that must
// not be lost.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text,
                                bool sync = false);

// How a replacement failed: writing its temporary file, or putting it in place.
struct ReplaceFailure {
    enum class Step { Write, Rename };
    Step step = Step::Write;
    std::string text;  // the system's words
};

// The one atomic replacement of a data-folder file: `text` goes whole to `temp` (mode 0600,
// flushed when `sync`), is renamed over `path`, and the folder flushed. On any failure the
// target keeps its old content and the temporary file is removed.
tl::expected<void, ReplaceFailure> replace_private_file(const std::filesystem::path& path,
                                                        const std::filesystem::path& temp,
                                                        std::string_view text, bool sync = true);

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
