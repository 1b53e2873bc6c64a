#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/uuid.hpp"

namespace kd {

// The SFTP client session as the slot map sees it: shared by the file commands, and closable
// so that commands still holding it fail instead of working on a superseded connection.
class SftpSessionBase {
public:
    virtual ~SftpSessionBase() = default;
    // Tells the client to end its stream and fail what is pending; returns at once.
    virtual void close() noexcept = 0;
};

struct SftpOpenSession {
    Uuid session_id;  // the open id of the open that installed it
    std::shared_ptr<SftpSessionBase> session;
};

// Error prefixes the front end matches.
inline constexpr const char* SFTP_CONNECTION_LOST = "SFTP_CONNECTION_LOST: ";
inline constexpr const char* SFTP_NOT_FOUND = "SFTP_NOT_FOUND: ";

// A tab's SFTP state, tied to the SSH connect attempt that registered it.
struct SftpSlot {
    Uuid attempt_id;
    Uuid open_id;  // nil until the first admitted open
    std::optional<SftpOpenSession> session;
};

using SftpSlotMap = std::unordered_map<std::string, SftpSlot>;

class SftpManager {
public:
    // Lock order: SshManager::mu first wherever both are held.
    std::mutex slots_mu;
    SftpSlotMap slots;

    // Running transfers and their cancel flags; never locked together with `slots_mu`.
    std::mutex transfers_mu;
    std::unordered_map<std::string, std::shared_ptr<CancelFlag>> transfers;
};

// The operations below take the slot map with `slots_mu` held by the caller.

// Gives the tab a fresh slot for `attempt_id`; a slot it had is replaced and its session
// released without being closed.
void register_sftp_connection(SftpSlotMap& slots, const std::string& tab_id, const Uuid& attempt_id);

// Closes and removes the tab's slot. With `expected_attempt`, only a slot of that attempt.
void close_sftp_session(SftpSlotMap& slots, const std::string& tab_id,
                        const std::optional<Uuid>& expected_attempt = std::nullopt);

// Admits an open on the tab's slot if the slot belongs to `attempt_id`: a fresh open id is
// stored and returned. Otherwise nothing changes.
std::optional<Uuid> begin_sftp_open(SftpSlotMap& slots, const std::string& tab_id, const Uuid& attempt_id);

// Installs `session` under the slot's current open id if the slot belongs to `attempt_id`; a
// session held before is released, not closed. False (and `session` released) otherwise.
bool commit_sftp_session(SftpSlotMap& slots, const std::string& tab_id, const Uuid& attempt_id,
                         std::shared_ptr<SftpSessionBase> session);

// These lock `slots_mu` themselves. Without an open session: "SFTP_CONNECTION_LOST: No SFTP
// session for tab {}".
Result<std::shared_ptr<SftpSessionBase>> get_sftp_session(SftpManager& m, const std::string& tab_id);
// With the session's id as 36-character text.
Result<std::pair<std::shared_ptr<SftpSessionBase>, std::string>> get_sftp_session_with_id(SftpManager& m,
                                                                                          const std::string& tab_id);

}  // namespace kd
