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
    if (!s->has_shell()) {
        EXPECT_NE(
            kdtest::terminal_until(d, "t", "sftp connections only").find("sftp connections only"),
            std::string::npos);
        return;
    }
    std::string shell = "echo \"[$(ps -o comm= -p $$)]\"\n";
    ASSERT_TRUE(d.call("ssh_write", {{"tabId", "t"}, {"data", kd::base64_encode(shell)}})
                    .value("ok", false));
    std::string seen = kdtest::terminal_until(d, "t", "]\r\n");
    const bool dash = GetParam() == ServerVariant::DashShell;
    EXPECT_NE(seen.find(dash ? "[dash]" : "[bash]"), std::string::npos) << seen;
    if (GetParam() == ServerVariant::PrintingShell) {
        EXPECT_NE(seen.find("Welcome to build-host"), std::string::npos) << seen;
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
