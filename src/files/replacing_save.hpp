#pragma once

// The save through a temporary file beside the target, over the SFTP client.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sftp/sftp_client.hpp"
#include "sftp/sftp_stream.hpp"

namespace kd {

// Which step of a save failed, so callers keep their own step names.
// Replace: the final rename over the target.
enum class SftpSaveStep { Create, Write, Flush, Replace };
struct SftpSaveError {
    SftpSaveStep step;
    SftpError error;
};

// Saves through a temporary file beside `target`: exclusive create (the target's permission
// bits copied), every write and the close acknowledged, then renamed over the target
// (posix-rename@openssh.com when offered, else remove and rename). On failure the temporary
// file is removed and the target is as it was. Where a temporary file cannot work (the target
// is a link or not a regular file, has other hard links, may not be written, belongs to another
// owner or group, or the folder refuses the temporary file for want of permission) it writes
// the target in place (create and truncate); any other failure to make the temporary file
// fails the save at its Create step. The temporary file's name is noted with the client until
// it is renamed or removed. `fill` writes the content through the writer.
// `copied_from` names the source of a copy: its target is never written in place where it may
// be that source (through a link, or by a hard link), and hard links of the target are not kept.
tl::expected<void, SftpSaveError> write_file_replacing(
    SftpClient& c, std::string_view target,
    const std::function<SftpResult<void>(SftpFileWriter&)>& fill,
    std::string_view copied_from = {});

// The same save in steps, for writers that must know the file can be created before they
// start: begin() opens the temporary file (or the target, where a temporary file cannot work),
// the caller writes through writer(), commit() waits for every acknowledgement, closes and
// renames. Dropped before a successful commit, it releases the handle and removes the
// temporary file, so the target is as it was (a target written in place stays as far as it
// was written).
class SftpReplacingWriter {
  public:
    static tl::expected<std::unique_ptr<SftpReplacingWriter>, SftpSaveError> begin(
        SftpClient& c, std::string_view target, std::string_view copied_from = {});
    ~SftpReplacingWriter();
    SftpReplacingWriter(const SftpReplacingWriter&) = delete;
    SftpReplacingWriter& operator=(const SftpReplacingWriter&) = delete;

    SftpFileWriter& writer() { return *writer_; }
    bool in_place() const { return tmp_.empty(); }
    tl::expected<void, SftpSaveError> commit();

  private:
    SftpReplacingWriter(SftpClient& c, std::string target, std::string tmp, SftpHandle h,
                        bool target_existed);

    SftpClient& c_;
    std::string target_;
    std::string tmp_;  // empty when writing the target in place, or once renamed
    SftpHandle h_;
    bool target_existed_ = false;
    bool open_ = true;
    std::unique_ptr<SftpFileWriter> writer_;
};

}  // namespace kd
