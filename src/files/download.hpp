#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "files/remote_fs.hpp"
#include "files/transfer_progress.hpp"

namespace kd {

// The largest single file a transfer takes; messages call it "500 MB".
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 524'288'000;
inline constexpr int MAX_TREE_DEPTH = 100;
inline constexpr std::size_t DOWNLOAD_BUFFER_BYTES = 65'536;

// Bounds of one download: the per-file size, the depth of directories that are listed, the
// names of one listing and the entries of the whole tree (the root counts), and the path
// text (remote and archive paths, in bytes) of the plan.
struct DownloadLimits {
    std::uint64_t max_file_bytes = MAX_DOWNLOAD_BYTES;
    int max_depth = MAX_TREE_DEPTH;
    std::size_t max_entries = 100'000;
    std::uint64_t max_path_bytes = 16'777'216;
};

// Other: a FIFO, a socket or a device, never opened.
enum class RemoteKindTag { File, Directory, Symlink, Other };

struct RemoteKind {
    RemoteKindTag tag = RemoteKindTag::File;
    std::uint64_t size = 0;  // files only; 0 when the server sent none
};

// "Transfer cancelled" once the flag is set.
Result<void> check_transfer_cancelled(const CancelFlag& cancel);

// Refuses names that cannot be one archive entry or one local name: empty, over 255 bytes,
// "." or "..", "/", ":" or "\", control characters. "Unsafe archive entry name: {}" with the
// name quoted (see quote_entry_name).
Result<void> validate_entry_name(std::string_view name);

// What an archive does with a name a listing gave: the names that could reach outside the
// archive (empty, "." or "..", holding "/", over 255 bytes) end the download; the ones a ZIP
// reader could misread (":", "\", control characters) are left out, as links are.
enum class EntryNameUse { Take, Skip, Refuse };
EntryNameUse entry_name_use(std::string_view name);

// The name in double quotes; `"` and `\` escaped, tab, CR, LF and NUL as \t \r \n \0, other
// control characters as \u{hex}; bytes that are not UTF-8 shown as U+FFFD.
std::string quote_entry_name(std::string_view name);

// LSTAT and classify by the file-type bits; other types (sockets, FIFOs, devices) are Other; a
// reply without permissions gives "Unsupported remote file type: {}".
Result<RemoteKind> inspect_remote_path(RemoteFs& fs, const std::string& path);

// The entries of a directory without "." and "..". Reading stops after `max_names` + 1 names
// (the handle is closed) with "Directory contains too many entries".
Result<std::vector<RemoteDirEntry>> list_remote_entries(RemoteFs& fs, const std::string& path,
                                                        std::size_t max_names);

using DownloadReporter = std::function<void(const DownloadReport&)>;

struct DownloadRequest {
    RemoteFs& remote;
    std::string remote_path;
    // Validated beforehand; its folder must exist.
    std::filesystem::path local_path;
    const CancelFlag& cancel;
    DownloadReporter report;
    DownloadLimits limits{};
};

// Downloads a remote file, or a remote directory as one ZIP archive named after it, into
// `local_path`. Everything is planned first ("preparing"), written to a temporary file
// beside the target ("transferring"), flushed and renamed over the target ("complete").
// Symbolic links, FIFOs, sockets and devices below the root, and entries whose names an archive
// cannot hold safely (entry_name_use), are left out and reported as skipped paths. A single
// file's remote name is not used locally. Files listed as
// regular files are planned without an LSTAT of their own; each is looked at again just
// before it is read, several files ahead (RemoteFs::fetch). On any failure
// or cancel the target is as it was and no temporary file remains.
Result<void> run_sftp_download(const DownloadRequest& req);

}  // namespace kd
