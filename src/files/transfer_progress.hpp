#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd {

enum class TransferStatus { Progress, Done, Error, Cancelled };
enum class TransferDirection { Upload, Download };

// "progress", "done", "error", "cancelled".
std::string_view transfer_status_text(TransferStatus s);
std::string_view transfer_direction_text(TransferDirection d);

// Phases of a download.
inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseTransferring = "transferring";
inline constexpr std::string_view kPhaseComplete = "complete";

inline constexpr const char* kTransferCancelled = "Transfer cancelled";

// "sftp-upload-progress-{tab}" / "sftp-download-progress-{tab}".
std::string transfer_event_name(TransferDirection d, std::string_view tab_id);

// The payload of every progress event. Uploads carry no phase and no skipped paths.
struct TransferProgress {
    std::uint64_t bytes_sent = 0;
    TransferDirection direction = TransferDirection::Upload;
    std::string file_name;
    std::optional<std::string> phase;
    std::string session_id;
    std::optional<std::vector<std::string>> skipped_paths;
    TransferStatus status = TransferStatus::Progress;
    std::string tab_id;
    std::uint64_t total_bytes = 0;
    std::string transfer_id;
};

// Compact JSON with the keys in ascending byte order (the order of the fields above).
std::string transfer_progress_json(const TransferProgress& p);

// The name a transfer shows for a path: the text after the last separator, trailing
// separators ignored ("" for a path of separators only). Uploads pass "/\\" (a local name
// may come from either form), downloads "/".
std::string display_file_name(std::string_view path, std::string_view separators);

// One download's report, as the engine makes it.
struct DownloadReport {
    std::string_view phase;
    std::uint64_t bytes_sent = 0;
    std::uint64_t total_bytes = 0;
    const std::vector<std::string>& skipped_paths;
};

// Turns the engine's reports into throttled "sftp-download-progress-{}" payloads and makes
// the final event of a failed download. A report is emitted when its phase differs from the
// previous report's or at least 100 ms have passed since the last event; new skipped paths
// wait for the next emitted report (announcing each at once would send the growing list
// again and again), and the final event carries them all.
class DownloadProgressReporter {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Emit = std::function<void(const std::string& payload_json)>;

    static constexpr std::chrono::milliseconds kMinInterval{100};

    // `base` holds the ids and file name of every event; its direction is set to download.
    DownloadProgressReporter(TransferProgress base, Emit emit, Clock clock = nullptr);

    void report(const DownloadReport& r);
    // The one event after a failed download: "cancelled" for exactly "Transfer cancelled",
    // else "error", with the values of the latest report (emitted or not).
    void finish_failed(std::string_view error_text);

  private:
    void emit(TransferStatus status);

    TransferProgress state_;  // the latest report's values
    Emit emit_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_emit_;
};

}  // namespace kd
