#include "support/ssh_setup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/in_process_app.hpp"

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

void connect_tab_in_process(AppInFreshHome& a, const SshdFixture& sshd) {
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    sshd.trust_in(a.dir);
    ASSERT_EQ(a.call("save_session_cmd", {{"session", key_session(sshd, "s1")}}), "null");
    ASSERT_EQ(
        a.call("connect_ssh", {{"sessionId", "s1"}, {"tabId", "t1"}, {"cols", 80}, {"rows", 24}}),
        "null");
}

}  // namespace kdtest
