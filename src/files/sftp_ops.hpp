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
// A UTF-8 text file of at most `limit` bytes.
Result<std::string> read_remote_text(SftpClient& c, std::string_view path, std::uint64_t limit);
// Saves `content` over `path` without ever leaving it truncated (see write_file_replacing).
Result<void> write_remote_text(SftpClient& c, std::string_view path, std::string_view content);
Result<void> make_remote_dir(SftpClient& c, std::string_view path);
Result<void> rename_remote(SftpClient& c, std::string_view from, std::string_view to);

}  // namespace kd
