#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/events.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "files/download.hpp"
#include "files/remote_fs.hpp"
#include "sftp/sftp_manager.hpp"

namespace kd {

// A running transfer's entry in SftpManager::transfers. Each operation takes `transfers_mu`
// alone, for one insert, lookup or removal.
struct RegisteredTransfer {
    std::string transfer_id;  // random version 4 UUID, 36 characters
    std::shared_ptr<CancelFlag> cancel;
};

RegisteredTransfer register_transfer(SftpManager& m);
void unregister_transfer(SftpManager& m, const std::string& transfer_id);
// Sets the flag of the transfer with exactly this id; an unknown id changes nothing.
void cancel_transfer(SftpManager& m, const std::string& transfer_id);

// Removes the entry when the transfer ends, on every path.
class TransferRegistration {
  public:
    explicit TransferRegistration(SftpManager& m) : m_(m), t_(register_transfer(m)) {}
    ~TransferRegistration() { unregister_transfer(m_, t_.transfer_id); }
    TransferRegistration(const TransferRegistration&) = delete;
    TransferRegistration& operator=(const TransferRegistration&) = delete;
    const std::string& id() const { return t_.transfer_id; }
    CancelFlag& cancel() const { return *t_.cancel; }

  private:
    SftpManager& m_;
    RegisteredTransfer t_;
};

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
