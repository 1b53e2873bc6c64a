/*
 * Tests `kd::cipher_preference` for both values of its flag. Each case checks the leading ciphers,
 * then that the list holds exactly the six default names, then that a fresh libssh session accepts
 * it for both directions.
 */
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ssh/ssh_connect.hpp"

namespace {

// Splits a comma-separated list in order; an empty string gives no items, and a trailing comma
// adds no empty item.
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

// Both orders offer exactly the library's default set (nothing weaker, nothing dropped), and
// the library takes them.
TEST(SshCiphers, AesGcmLeadsOnlyWithAesInstructions) {
    const std::set<std::string> defaults = {"chacha20-poly1305@openssh.com",
                                            "aes256-gcm@openssh.com",
                                            "aes128-gcm@openssh.com",
                                            "aes256-ctr",
                                            "aes192-ctr",
                                            "aes128-ctr"};
    struct Case {
        bool aes;
        std::vector<std::string> head;
    };
    for (const Case& c : {Case{true, {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com"}},
                          Case{false, {"chacha20-poly1305@openssh.com"}}}) {
        SCOPED_TRACE(c.aes);
        std::string list = kd::cipher_preference(c.aes);
        auto items = split(list);
        // Asserted first so the slice on the next line stays within the list.
        ASSERT_GE(items.size(), c.head.size());
        EXPECT_EQ(std::vector<std::string>(items.begin(), items.begin() + c.head.size()), c.head);
        // With the set check below, this rules out duplicates: six names with one repeated make a
        // set of five.
        EXPECT_EQ(items.size(), defaults.size());
        EXPECT_EQ(std::set<std::string>(items.begin(), items.end()), defaults);

        ssh_session s = ssh_new();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, list.c_str()), SSH_OK);
        EXPECT_EQ(ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, list.c_str()), SSH_OK);
        // Reached even when an EXPECT above failed, since EXPECT does not return.
        ssh_free(s);
    }
}

}  // namespace
