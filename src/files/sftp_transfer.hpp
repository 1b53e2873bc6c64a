#pragma once

// Uploads and downloads over the SFTP client: the download engine's remote file system, and
// the upload from an opened local file to a remote path.

#include <string>

#include "core/events.hpp"
#include "core/result.hpp"
#include "files/remote_fs.hpp"
#include "files/upload_source.hpp"
#include "sftp/sftp_client.hpp"
#include "sftp/sftp_manager.hpp"

namespace kd {

// The download engine's requests on one SFTP client; file reads go through the pipelined
// reader, so a file's blocks are in flight while earlier ones are written out.
class SftpRemoteFs : public RemoteFs {
  public:
    explicit SftpRemoteFs(SftpClient& c) : c_(c) {}
    Result<RemoteAttrs> lstat(const std::string& path) override;
    Result<std::unique_ptr<RemoteDirReader>> open_dir(const std::string& path) override;
    Result<std::unique_ptr<RemoteFileReader>> open_read(const std::string& path) override;
    std::unique_ptr<RemoteFileFetch> fetch(const std::string& path, std::uint64_t size) override;

  private:
    SftpClient& c_;
};

struct UploadJob {
    std::string tab_id;
    std::string remote_path;
    std::string session_id;
};

// Writes `source` to a temporary file beside `remote_path` and renames it over the target
// once every byte is acknowledged. Before anything is registered the target is looked at and
// the temporary file created ("Failed to create remote file: {}", no event). Then the
// transfer is registered, "sftp-upload-progress-{tab}" reports 0 and every block, and one
// final event ends it. A failed or cancelled upload removes its temporary file and leaves the
// remote file as it was. Returns the transfer id.
Result<std::string> run_sftp_upload(SftpManager& m, SftpClient& c, UploadSource& source,
                                    const UploadJob& job, EventSink& sink);

}  // namespace kd
