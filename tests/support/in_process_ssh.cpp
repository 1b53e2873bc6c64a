/*
 * Runs vault setup, server trust, session save and connect through the in-process commands; a
 * failed ASSERT returns only from this function, at the first answer other than "null".
 */
#include "support/in_process_ssh.hpp"

#include <gtest/gtest.h>

#include "support/ssh_setup.hpp"

namespace kdtest {

void connect_tab_in_process(AppInFreshHome& a, const SshdFixture& sshd) {
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    sshd.trust_in(a.dir);
    ASSERT_EQ(a.call("save_session_cmd", {{"session", key_session(sshd, "s1")}}), "null");
    ASSERT_EQ(
        a.call("connect_ssh", {{"sessionId", "s1"}, {"tabId", "t1"}, {"cols", 80}, {"rows", 24}}),
        "null");
}

}  // namespace kdtest
