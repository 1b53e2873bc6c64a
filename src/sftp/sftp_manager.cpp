/*
 * Keeps per-tab SFTP session state for SSH connections: each slot records the connection attempt,
 * the id of the latest open and the session it installed. Member functions lock slots_mu_ and
 * delegate to free functions that work on a bare map. A tab is registered when its connection
 * appears, begin_open issues a fresh open id, commit or install stores the session,
 * replace_session swaps in a reconnected one, and close_session drops the slot. Each mutating step
 * checks the attempt id, so a call carrying an attempt that has since been replaced changes
 * nothing.
 */
#include "sftp/sftp_manager.hpp"

#include "ssh/ssh_manager.hpp"

namespace kd {

void follow_connections(SshManager& connections, const std::shared_ptr<SftpManager>& sftp) {
    // The registry outlives no state of ours: both live as long as the app.
    std::weak_ptr<SftpManager> weak = sftp;
    connections.add_observer(TabObserver{
        [weak](const std::string& tab_id, const Uuid& attempt_id) {
            // The weak pointer lets the observer outlive the manager. Once the manager is gone,
            // lock yields null and the event is ignored.
            if (auto m = weak.lock()) m->register_connection(tab_id, attempt_id);
        },
        [weak](const std::string& tab_id, const std::optional<Uuid>& attempt_id) {
            if (auto m = weak.lock()) m->close_session(tab_id, attempt_id);
        },
    });
}

void SftpManager::register_connection(const std::string& tab_id, const Uuid& attempt_id) {
    std::lock_guard lk(slots_mu_);
    register_sftp_connection(slots_, tab_id, attempt_id);
}

void SftpManager::close_session(const std::string& tab_id,
                                const std::optional<Uuid>& expected_attempt) {
    std::lock_guard lk(slots_mu_);
    close_sftp_session(slots_, tab_id, expected_attempt);
}

std::optional<Uuid> SftpManager::begin_open(const std::string& tab_id, const Uuid& attempt_id) {
    std::lock_guard lk(slots_mu_);
    return begin_sftp_open(slots_, tab_id, attempt_id);
}

bool SftpManager::commit_session(const std::string& tab_id, const Uuid& attempt_id,
                                 std::shared_ptr<SftpSessionBase> session) {
    std::lock_guard lk(slots_mu_);
    return commit_sftp_session(slots_, tab_id, attempt_id, std::move(session));
}

bool SftpManager::install_session(const std::string& tab_id, const Uuid& attempt_id,
                                  const Uuid& open_id, std::shared_ptr<SftpSessionBase> session) {
    std::lock_guard lk(slots_mu_);
    auto it = slots_.find(tab_id);
    // Both ids must match, so a session from an open that a later begin_open superseded is
    // rejected. commit_session, by contrast, checks only the attempt.
    if (it == slots_.end() || it->second.attempt_id != attempt_id || it->second.open_id != open_id)
        return false;
    // The session already in the slot is closed before being overwritten.
    if (it->second.session) it->second.session->session->close();
    return commit_sftp_session(slots_, tab_id, attempt_id, std::move(session));
}

bool SftpManager::replace_session(const std::string& tab_id, const Uuid& attempt_id,
                                  const std::shared_ptr<SftpSessionBase>& ended,
                                  std::shared_ptr<SftpSessionBase> fresh) {
    std::lock_guard lk(slots_mu_);
    auto it = slots_.find(tab_id);
    // Only the exact session the caller saw end may be replaced. Of two callers reacting to the
    // same end, only the first swaps; the open id is kept.
    if (it == slots_.end() || it->second.attempt_id != attempt_id || !it->second.session ||
        it->second.session->session != ended)
        return false;
    ended->close();
    it->second.session->session = std::move(fresh);
    return true;
}

std::optional<SftpOpenSession> SftpManager::open_session(const std::string& tab_id) const {
    std::lock_guard lk(slots_mu_);
    auto it = slots_.find(tab_id);
    if (it == slots_.end()) return std::nullopt;
    // The optional is returned by value, so the caller holds its own shared_ptr after the lock is
    // released.
    return it->second.session;
}

std::optional<SftpSlot> SftpManager::slot(const std::string& tab_id) const {
    std::lock_guard lk(slots_mu_);
    auto it = slots_.find(tab_id);
    if (it == slots_.end()) return std::nullopt;
    return it->second;
}

void register_sftp_connection(SftpSlotMap& slots, const std::string& tab_id,
                              const Uuid& attempt_id) {
    // Overwrites any earlier slot for the tab, leaving a default open id and no session.
    slots.insert_or_assign(tab_id, SftpSlot{attempt_id, Uuid{}, std::nullopt});
}

void close_sftp_session(SftpSlotMap& slots, const std::string& tab_id,
                        const std::optional<Uuid>& expected_attempt) {
    auto it = slots.find(tab_id);
    if (it == slots.end()) return;
    // Without an expected attempt, the slot is closed whatever attempt it holds.
    if (expected_attempt && it->second.attempt_id != *expected_attempt) return;
    if (it->second.session) it->second.session->session->close();
    slots.erase(it);
}

std::optional<Uuid> begin_sftp_open(SftpSlotMap& slots, const std::string& tab_id,
                                    const Uuid& attempt_id) {
    auto it = slots.find(tab_id);
    if (it == slots.end() || it->second.attempt_id != attempt_id) return std::nullopt;
    // A fresh random id on each call marks this open as the newest.
    it->second.open_id = Uuid::random_v4();
    return it->second.open_id;
}

bool commit_sftp_session(SftpSlotMap& slots, const std::string& tab_id, const Uuid& attempt_id,
                         std::shared_ptr<SftpSessionBase> session) {
    auto it = slots.find(tab_id);
    if (it == slots.end() || it->second.attempt_id != attempt_id) return false;
    // The stored session takes the slot's current open id, whichever open produced it.
    it->second.session = SftpOpenSession{it->second.open_id, std::move(session)};
    return true;
}

namespace {

std::string no_session(const std::string& tab_id) {
    // The message starts with SFTP_CONNECTION_LOST, followed by the tab.
    return std::string(SFTP_CONNECTION_LOST) + "No SFTP session for tab " + tab_id;
}

}  // namespace

Result<std::shared_ptr<SftpSessionBase>> get_sftp_session(SftpManager& m,
                                                          const std::string& tab_id) {
    auto open = m.open_session(tab_id);
    if (!open) return err(no_session(tab_id));
    return std::move(open->session);
}

Result<std::pair<std::shared_ptr<SftpSessionBase>, std::string>> get_sftp_session_with_id(
    SftpManager& m, const std::string& tab_id) {
    auto open = m.open_session(tab_id);
    if (!open) return err(no_session(tab_id));
    // The id text is the open id recorded when the session was committed.
    return std::make_pair(std::move(open->session), open->session_id.to_text());
}

}  // namespace kd
