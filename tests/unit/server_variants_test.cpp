// The server variants of the test fixture: each takes its account's key and is what its row of
// the table says.
#include "support/server_variants.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "support/driver_client.hpp"
#include "support/fixture_gate.hpp"
#include "support/temp_dir.hpp"

namespace {

using kdtest::Json;
using kdtest::ServerVariant;

struct ServerVariants : testing::TestWithParam<ServerVariant> {};

TEST_P(ServerVariants, TheAccountLogsInWithItsKey) {
    auto* s = kdtest::VariantServer::shared(GetParam());
    if (!s) {
        KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(GetParam()));
    }
    kdtest::TempDir home;
    kdtest::DriverClient d(home.path());
    auto c = kdtest::connect_new_tab(d, home.path(), *s);
    ASSERT_TRUE(c.value("ok", false)) << c.dump() << "\n" << s->log();
    const ServerVariant v = GetParam();
    if (!s->has_shell()) {
        // The server ends the shell at once, in its own words where it has some.
        const std::string seen = kdtest::terminal_until(d, "t", "The server ended the shell");
        EXPECT_NE(seen.find("The server ended the shell"), std::string::npos) << seen;
        const char* words = v == ServerVariant::ChrootSftpOnly      ? "sftp connections only"
                            : v == ServerVariant::NologinSftpServer ? "currently not available"
                                                                    : "";
        EXPECT_NE(seen.find(words), std::string::npos) << seen;
        return;
    }
    // An empty line first: a startup file that reads a line takes that one.
    std::string shell = "\necho \"[$(readlink /proc/$$/exe) $(command -v ps)]\"\n";
    ASSERT_TRUE(d.call("ssh_write", {{"tabId", "t"}, {"data", kd::base64_encode(shell)}})
                    .value("ok", false));
    std::string seen = kdtest::terminal_until(d, "t", "]\r\n");
    const std::string exe = v == ServerVariant::DashShell ? "/dash "
                            : v == ServerVariant::BusyBox ? "/busybox "
                                                          : "/bash ";
    EXPECT_NE(seen.find(exe), std::string::npos) << seen;
    // (A login shell's PATH is the one /etc/profile sets; commands get the server's.)
    EXPECT_NE(seen.find("/ps]"), std::string::npos) << seen;
    for (auto printing : {ServerVariant::PrintingShell, ServerVariant::PrintingSftpServer,
                          ServerVariant::PrintingGesftpserver, ServerVariant::PrintingDropbear}) {
        if (v == printing) {
            EXPECT_NE(seen.find("Welcome to build-host"), std::string::npos) << seen;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerVariants, testing::ValuesIn(kdtest::all_variants()),
                         kdtest::VariantName{});

TEST(ServerVariantsBusy, ASecondPendingLoginIsRefused) {
    auto* s = kdtest::VariantServer::shared(ServerVariant::LowMaxStartups);
    if (!s) {
        KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(ServerVariant::LowMaxStartups));
    }
    kdtest::PendingLogin pending(s->port());
    EXPECT_EQ(pending.first_line().rfind("SSH-2.0-", 0), 0u) << pending.first_line() << s->log();
    EXPECT_EQ(kdtest::PendingLogin(s->port()).first_line(), "Exceeded MaxStartups\r\n");
}

}  // namespace
