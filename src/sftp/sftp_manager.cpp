#include "sftp/sftp_manager.hpp"

namespace kd {

void register_sftp_connection(SftpSlotMap& slots, const std::string& tab_id, const Uuid& attempt_id) {
    slots.insert_or_assign(tab_id, SftpSlot{attempt_id, Uuid{}, std::nullopt});
}

void close_sftp_session(SftpSlotMap& slots, const std::string& tab_id, const std::optional<Uuid>& expected_attempt) {
    auto it = slots.find(tab_id);
    if (it == slots.end()) return;
    if (expected_attempt && it->second.attempt_id != *expected_attempt) return;
    if (it->second.session) it->second.session->session->close();
    slots.erase(it);
}

}  // namespace kd
