// SFTP on servers whose account prints where SFTP is expected (a greeting in the login shell's
// startup file, nologin, a forced command) or has no shell: the open says what the server
// printed, and the terminal says that Files works only once SFTP opened.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "support/driver_client.hpp"
#include "support/fixture_gate.hpp"
#include "support/server_variants.hpp"
#include "support/temp_dir.hpp"

namespace {

using kdtest::Json;
using kdtest::ServerVariant;
using namespace std::chrono_literals;

struct SftpOnServers : testing::TestWithParam<ServerVariant> {};

// Not advice for a login shell: the account may have none, or a forced command.
std::string printed(const std::string& what) {
    const std::string who =
        "SFTP session init failed: the account's shell or forced command printed ";
    if (what.empty()) return who + "an empty line where SFTP was expected";
    return who + "text where SFTP was expected: '" + what + "'";
}

TEST_P(SftpOnServers, FilesIsToldTruly) {
    auto* s = kdtest::VariantServer::shared(GetParam());
    if (!s) KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(GetParam()));
    kdtest::TempDir home;
    kdtest::DriverClient d(home.path());
    auto c = kdtest::connect_new_tab(d, home.path(), *s);
    ASSERT_TRUE(c.value("ok", false)) << c.dump() << s->log();
    // A shell the server ends is seen ending before Files is opened.
    std::string seen;
    if (!s->has_shell()) seen = kdtest::terminal_until(d, "t", "---\x1b[0m\r\n");

    auto opened = d.call("sftp_open", {{"tabId", "t"}}, 60s);
    std::string expected;
    switch (GetParam()) {
        case ServerVariant::NologinSftpServer:
            expected = printed("This account is currently not available.");
            break;
        case ServerVariant::ForceCommandEcho:
            expected = printed("");
            break;
        case ServerVariant::PrintingSftpServer:
        case ServerVariant::PrintingGesftpserver:
        case ServerVariant::PrintingDropbear:
            expected = printed("Welcome to build-host");
            break;
        default:
            break;
    }
    EXPECT_EQ(kdtest::error_of(opened), expected) << opened.dump();
    if (s->sftp_works()) {
        EXPECT_TRUE(d.call("sftp_list_dir", {{"tabId", "t"}, {"path", s->remote_dir()}})
                        .value("ok", false));
    }
    if (!s->has_shell()) {
        EXPECT_NE(seen.find("\x1b[33m--- The server ended the shell ---\x1b[0m\r\n"),
                  std::string::npos)
            << seen;
        if (s->sftp_works()) seen += kdtest::terminal_until(d, "t", "Files still works");
    }
    EXPECT_TRUE(d.call("disconnect_ssh", {{"tabId", "t"}}).value("ok", false));
    for (const auto& e : d.events()) {
        if (e["event"] == "ssh-data-t" && e.contains("payload"))
            seen += kd::base64_decode(e["payload"].get<std::string>()).value_or("");
    }
    const bool said = seen.find("Files still works on this connection") != std::string::npos;
    EXPECT_EQ(said, !s->has_shell() && s->sftp_works()) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SftpOnServers,
    testing::Values(ServerVariant::ChrootSftpOnly, ServerVariant::PrintingShell,
                    ServerVariant::NologinSftpServer, ServerVariant::ForceCommandEcho,
                    ServerVariant::PrintingSftpServer, ServerVariant::PrintingGesftpserver,
                    ServerVariant::PrintingDropbear),
    kdtest::VariantName{});

}  // namespace
