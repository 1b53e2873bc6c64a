#pragma once

// The file operations of the Files panel over one SFTP session, with the user's texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "sftp/sftp_client.hpp"

namespace kd {

inline constexpr std::uint64_t MAX_READ_FILE_BYTES = 2 * 1024 * 1024;

struct SftpEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> modified;
    std::optional<std::string> permissions;
};

// "rwxr-xr-x": the nine permission bits, nothing else.
// "File is too large ({size} MB). Maximum is {limit} MB. …", the size in MiB to a tenth, rounded
// up.
std::string file_too_large_text(std::uint64_t size, std::uint64_t limit);

std::string format_permissions(std::uint32_t mode);
// Directories first, then names by their full Unicode lower-case form as UTF-8 bytes.
bool compare_sftp_entries(const SftpEntry& a, const SftpEntry& b);
// Stable: entries equal by that order keep theirs.
void sort_sftp_entries(std::vector<SftpEntry>& entries);
// `dir` and `name` joined with one "/" (none added when `dir` ends with one).
std::string join_remote_path(std::string_view dir, std::string_view name);

// The whole directory without "." and "..", sorted. "SFTP_NOT_FOUND: {}" when the server says
// the path does not exist, "read_dir failed: {}" for any other failure.
Result<std::vector<SftpEntry>> list_remote_dir(SftpClient& c, std::string_view path);
// What tells one version of a file from another: the size and modification time of the file the
// path leads to (links followed; SFTP version 3 gives whole seconds), and a digest of its bytes,
// which tells a change within the same second at the same size. As text:
// "{size}:{mtime or -}:{sha256 hex}".
struct RemoteStamp {
    std::uint64_t size = 0;
    std::optional<std::uint32_t> mtime;
    std::string digest;
    std::string text() const;
};

// Starts the error of a save refused because the file is no longer the version it was read as.
inline constexpr const char* SFTP_CONFLICT = "SFTP_CONFLICT: ";

// A UTF-8 text file of at most `limit` bytes; `stamp`, when given, gets the version read.
Result<std::string> read_remote_text(SftpClient& c, std::string_view path, std::uint64_t limit,
                                     RemoteStamp* stamp = nullptr);
// Saves `content` over `path` without ever leaving it truncated (see write_file_replacing).
// With `expected` (a stamp's text), only while the file is still that version: checked in the
// save, right before the new content takes the file's place (before any byte is written where
// it is written in place), its bytes compared and its size and time looked at once more last;
// otherwise "SFTP_CONFLICT: The file changed on the server since it was read". `saved`, when
// given, gets the version written (without a time when the look after the save fails).
Result<void> write_remote_text(SftpClient& c, std::string_view path, std::string_view content,
                               const std::optional<std::string>& expected = std::nullopt,
                               RemoteStamp* saved = nullptr);
// The entry of `path` as its folder's listing shows it (not following a link).
Result<SftpEntry> remote_entry(SftpClient& c, std::string_view path);
Result<void> make_remote_dir(SftpClient& c, std::string_view path);
Result<void> rename_remote(SftpClient& c, std::string_view from, std::string_view to);

}  // namespace kd
