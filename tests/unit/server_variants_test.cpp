// The server variants of the test fixture: each takes its account's key and is what its row of
// the table says.
#include "support/server_variants.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "core/base64.hpp"
#include "support/driver_client.hpp"
#include "support/fixture_gate.hpp"
#include "support/temp_dir.hpp"

namespace {

using kdtest::Json;
using kdtest::ServerVariant;
using namespace std::chrono_literals;

struct ServerVariants : testing::TestWithParam<ServerVariant> {};

// The terminal's output until `needle` shows (or 15 s without it).
std::string terminal_until(kdtest::DriverClient& d, const std::string& tab,
                           const std::string& needle) {
    std::string seen;
    while (seen.find(needle) == std::string::npos) {
        auto e = d.wait_event(
            [&](const std::string& name) {
                return name == "ssh-data-" + tab || name == "ssh-close-" + tab;
            },
            15s);
        if (!e || (*e)["event"] != "ssh-data-" + tab) break;
        seen += kd::base64_decode((*e)["payload"].get<std::string>()).value();
    }
    return seen;
}

TEST_P(ServerVariants, TheAccountLogsInWithItsKey) {
    auto* s = kdtest::VariantServer::shared(GetParam());
    if (!s) {
        KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(GetParam()));
    }
    kdtest::TempDir home;
    kdtest::DriverClient d(home.path());
    ASSERT_TRUE(d.call("setup_master_password", {{"password", "master-Pw-1"}}).value("ok", false));
    s->trust_in(home / ".keldarion");
    ASSERT_TRUE(d.call("save_session_cmd", {{"session", s->session("s")}}).value("ok", false));
    auto c = d.call("connect_ssh", {{"sessionId", "s"}, {"tabId", "t"}, {"cols", 80}, {"rows", 24}},
                    120s);
    ASSERT_TRUE(c.value("ok", false)) << c.dump() << "\n" << s->log();
    if (!s->has_shell()) {
        EXPECT_NE(terminal_until(d, "t", "sftp connections only").find("sftp connections only"),
                  std::string::npos);
        return;
    }
    std::string shell = "echo \"[$(ps -o comm= -p $$)]\"\n";
    ASSERT_TRUE(d.call("ssh_write", {{"tabId", "t"}, {"data", kd::base64_encode(shell)}})
                    .value("ok", false));
    std::string seen = terminal_until(d, "t", "]\r\n");
    const bool dash = GetParam() == ServerVariant::DashShell;
    EXPECT_NE(seen.find(dash ? "[dash]" : "[bash]"), std::string::npos) << seen;
    if (GetParam() == ServerVariant::PrintingShell) {
        EXPECT_NE(seen.find("Welcome to build-host"), std::string::npos) << seen;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerVariants, testing::ValuesIn(kdtest::all_variants()),
                         kdtest::VariantName{});

// What a connection to the busy variant reads while another login is pending.
std::string first_words(std::uint16_t port, int* keep_open) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        while (got.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (keep_open)
        *keep_open = fd;
    else
        close(fd);
    return got;
}

TEST(ServerVariantsBusy, ASecondPendingLoginIsRefused) {
    auto* s = kdtest::VariantServer::shared(ServerVariant::LowMaxStartups);
    if (!s) {
        KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(ServerVariant::LowMaxStartups));
    }
    int pending = -1;
    std::string w = first_words(s->port(), &pending);
    EXPECT_EQ(w.rfind("SSH-2.0-", 0), 0u) << w << s->log();
    EXPECT_EQ(first_words(s->port(), nullptr), "Exceeded MaxStartups\r\n");
    close(pending);
}

}  // namespace
