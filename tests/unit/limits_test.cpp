// Limits of the server and of the system: a server that allows one session per connection or
// has no SFTP, a user who may start no more threads, and arguments far larger than any real one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sftp/sftp_channel.hpp"
#include "ssh/channel_refusal.hpp"
#include "support/driver_client.hpp"
#include "support/fixture_gate.hpp"
#include "support/in_process_app.hpp"
#include "support/ssh_setup.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kdtest::Json;
using namespace std::chrono_literals;

// A fresh vault in `home` that trusts the server (`trust` writes its key into a data folder)
// and has the session `save` saves connected in tab "t".
void connect_tab(kdtest::DriverClient& d, const fs::path& home,
                 const std::function<void(const fs::path&)>& trust, const Json& save) {
    ASSERT_TRUE(d.call("setup_master_password", {{"password", "master-Pw-1"}}).value("ok", false));
    trust(home / ".keldarion");
    ASSERT_TRUE(d.call("save_session_cmd", save).value("ok", false));
    const std::string id = save["session"]["id"];
    auto connected = d.call("connect_ssh",
                            {{"sessionId", id}, {"tabId", "t"}, {"cols", 80}, {"rows", 24}}, 120s);
    ASSERT_TRUE(connected.value("ok", false)) << connected.dump();
}

// The terminal of tab "t" still works: it ends when told to.
void expect_shell_works(kdtest::DriverClient& d) {
    d.call("ssh_write", {{"tabId", "t"}, {"data", "ZXhpdAo="}});  // "exit\n"
    EXPECT_TRUE(d.wait_event("ssh-close-t", 30s));
}

// The shell takes the one session the server allows: the files panel and the tools say that
// the server refused another session, in the server's own words, and blame no setting the
// server may not have. The refusal is no lost connection: the page must not offer a reconnect.
TEST(Limits, OneSessionPerConnectionIsARefusalNotALostConnection) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    // The base configuration sets its own limit, and the first one read wins outside a Match.
    kdtest::SshdFixture sshd("Match all\n    MaxSessions 1\n");
    kdtest::TempDir home;
    kdtest::DriverClient d(home.path());
    ASSERT_NO_FATAL_FAILURE(connect_tab(d, home.path(),
                                        [&](const fs::path& p) { sshd.trust_in(p); },
                                        {{"session", kdtest::key_session(sshd, "one")}}));

    const std::string refused = std::string(kd::kSessionRefused) + " (the server said: ";
    const struct {
        const char* command;
        std::string starts;
    } cases[] = {
        {"sftp_open", "Channel open failed: " + refused},
        {"process_list", "Failed to open exec channel: " + refused},
        {"monitor_collect", "Failed to open exec channel: " + refused},
    };
    for (const auto& c : cases) {
        std::string e = kdtest::error_of(d.call(c.command, {{"tabId", "t"}}, 60s));
        EXPECT_EQ(e.substr(0, c.starts.size()), c.starts) << c.command << ": " << e;
        EXPECT_EQ(e.find("MaxSessions"), std::string::npos) << e;
    }
    expect_shell_works(d);
}

// A server without the SFTP subsystem refuses the request at once: the open says so at once,
// without the lost-connection prefix, and the terminal and the other tools go on.
TEST(Limits, AServerWithoutSftpSaysSoAndTheShellGoesOn) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    kdtest::SshdFixture sshd("", /*sftp=*/false);
    kdtest::TempDir home;
    kdtest::DriverClient d(home.path());
    ASSERT_NO_FATAL_FAILURE(connect_tab(d, home.path(),
                                        [&](const fs::path& p) { sshd.trust_in(p); },
                                        {{"session", kdtest::key_session(sshd, "bare")}}));

    // Twice: a refused open leaves nothing behind that spoils the next one.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(kdtest::error_of(d.call("sftp_open", {{"tabId", "t"}}, 60s)),
                  std::string(kd::SFTP_NOT_OFFERED));
    auto listed = d.call("process_list", {{"tabId", "t"}}, 60s);
    EXPECT_TRUE(listed.value("ok", false)) << listed.dump();
    expect_shell_works(d);
}

// Another server than OpenSSH's: dropbear answers the awaited subsystem request its own way,
// and the files, the terminal and the tools all work side by side on one connection.
TEST(Limits, DropbearGrantsSftpBesideTheShellAndTheTools) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    if (auto why = kdtest::DropbearServer::unavailable_reason(); !why.empty())
        KD_CANNOT_SET_UP(why);
    kdtest::DropbearServer server(*kdtest::SshdFixture::shared());
    kdtest::TempDir home;
    kdtest::DriverClient d(home.path());
    const Json session = {{"id", "db"},
                          {"name", "db"},
                          {"host", server.host()},
                          {"port", server.port()},
                          {"username", kdtest::SshdFixture::shared()->user()},
                          {"auth_method", {{"type", "Password"}}},
                          {"folder_id", nullptr},
                          {"sort_order", 0}};
    ASSERT_NO_FATAL_FAILURE(connect_tab(
        d, home.path(), [&](const fs::path& p) { server.trust_in(p); },
        {{"session", session}, {"password", kdtest::SshdFixture::shared()->password()}}))
        << server.log();

    auto opened = d.call("sftp_open", {{"tabId", "t"}}, 60s);
    ASSERT_TRUE(opened.value("ok", false)) << opened.dump() << server.log();
    auto dir = d.call("sftp_list_dir", {{"tabId", "t"}, {"path", "/"}}, 60s);
    ASSERT_TRUE(dir.value("ok", false)) << dir.dump();
    EXPECT_FALSE(dir["value"].empty());
    auto listed = d.call("process_list", {{"tabId", "t"}}, 60s);
    EXPECT_TRUE(listed.value("ok", false)) << listed.dump();
    expect_shell_works(d);
}

// Under a user who may start no more threads: input for tabs that have no connection is
// refused without one, a command that needs a new thread fails alone with the reason, and the
// program goes on.
TEST(Limits, ACommandThatGetsNoThreadFailsAloneAndTheProgramGoesOn) {
    // The limit binds only users without the right to pass it: the driver runs as a user id of
    // its own, so that nothing else counts against it, with room for its main thread and one
    // worker of the short lane (the test may not change another process's limits).
    if (geteuid() != 0) KD_CANNOT_SET_UP("running the driver as another user needs root");
    if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/prlimit"))
        KD_CANNOT_SET_UP("setpriv or prlimit is not installed");
    const std::string uid = std::to_string(200000 + getpid() % 100000);
    kdtest::TempDir home;
    ASSERT_EQ(::chown(home.path().c_str(), std::stoi(uid), std::stoi(uid)), 0);
    kdtest::DriverClient d(home.path(), {},
                           {"/usr/bin/prlimit", "--nproc=2:2", "--", "/usr/bin/setpriv",
                            "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--"});
    auto setup = d.call("setup_master_password", {{"password", "master-Pw-1"}});
    ASSERT_TRUE(setup.value("ok", false)) << setup.dump();

    std::vector<int> writes;
    for (int i = 0; i < 3000; ++i)
        writes.push_back(
            d.send("ssh_write", {{"tabId", "t" + std::to_string(i)}, {"data", "eA=="}}));
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(kdtest::error_of(d.wait_reply(writes[i])),
                  "No connection for tab t" + std::to_string(i));

    const std::string no_thread =
        "the system refused a new thread (Resource temporarily unavailable)";
    EXPECT_EQ(kdtest::error_of(d.call("sftp_list_dir", {{"tabId", "x"}, {"path", "/"}})),
              "Could not start `sftp_list_dir`: " + no_thread);
    EXPECT_EQ(
        kdtest::error_of(d.call(
            "connect_ssh", {{"sessionId", "none"}, {"tabId", "x"}, {"cols", 80}, {"rows", 24}})),
        "Could not start `connect_ssh`: " + no_thread);
    EXPECT_EQ(d.call("is_store_unlocked").value("value", Json()), true);
    EXPECT_EQ(d.finish(), 0);
}

// An error that echoes an argument shows only the argument's start.
TEST(Limits, AnErrorEchoesOnlyTheStartOfAHugeArgument) {
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    const std::string huge(10 << 20, 'x');
    const std::string start(64, 'x');
    const struct {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"ssh_write", {{"tabId", huge}, {"data", ""}}, "No connection for tab " + start + "..."},
        {"ssh_resize",
         {{"tabId", huge}, {"cols", 80}, {"rows", 24}},
         "No connection for tab " + start + "..."},
        {"sftp_list_dir",
         {{"tabId", huge}, {"path", "/"}},
         "SFTP_CONNECTION_LOST: No SFTP session for tab " + start + "..."},
        {"process_list", {{"tabId", huge}}, "No SSH connection for tab " + start + "..."},
        {"connect_ssh",
         {{"sessionId", huge}, {"tabId", "t"}, {"cols", 80}, {"rows", 24}},
         "Session " + start + "... not found"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(a.call(c.command, c.args), "ERR: " + c.error) << c.command;
}

}  // namespace
