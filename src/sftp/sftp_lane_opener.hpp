#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sftp/sftp_client.hpp"

namespace kd {

// Opens a second channel of a connection for reading one large file, on a thread of its own,
// so that the first channel's bytes flow meanwhile. The channel counts only when the file it
// opens there is the one open on the first (same size, type, owner and time). A channel not
// taken by the time the opener goes (the download ended, failed or was cancelled) is closed.
class SftpLaneOpener {
  public:
    struct Lane {
        std::shared_ptr<SftpClient> client;
        SftpHandle handle;
    };

    // `first` is a handle of `c` open on `path`; both outlive the opener. Without a thread
    // (none could be made) nothing is opened.
    SftpLaneOpener(SftpClient& c, SftpHandle first, std::string path);
    ~SftpLaneOpener();
    SftpLaneOpener(const SftpLaneOpener&) = delete;
    SftpLaneOpener& operator=(const SftpLaneOpener&) = delete;

    // The channel once it is ready, then never again; cheap while it is not.
    std::optional<Lane> take();

  private:
    void run(std::string path);
    void give_up(const std::shared_ptr<SftpClient>& lane);

    SftpClient& c_;
    SftpHandle first_;
    std::mutex mu_;
    std::shared_ptr<SftpClient> opening_;  // closed by the destructor while it is opened
    std::optional<Lane> ready_;
    bool stopped_ = false;
    std::atomic<bool> has_ready_{false};
    std::thread thread_;
};

}  // namespace kd
