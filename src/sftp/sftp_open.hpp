#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "sftp/sftp_client.hpp"
#include "sftp/sftp_manager.hpp"

namespace kd {

class SshManager;

inline constexpr std::chrono::seconds SFTP_OPEN_TIMEOUT{30};

// Opens the tab's SFTP session on its SSH connection and installs it in the tab's slot, unless
// the connection or a newer open took the slot meanwhile. Returns the session id as text.
// Everything happens before `deadline`.
Result<std::string> open_sftp_session(
    SshManager& ssh, SftpManager& sftp, const std::string& tab_id, SftpClock::time_point deadline,
    std::chrono::milliseconds request_timeout = SFTP_REQUEST_TIMEOUT);

// The tab's session as our client (the slot holds it by its base).
Result<std::shared_ptr<SftpClient>> get_sftp_client(SftpManager& sftp, const std::string& tab_id);

}  // namespace kd
