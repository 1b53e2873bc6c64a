#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "sftp/sftp_client.hpp"
#include "sftp/sftp_manager.hpp"

namespace kd {

class SshManager;

inline constexpr std::chrono::seconds SFTP_OPEN_TIMEOUT{30};

// What earlier sessions left on a server: temporary files to remove, temporary files that may
// be the only copy of their target (temporary file, target), and files whose write in place
// was cut off (nothing to do on the server: they are only to be told). In what the open
// reports as dealt with, `kept` holds the only copies it left beside a target that exists.
struct SftpStaleFiles {
    std::vector<std::string> remove;
    std::vector<std::pair<std::string, std::string>> only_copies;
    std::vector<std::string> partly_written;
    std::vector<std::pair<std::string, std::string>> kept;
    bool empty() const {
        return remove.empty() && only_copies.empty() && partly_written.empty() && kept.empty();
    }
};

// What the layer above does with a new session before any command can use it, and the files
// it wants dealt with on the server as soon as the session is installed.
class SftpSessionPrep {
  public:
    virtual ~SftpSessionPrep() = default;
    // `server` is where the connection is logged in ("user@host:port").
    virtual SftpStaleFiles prepare(const std::shared_ptr<SftpClient>& client,
                                   const std::string& tab_id, const std::string& server) = 0;
    // Files prepare() gave that were not dealt with: the session was not installed, or could
    // send nothing more.
    virtual void not_removed(const std::string& tab_id, const std::string& server,
                             const SftpStaleFiles& files) = 0;
    // Files prepare() gave that were dealt with: only copies put in place or removed, removals
    // sent.
    virtual void dealt_with(const std::string& tab_id, const std::string& server,
                            const SftpStaleFiles& files) = 0;
};

// Opens the tab's SFTP session on its SSH connection and installs it in the tab's slot, unless
// the connection or a newer open took the slot meanwhile. Returns the session id as text.
// Everything happens before `deadline`. The removals `prep` asks for are sent without waiting
// for their answers: the open neither waits for nor fails by them, and later requests queue
// behind them. A temporary file that may be the only copy is renamed into place when its
// target is missing, and kept when the target is there (the user may have been told where the
// new content is); those steps are awaited (they are rare), and one that cannot be decided is
// handed back to `prep`.
Result<std::string> open_sftp_session(
    SshManager& ssh, SftpManager& sftp, const std::string& tab_id, SftpClock::time_point deadline,
    SftpSessionPrep* prep = nullptr,
    std::chrono::milliseconds request_timeout = SFTP_REQUEST_TIMEOUT);

// The tab's session as our client, with its id as text. A session whose channel ended (the
// server's SFTP process died) is given a new channel on the tab's connection first, once for
// this call, under the same id, with `prep` told of it as of an open. When that fails:
// "SFTP_CONNECTION_LOST: The SFTP channel ended ({why}) and a new one could not be opened: {}".
Result<std::pair<std::shared_ptr<SftpClient>, std::string>> sftp_client_for(
    SshManager& ssh, SftpManager& sftp, const std::string& tab_id, SftpSessionPrep* prep,
    std::chrono::milliseconds request_timeout = SFTP_REQUEST_TIMEOUT);

// The tab's session as our client (the slot holds it by its base).
Result<std::shared_ptr<SftpClient>> get_sftp_client(SftpManager& sftp, const std::string& tab_id);

}  // namespace kd
