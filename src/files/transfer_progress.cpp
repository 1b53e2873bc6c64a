/*
 * Turns transfer state into the text of progress events: the status and direction words, the
 * per-tab event name, the JSON payload and the name shown for a path. DownloadProgressReporter
 * keeps the latest download report in one TransferProgress and sends it through its emit callback
 * when the phase changes or enough time has passed. finish_failed sends that same state once more
 * with a failure status.
 */
#include "files/transfer_progress.hpp"

#include "core/event_names.hpp"
#include "core/json_text.hpp"
#include "files/remote_names.hpp"

namespace kd {

std::string_view transfer_status_text(TransferStatus s) {
    switch (s) {
        case TransferStatus::Progress:
            return "progress";
        case TransferStatus::Done:
            return "done";
        case TransferStatus::Error:
            return "error";
        case TransferStatus::Cancelled:
            return "cancelled";
    }
    // A value outside the four enumerators falls through the switch and reads as "error".
    return "error";
}

std::string_view transfer_direction_text(TransferDirection d) {
    return d == TransferDirection::Upload ? "upload" : "download";
}

std::string transfer_event_name(TransferDirection d, std::string_view tab_id) {
    return d == TransferDirection::Upload ? events::sftp_upload_progress(tab_id)
                                          : events::sftp_download_progress(tab_id);
}

std::string transfer_progress_json(const TransferProgress& p) {
    JsonTextWriter w(false);
    w.begin_object();
    w.unsigned_member("bytes_sent", p.bytes_sent);
    w.string_member("direction", transfer_direction_text(p.direction));
    w.string_member("file_name", p.file_name);
    // Absent optionals leave their key out, so upload payloads have no "phase" or "skipped_paths"
    // key at all.
    if (p.phase) w.string_member("phase", *p.phase);
    w.string_member("session_id", p.session_id);
    if (p.skipped_paths) {
        w.key("skipped_paths");
        w.begin_array();
        for (const auto& s : *p.skipped_paths) w.string(s);
        w.end_array();
    }
    w.string_member("status", transfer_status_text(p.status));
    w.string_member("tab_id", p.tab_id);
    w.unsigned_member("total_bytes", p.total_bytes);
    w.string_member("transfer_id", p.transfer_id);
    w.end_object();
    return w.take();
}

// For "a/b//" with "/", end is 2, path becomes "a/b", cut is 1, giving "b"; a path with no
// separator comes back whole.
std::string display_file_name(std::string_view path, std::string_view separators) {
    std::size_t end = path.find_last_not_of(separators);
    if (end == std::string_view::npos) return {};
    path = path.substr(0, end + 1);
    std::size_t cut = path.find_last_of(separators);
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

DownloadProgressReporter::DownloadProgressReporter(TransferProgress base, Emit emit, Clock clock)
    : state_(std::move(base)), emit_(std::move(emit)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    state_.direction = TransferDirection::Download;
    // Both optionals are engaged here so report() can dereference them; the first report compares
    // against "" and, with a non-empty phase, emits at once.
    state_.phase = std::string();
    state_.skipped_paths = std::vector<std::string>();
    last_emit_ = clock_();
}

void DownloadProgressReporter::report(const DownloadReport& r) {
    const auto now = clock_();
    const bool emit_now = r.phase != *state_.phase || now - last_emit_ >= kMinInterval;
    state_.phase = std::string(r.phase);
    state_.bytes_sent = r.bytes_sent;
    state_.total_bytes = r.total_bytes;
    // The engine's list only grows: copy just what is new.
    auto& skipped = *state_.skipped_paths;
    for (std::size_t i = skipped.size(); i < r.skipped_paths.size(); ++i)
        skipped.push_back(remote_name_to_text(r.skipped_paths[i]));
    // A skipped emit still leaves the new values in state_, which finish_failed sends.
    if (!emit_now) return;
    // A report in the complete phase is the download's final "done" event.
    emit(r.phase == kPhaseComplete ? TransferStatus::Done : TransferStatus::Progress);
    last_emit_ = now;
}

void DownloadProgressReporter::finish_failed(std::string_view error_text) {
    emit(error_text == kTransferCancelled ? TransferStatus::Cancelled : TransferStatus::Error);
}

void DownloadProgressReporter::emit(TransferStatus status) {
    state_.status = status;
    emit_(transfer_progress_json(state_));
}

}  // namespace kd
