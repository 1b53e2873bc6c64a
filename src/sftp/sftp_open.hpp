#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "sftp/sftp_client.hpp"
#include "sftp/sftp_manager.hpp"

namespace kd {

class SshManager;

inline constexpr std::chrono::seconds SFTP_OPEN_TIMEOUT{30};

// What the layer above does with a new session before any command can use it, and the paths
// it wants removed on the server as soon as the session is installed.
class SftpSessionPrep {
  public:
    virtual ~SftpSessionPrep() = default;
    // `server` is where the connection is logged in ("user@host:port").
    virtual std::vector<std::string> prepare(const std::shared_ptr<SftpClient>& client,
                                             const std::string& tab_id,
                                             const std::string& server) = 0;
    // The paths prepare() gave were not removed: the session was not installed, or could send
    // nothing more.
    virtual void not_removed(const std::string& tab_id, const std::string& server,
                             const std::vector<std::string>& paths) = 0;
};

// Opens the tab's SFTP session on its SSH connection and installs it in the tab's slot, unless
// the connection or a newer open took the slot meanwhile. Returns the session id as text.
// Everything happens before `deadline`. The removals `prep` asks for are sent without waiting
// for their answers: the open neither waits for nor fails by them, and later requests queue
// behind them.
Result<std::string> open_sftp_session(
    SshManager& ssh, SftpManager& sftp, const std::string& tab_id, SftpClock::time_point deadline,
    SftpSessionPrep* prep = nullptr,
    std::chrono::milliseconds request_timeout = SFTP_REQUEST_TIMEOUT);

// The tab's session as our client (the slot holds it by its base).
Result<std::shared_ptr<SftpClient>> get_sftp_client(SftpManager& sftp, const std::string& tab_id);

}  // namespace kd
