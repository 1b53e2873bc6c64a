#pragma once

// Uploads and downloads: the registry of running transfers, the download engine's remote file
// system over the SFTP client, and the jobs that run one transfer with its progress events.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/events.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "files/download.hpp"
#include "files/remote_fs.hpp"
#include "files/upload_source.hpp"
#include "sftp/sftp_client.hpp"

namespace kd {

// A running transfer's id and cancel flag.
struct RegisteredTransfer {
    std::string transfer_id;  // random version 4 UUID, 36 characters
    std::shared_ptr<CancelFlag> cancel;
};

// The running transfers of the app. Each call takes the lock alone, for one insert, lookup or
// removal.
class TransferRegistry {
  public:
    RegisteredTransfer add();
    void remove(const std::string& transfer_id);
    // Sets the flag of the transfer with exactly this id; an unknown id changes nothing.
    void cancel(const std::string& transfer_id);
    bool empty() const;

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<CancelFlag>> transfers_;
};

// Removes the entry when the transfer ends, on every path.
class TransferRegistration {
  public:
    explicit TransferRegistration(TransferRegistry& r) : r_(r), t_(r.add()) {}
    ~TransferRegistration() { r_.remove(t_.transfer_id); }
    TransferRegistration(const TransferRegistration&) = delete;
    TransferRegistration& operator=(const TransferRegistration&) = delete;
    const std::string& id() const { return t_.transfer_id; }
    CancelFlag& cancel() const { return *t_.cancel; }

  private:
    TransferRegistry& r_;
    RegisteredTransfer t_;
};

// The download engine's requests on one SFTP client; file reads go through the pipelined
// reader, so a file's blocks are in flight while earlier ones are written out.
class SftpRemoteFs : public RemoteFs {
  public:
    // With `stop`, a file's reads stop waiting for the server once it is set.
    explicit SftpRemoteFs(SftpClient& c, const CancelFlag* stop = nullptr) : c_(c), stop_(stop) {}
    Result<RemoteAttrs> lstat(const std::string& path) override;
    Result<std::unique_ptr<RemoteDirReader>> open_dir(const std::string& path) override;
    Result<std::unique_ptr<RemoteFileReader>> open_read(const std::string& path) override;
    std::unique_ptr<RemoteFileFetch> fetch(const std::string& path, std::uint64_t size) override;

  private:
    SftpClient& c_;
    const CancelFlag* stop_;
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
Result<std::string> run_sftp_upload(TransferRegistry& transfers, SftpClient& c,
                                    UploadSource& source, const UploadJob& job, EventSink& sink);

// What one download needs besides its remote file system.
struct DownloadJob {
    std::string tab_id;
    std::string remote_path;  // as the user chose it; the engine trims trailing "/"
    std::string session_id;
    std::string transfer_id;
    std::filesystem::path local_path;  // from validate_local_path in write mode
    const CancelFlag& cancel;
};

// Runs the download on the calling thread with its progress events on
// "sftp-download-progress-{tab}", and after a failure the one "error" or "cancelled" event.
// Returns the engine's result; a failed emit is ignored.
Result<void> download_blocking_body(const DownloadJob& job, RemoteFs& remote, EventSink& sink,
                                    const DownloadLimits& limits = {});

}  // namespace kd
