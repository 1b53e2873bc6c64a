#pragma once

// The save through a temporary file beside the target, over the SFTP client.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sftp/sftp_client.hpp"
#include "sftp/sftp_stream.hpp"

namespace kd {

// Which step of a save failed, so callers keep their own step names.
// Replace: the final rename over the target. Check: the caller's check refused the save.
enum class SftpSaveStep { Create, Write, Flush, Replace, Check };
struct SftpSaveError {
    SftpSaveStep step;
    SftpError error;
};

// Writes the new content from `offset` to its end through `w` (a writer placed at `offset`).
using SftpTailFill = std::function<SftpResult<void>(SftpFileWriter& w, std::uint64_t offset)>;

// Asked right before a save touches its target (before the rename, or before the first byte
// written in place): an error refuses the save and leaves the target as it is.
using SftpSaveCheck = std::function<std::optional<SftpError>()>;

// Saves through a temporary file beside `target`: exclusive create (the target's permission
// bits copied), every write and the close acknowledged, then renamed over the target
// (posix-rename@openssh.com when offered, else remove and rename). On failure the temporary
// file is removed and the target is as it was. A symbolic link is followed: the file it leads
// to is the one replaced. Where a temporary file cannot work (the target is not a regular
// file, has other hard links, may not be written, belongs to another owner or group, or the
// folder refuses the temporary file for want of permission) it writes the target in place:
// first the server is asked whether the growth fits (statvfs@openssh.com, where offered; where
// it cannot say, the growth is written first, by `tail` or as zeros, and a failure there sets
// the old size back), then the new bytes go over the old ones and the size is set last, so a
// failure part-way leaves the old bytes past those written, and says the file was partly
// written. Any other failure to
// make the temporary file fails the save at its Create step. The temporary file's name is noted
// with the client until it is renamed or removed. `fill` writes the content through the
// writer; `new_size`, when known, is how many bytes it writes.
// `copied_from` names the source of a copy: its target is never written in place where it may
// be that source (through a link, or by a hard link), and hard links of the target are not kept.
tl::expected<void, SftpSaveError> write_file_replacing(
    SftpClient& c, std::string_view target,
    const std::function<SftpResult<void>(SftpFileWriter&)>& fill,
    std::optional<std::uint64_t> new_size = std::nullopt, std::string_view copied_from = {},
    const SftpTailFill& tail = {}, const SftpSaveCheck& check = {});

// The same save in steps, for writers that must know the file can be created before they
// start: begin() opens the temporary file (or the target, where a temporary file cannot work),
// the caller writes through writer(), commit() waits for every acknowledgement, sets the size
// of a target written in place, closes and renames. Dropped before a successful commit, it
// releases the handle and removes the temporary file, so the target is as it was (a target
// written in place keeps its old bytes past those written, and its old size or more).
class SftpReplacingWriter {
  public:
    static tl::expected<std::unique_ptr<SftpReplacingWriter>, SftpSaveError> begin(
        SftpClient& c, std::string_view target, std::string_view copied_from = {},
        std::optional<std::uint64_t> new_size = std::nullopt, const SftpTailFill& tail = {},
        const SftpSaveCheck& check = {});
    ~SftpReplacingWriter();
    SftpReplacingWriter(const SftpReplacingWriter&) = delete;
    SftpReplacingWriter& operator=(const SftpReplacingWriter&) = delete;

    SftpFileWriter& writer() { return *writer_; }
    bool in_place() const { return in_place_; }
    // Bytes may have reached a target written in place: dropping the writer leaves it partly
    // written.
    bool partly_written() const;
    // A failure of writing or flushing, told as far as the server lets us know: a file system
    // out of space says so (instead of a bare "Failure"), and the text ends by saying that the
    // target was partly written when it was (see stopped()). Ask before dropping the writer:
    // the temporary file's space is still taken then.
    SftpError explain(SftpError e);
    // The text of a write that stops here for any reason (a local read error, a cancel), with
    // " (the file was partly written)" added where it was. Only a write in place that was told
    // so leaves the record when dropped part-way; one dropped untold stays there, and the next
    // session says it.
    std::string stopped(std::string text);
    // Dropped without waiting long for the server (a cancel): the temporary file's removal
    // is awaited for two seconds at most, and without an answer its name stays on record until
    // the next session.
    void hurry() { hurry_ = true; }
    tl::expected<void, SftpSaveError> commit();

  private:
    SftpReplacingWriter(SftpClient& c, std::string target, std::string tmp, SftpHandle h,
                        bool target_existed);

    SftpClient& c_;
    std::string target_;
    std::string tmp_;  // empty when writing the target in place, or once renamed
    SftpHandle h_;
    bool target_existed_ = false;
    bool in_place_ = false;
    bool open_ = true;
    bool sent_ = false;  // the writer sent bytes (kept once the writer is gone)
    bool committed_ = false;
    bool told_ = false;  // the caller has the text that says the file was partly written
    bool hurry_ = false;
    SftpSaveCheck check_;  // asked before the rename
    std::unique_ptr<SftpFileWriter> writer_;
};

// The folder a remote path names its entry in ("." for a bare name, "/" for one at the root).
std::string folder_of_remote(std::string_view path);

inline constexpr std::string_view SFTP_READ_ONLY_TEXT =
    "The file system on the server is read-only";

// Why a request that the server answered with a plain failure failed, when its file system
// says: mounted read-only (SFTP_READ_ONLY_TEXT), or no room left (free bytes below one write
// block, or no free inode): "No space left on the server: {n} bytes free" (", no free inode"
// added when that is why). None when the server cannot tell or neither is why.
std::optional<std::string> sftp_file_system_text(SftpClient& c, std::string_view path,
                                                 const SftpError& e);

}  // namespace kd
