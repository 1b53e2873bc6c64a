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

void trust_host_key(const SshdFixture& sshd, const std::filesystem::path& data_dir) {
    std::filesystem::create_directories(data_dir);
    nlohmann::json entry{{"key_type", "ssh-ed25519"},
                         {"fingerprint", sshd.host_key_fingerprint()},
                         {"first_seen", "1"}};
    std::ofstream(data_dir / "known_hosts.json")
        << nlohmann::json{{sshd.host() + ":" + std::to_string(sshd.port()), entry}}.dump();
}

}  // namespace kdtest
