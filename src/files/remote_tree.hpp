#pragma once

// Delete, copy and move on the server, file by file and folder by folder, over one SFTP
// session. The walks run on the caller's thread, bounded by MAX_TREE_DEPTH; a tree removal
// keeps many REMOVEs of one folder in flight, and a tree copy several files (each file's own
// requests in their order, its data pipelined by the client).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "files/download.hpp"
#include "sftp/sftp_client.hpp"

namespace kd {

// One buffer per copied file, reused for each of its reads.
inline constexpr std::size_t TRANSFER_BUFFER_BYTES = 8 * 1024 * 1024;

inline constexpr const char* TREE_TOO_DEEP =
    "Directory tree too deep (over 100 levels). Aborting to prevent issues.";

struct RemoteEntryClass {
    bool is_link = false;
    bool is_dir = false;
    // Known to be neither a regular file, a folder nor a link (a FIFO, a socket, a device).
    bool is_special = false;
};

// Copies the regular file `source` to `dest` through a temporary file beside it, so a copy
// that fails part-way leaves an existing `dest` as it was.
Result<void> copy_remote_file(SftpClient& c, const std::string& source, const std::string& dest);
// From the listing's permissions when they say folder or link, else from an LSTAT (a failed
// LSTAT gives no flag at all).
RemoteEntryClass classify_remote_entry(SftpClient& c, const std::string& path,
                                       std::optional<std::uint32_t> listed_permissions);
// Removes `path` and everything below it; links are unlinked, never followed. A folder over
// MAX_TREE_DEPTH levels down is refused; the files of one at that level are removed, as a copy
// makes them.
Result<void> remove_remote_tree(SftpClient& c, const std::string& path, std::uint32_t depth);
// Copies the folder `source` into `dest` (created when missing, merged into when present).
// Links and special files are not copied; their paths go to `skipped` when given. Folders are
// made in listing order before their files; the error is the first in that order, and a file
// after it is in place only when it was finished by then.
Result<void> copy_remote_tree(SftpClient& c, const std::string& source, const std::string& dest,
                              std::uint32_t depth, std::vector<std::string>* skipped = nullptr);

// Where a copy or move of `source` into `dest_dir` lands: `dest_dir` joined with the source's
// last name, which may hold neither ".." nor a backslash.
Result<std::string> build_dest_path(std::string_view source, std::string_view dest_dir);

Result<void> delete_remote(SftpClient& c, const std::string& path);
// A link found where the copy or move would write is never followed: refused before anything is
// written ("Destination {path} is a symbolic link"). A folder copy puts the links and special
// files it left out into `skipped` when given.
Result<void> copy_remote(SftpClient& c, const std::string& source, const std::string& dest_dir,
                         std::vector<std::string>* skipped = nullptr);
Result<void> move_remote(SftpClient& c, const std::string& source, const std::string& dest_dir);

}  // namespace kd
