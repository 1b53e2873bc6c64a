#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"

namespace kd {
class SshManager;
}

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
    // The slot operations below take the slot lock themselves. The connection registry's
    // observer hooks call them inside its own lock, never the other way round.

    // See register_sftp_connection.
    void register_connection(const std::string& tab_id, const Uuid& attempt_id);
    // See close_sftp_session.
    void close_session(const std::string& tab_id,
                       const std::optional<Uuid>& expected_attempt = std::nullopt);
    // See begin_sftp_open.
    std::optional<Uuid> begin_open(const std::string& tab_id, const Uuid& attempt_id);
    // See commit_sftp_session.
    bool commit_session(const std::string& tab_id, const Uuid& attempt_id,
                        std::shared_ptr<SftpSessionBase> session);
    // The opener's install: only the open admitted last on the same attempt gets the slot, and
    // the session the slot held before is closed.
    bool install_session(const std::string& tab_id, const Uuid& attempt_id, const Uuid& open_id,
                         std::shared_ptr<SftpSessionBase> session);
    // Puts `fresh` in place of the tab's session `ended` under the same session id, if the
    // slot still belongs to `attempt_id` and holds `ended`.
    bool replace_session(const std::string& tab_id, const Uuid& attempt_id,
                         const std::shared_ptr<SftpSessionBase>& ended,
                         std::shared_ptr<SftpSessionBase> fresh);
    // The tab's open session; none before one is installed.
    std::optional<SftpOpenSession> open_session(const std::string& tab_id) const;
    // A copy of the tab's slot.
    std::optional<SftpSlot> slot(const std::string& tab_id) const;

  private:
    mutable std::mutex slots_mu_;
    SftpSlotMap slots_;
};

// Keeps the slots in step with the tab connections: a connect attempt gets a fresh slot, and a
// closed connection closes its slot.
void follow_connections(SshManager& connections, const std::shared_ptr<SftpManager>& sftp);

// The operations below work on a bare slot map; SftpManager calls them under its lock.

// Gives the tab a fresh slot for `attempt_id`; a slot it had is replaced and its session
// released without being closed.
void register_sftp_connection(SftpSlotMap& slots, const std::string& tab_id,
                              const Uuid& attempt_id);

// Closes and removes the tab's slot. With `expected_attempt`, only a slot of that attempt.
void close_sftp_session(SftpSlotMap& slots, const std::string& tab_id,
                        const std::optional<Uuid>& expected_attempt = std::nullopt);

// Admits an open on the tab's slot if the slot belongs to `attempt_id`: a fresh open id is
// stored and returned. Otherwise nothing changes.
std::optional<Uuid> begin_sftp_open(SftpSlotMap& slots, const std::string& tab_id,
                                    const Uuid& attempt_id);

// Installs `session` under the slot's current open id if the slot belongs to `attempt_id`; a
// session held before is released, not closed. False (and `session` released) otherwise.
bool commit_sftp_session(SftpSlotMap& slots, const std::string& tab_id, const Uuid& attempt_id,
                         std::shared_ptr<SftpSessionBase> session);

// Without an open session: "SFTP_CONNECTION_LOST: No SFTP session for tab {}".
Result<std::shared_ptr<SftpSessionBase>> get_sftp_session(SftpManager& m,
                                                          const std::string& tab_id);
// With the session's id as 36-character text.
Result<std::pair<std::shared_ptr<SftpSessionBase>, std::string>> get_sftp_session_with_id(
    SftpManager& m, const std::string& tab_id);

}  // namespace kd
