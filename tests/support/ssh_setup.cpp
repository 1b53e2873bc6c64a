/*
 * Builds the JSON session record that tests save to log in to a fixture server as its test user
 * with the authorised Ed25519 key.
 */
#include "support/ssh_setup.hpp"

#include <fstream>

namespace kdtest {

nlohmann::json key_session(const SshdFixture& sshd, const std::string& id) {
    return {{"id", id},
            {"name", id},
            {"host", sshd.host()},
            {"port", sshd.port()},
            {"username", sshd.user()},
            {"auth_method", {{"type", "PrivateKey"}, {"path", sshd.key_path().string()}}},
            {"folder_id", nullptr},
            {"sort_order", 0}};
}

}  // namespace kdtest
