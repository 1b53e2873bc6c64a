#include "files/transfers.hpp"

#include "core/uuid.hpp"
#include "files/remote_names.hpp"

namespace kd {

RegisteredTransfer register_transfer(SftpManager& m) {
    RegisteredTransfer t{Uuid::random_v4().to_text(), std::make_shared<CancelFlag>()};
    std::lock_guard lk(m.transfers_mu);
    m.transfers.insert_or_assign(t.transfer_id, t.cancel);
    return t;
}

void unregister_transfer(SftpManager& m, const std::string& transfer_id) {
    std::lock_guard lk(m.transfers_mu);
    m.transfers.erase(transfer_id);
}

void cancel_transfer(SftpManager& m, const std::string& transfer_id) {
    std::lock_guard lk(m.transfers_mu);
    if (auto it = m.transfers.find(transfer_id); it != m.transfers.end()) it->second->cancel();
}

Result<void> download_blocking_body(const DownloadJob& job, RemoteFs& remote, EventSink& sink,
                                    const DownloadLimits& limits) {
    const std::string event = transfer_event_name(TransferDirection::Download, job.tab_id);
    TransferProgress base;
    base.direction = TransferDirection::Download;
    base.file_name = display_file_name(remote_name_to_text(job.remote_path), "/");
    base.session_id = job.session_id;
    base.tab_id = job.tab_id;
    base.transfer_id = job.transfer_id;
    DownloadProgressReporter reporter(
        std::move(base), [&](const std::string& payload) { sink.emit(event, payload); });
    DownloadRequest req{remote,
                        job.remote_path,
                        job.local_path,
                        job.cancel,
                        [&](const DownloadReport& r) { reporter.report(r); },
                        limits};
    auto result = run_sftp_download(req);
    if (!result) reporter.finish_failed(result.error());
    return result;
}

}  // namespace kd
