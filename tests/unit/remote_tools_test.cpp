// Process list, signals, monitor and crontab on a real sshd on 127.0.0.1, through
// keldarion-driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/base64.hpp"
#include "support/driver_client.hpp"
#include "support/fixture_gate.hpp"
#include "support/in_process_app.hpp"
#include "support/server_variants.hpp"
#include "support/ssh_setup.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kdtest::Json;
using namespace std::chrono_literals;

struct RemoteTools : ::testing::Test {
    kdtest::SshdFixture* sshd = nullptr;
    kdtest::TempDir home;
    std::unique_ptr<kdtest::DriverClient> d;

    void SetUp() override {
        sshd = kdtest::SshdFixture::shared();
        if (!sshd) KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
        d = std::make_unique<kdtest::DriverClient>(home.path());
        ASSERT_TRUE(
            d->call("setup_master_password", {{"password", "master-Pw-1"}}).value("ok", false));
        sshd->trust_in(home / ".keldarion");
        auto saved = d->call("save_session_cmd", {{"session", kdtest::key_session(*sshd, "s")}});
        ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
    }

    void connect(const std::string& tab) {
        auto r = d->call("connect_ssh",
                         {{"sessionId", "s"}, {"tabId", tab}, {"cols", 80}, {"rows", 24}}, 120s);
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
    }

    // Types `command` into the tab's shell and returns the value of the shell variable `var`
    // after it.
    std::string shell_value(const std::string& tab, const std::string& command,
                            const std::string& var) {
        std::string text = command + "; echo \"<<$" + var + ">>\"\n";
        auto w = d->call("ssh_write", {{"tabId", tab}, {"data", kd::base64_encode(text)}});
        EXPECT_TRUE(w.value("ok", false)) << w.dump();
        // The echo of the typed line holds "<<$VAR>>", the output the value itself.
        std::string seen;
        for (;;) {
            for (auto at = seen.find("<<"); at != std::string::npos; at = seen.find("<<", at + 1)) {
                auto end = seen.find(">>", at);
                if (end != std::string::npos && seen[at + 2] != '$')
                    return seen.substr(at + 2, end - at - 2);
            }
            auto e = d->wait_event("ssh-data-" + tab, 15s);
            if (!e) return "";
            seen += kd::base64_decode((*e)["payload"].get<std::string>()).value();
        }
    }

    Json call_ok(const std::string& cmd, const Json& args) {
        auto r = d->call(cmd, args, 60s);
        EXPECT_TRUE(r.value("ok", false)) << cmd << " " << r.dump();
        return r.value("value", Json());
    }
};

std::string process_state(const std::string& pid) {
    std::string s = kdtest::run_capture("ps -o stat= -p " + pid);
    return s.empty() ? "" : s.substr(0, 1);
}

TEST_F(RemoteTools, ProcessListShowsTheUsersProcessAndKillEndsIt) {
    connect("t");
    const std::string seconds = std::to_string(40000 + getpid() % 20000);
    const std::string pid = shell_value("t", "sleep " + seconds + " & SP=$!", "SP");
    ASSERT_FALSE(pid.empty());

    Json rows = call_ok("process_list", {{"tabId", "t"}});
    ASSERT_TRUE(rows.is_array());
    const Json* mine = nullptr;
    for (const auto& r : rows) {
        if (std::to_string(r["pid"].get<std::uint64_t>()) == pid) mine = &r;
    }
    ASSERT_NE(mine, nullptr) << rows.size() << " rows";
    EXPECT_EQ((*mine)["user"], sshd->user());
    EXPECT_EQ((*mine)["command"], "sleep " + seconds);
    EXPECT_TRUE((*mine)["cpu_percent"].is_number());
    EXPECT_GT((*mine)["rss_kb"].get<std::uint64_t>(), 0u);

    EXPECT_EQ(call_ok("process_kill", {{"tabId", "t"}, {"pid", std::stoul(pid)}, {"signal", "15"}}),
              "Signal 15 sent to process " + pid);
    for (int i = 0; i < 100 && process_state(pid) == "S"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(process_state(pid), "S");

    // A process that is gone is said to have ended, not signalled.
    shell_value("t", "wait; W=done", "W");
    EXPECT_EQ(kdtest::error_of(d->call(
                  "process_kill", {{"tabId", "t"}, {"pid", std::stoul(pid)}, {"signal", "TERM"}})),
              "Process " + pid + " has already ended");
}

TEST_F(RemoteTools, KillRequestsAreCheckedBeforeTheConnection) {
    struct Case {
        Json pid;
        std::string signal;
        std::string error;
    };
    const Case cases[] = {
        {123, "SIGTERM", "Invalid signal: SIGTERM"},
        {123, "term", "Invalid signal: term"},
        {123, "10", "Invalid signal: 10"},
        {123, "", "Invalid signal: "},
        {0, "KILL", "Invalid process id: 0"},
        {2147483648u, "9", "Invalid process id: 2147483648"},
        {4294967295u, "9", "Invalid process id: 4294967295"},
        {2147483647u, "9", "No SSH connection for tab none"},
        {1, "23", "No SSH connection for tab none"},
        {-1, "9",
         "invalid args `pid` for command `process_kill`: invalid value: integer `-1`, expected "
         "u32"},
    };
    for (const auto& c : cases) {
        auto r = d->call("process_kill", {{"tabId", "none"}, {"pid", c.pid}, {"signal", c.signal}});
        EXPECT_EQ(kdtest::error_of(r), c.error) << c.pid << " " << c.signal;
    }
    for (const char* cmd : {"process_list", "monitor_collect", "crontab_list"}) {
        EXPECT_EQ(kdtest::error_of(d->call(cmd, {{"tabId", "none"}})),
                  "No SSH connection for tab none");
    }
    EXPECT_EQ(kdtest::error_of(d->call("crontab_save", {{"tabId", "none"}, {"content", ""}})),
              "No SSH connection for tab none");
}

TEST(RemoteToolsLocked, LockedVaultComesFirst) {
    kdtest::TempDir home;
    kdtest::DriverClient locked(home.path());
    EXPECT_EQ(kdtest::error_of(
                  locked.call("process_kill", {{"tabId", "t"}, {"pid", 0}, {"signal", "bad"}})),
              "vault is locked");
    for (const char* cmd : {"process_list", "monitor_collect", "crontab_list"}) {
        EXPECT_EQ(kdtest::error_of(locked.call(cmd, {{"tabId", "t"}})), "vault is locked") << cmd;
    }
    EXPECT_EQ(kdtest::error_of(locked.call("crontab_save", {{"tabId", "t"}, {"content", "x"}})),
              "vault is locked");
}

TEST_F(RemoteTools, MonitorFiguresMatchTheHost) {
    connect("t");
    Json m = call_ok("monitor_collect", {{"tabId", "t"}});
    ASSERT_TRUE(m.is_object()) << m.dump();
    EXPECT_EQ(m["hostname"], kdtest::run_capture("hostname | tr -d '\\n'"));
    EXPECT_EQ(m["kernel"], kdtest::run_capture("uname -r | tr -d '\\n'"));
    EXPECT_EQ(m["memory_total_mb"].get<std::uint64_t>(),
              std::stoull(kdtest::run_capture("free -m | awk '/^Mem:/ {print $2}'")));
    EXPECT_GE(m["cpu_percent"].get<double>(), 0.0);
    EXPECT_LE(m["cpu_percent"].get<double>(), 100.0);
    EXPECT_GT(m["memory_used_mb"].get<std::uint64_t>(), 0u);
    EXPECT_GT(m["process_count"].get<std::uint64_t>(), 1u);
    EXPECT_GT(m["uptime_seconds"].get<std::uint64_t>(), 0u);
    ASSERT_EQ(m["load_average"].size(), 3u);
    bool root_seen = false;
    for (const auto& p : m["disk_partitions"]) root_seen |= p["mount_point"] == "/";
    EXPECT_TRUE(root_seen) << m["disk_partitions"].dump();
}

// The test user has one crontab: tests that change it run one at a time, across test processes.
struct Crontab : RemoteTools {
    int lock_fd = -1;
    void SetUp() override {
        lock_fd = ::open("/tmp/keldarion-test-crontab.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX);
        RemoteTools::SetUp();
        if (IsSkipped()) return;
        kdtest::run_capture("crontab -u " + sshd->user() + " -r 2>/dev/null");
        connect("t");
    }
    void TearDown() override {
        if (sshd) kdtest::run_capture("crontab -u " + sshd->user() + " -r 2>/dev/null");
        if (lock_fd >= 0) ::close(lock_fd);
    }
    Json list() { return call_ok("crontab_list", {{"tabId", "t"}}); }
    void save(const std::string& text) {
        call_ok("crontab_save", {{"tabId", "t"}, {"content", text}});
    }
};

TEST_F(Crontab, SaveAndListRoundTripByteForByte) {
    EXPECT_EQ(list().dump(), R"({"entries":[],"raw_text":""})");

    const std::string text =
        "# backups\nMAILTO=\"\"\n\n0 5 * * * /usr/local/bin/backup.sh  --all\n#@daily old\n";
    save(text);
    Json l = list();
    EXPECT_EQ(l["raw_text"], text);
    ASSERT_EQ(l["entries"].size(), 4u);
    EXPECT_EQ(l["entries"][2],
              Json::parse(R"({"enabled":true,"raw_line":"0 5 * * * /usr/local/bin/backup.sh  --all",
                  "schedule":"0 5 * * *","command":"/usr/local/bin/backup.sh  --all",
                  "description":"Every day at 5:00 AM","is_comment":false})"));
    EXPECT_EQ(l["entries"][3]["schedule"], "@daily");
    EXPECT_FALSE(l["entries"][3]["enabled"].get<bool>());

    // The tool's message inside a real crontab does not make it look empty.
    const std::string words = "# no crontab for anyone\n0 1 * * * echo no crontab for me\n";
    save(words);
    l = list();
    EXPECT_EQ(l["raw_text"], words);
    ASSERT_EQ(l["entries"].size(), 2u);
    save(l["raw_text"].get<std::string>());
    EXPECT_EQ(list()["raw_text"], words);
}

TEST_F(Crontab, RefusedCrontabFailsWithTheToolsMessageAndKeepsTheOldOne) {
    const std::string good = "30 4 1 * * true\n";
    save(good);
    for (const std::string bad : {"61 * * * * x\n", "0 5 * * * no final newline"}) {
        auto e = kdtest::error_of(d->call("crontab_save", {{"tabId", "t"}, {"content", bad}}, 60s));
        EXPECT_EQ(e.rfind("Command exited with status 1: ", 0), 0u) << e;
        EXPECT_EQ(list()["raw_text"], good);
    }
}

// The panel's save carries the crontab as it loaded it: a job added from a shell since then is
// not overwritten, the save is refused with a conflict, and a save of what is there goes
// through (also when there was no crontab at all).
TEST_F(Crontab, SaveOfALoadedCrontabThatChangedMeanwhileIsRefused) {
    auto checked = [&](const std::string& content, const std::string& expected) {
        return kdtest::error_of(d->call(
            "crontab_save", {{"tabId", "t"}, {"content", content}, {"expected", expected}}, 60s));
    };
    EXPECT_EQ(checked("0 1 * * * first\n", ""), "");
    const std::string loaded = list()["raw_text"];
    EXPECT_EQ(loaded, "0 1 * * * first\n");

    const std::string from_shell = loaded + "5 5 * * * added from a shell\n";
    kdtest::run_capture("printf '%s' '" + from_shell + "' | crontab -u " + sshd->user() + " -");
    EXPECT_EQ(checked("0 2 * * * mine\n", loaded),
              "CRONTAB_CONFLICT: The crontab changed on the server since it was loaded");
    EXPECT_EQ(list()["raw_text"], from_shell);
    // A crontab removed meanwhile has changed too.
    kdtest::run_capture("crontab -u " + sshd->user() + " -r");
    EXPECT_EQ(checked("0 2 * * * mine\n", from_shell).rfind("CRONTAB_CONFLICT: ", 0), 0u);
    EXPECT_EQ(list()["raw_text"], "");

    EXPECT_EQ(checked("0 2 * * * mine\n", ""), "");
    EXPECT_EQ(list()["raw_text"], "0 2 * * * mine\n");
    // The tool's own refusal still reads as before.
    EXPECT_EQ(
        checked("61 * * * * x\n", "0 2 * * * mine\n").rfind("Command exited with status 1: ", 0),
        0u);
}

// Each run closes its channel: far more runs than the server allows sessions at once on one
// connection still work.
TEST_F(Crontab, ManyRunsOnOneTab) {
    for (int i = 0; i < 105; ++i) {
        auto r = d->call("crontab_list", {{"tabId", "t"}}, 60s);
        ASSERT_TRUE(r.value("ok", false)) << i << " " << r.dump();
    }
}

TEST_F(Crontab, ToolsOfOneTabRunInCallOrder) {
    // The monitor holds the tab for a while; everything behind it queues.
    std::vector<int> ids{d->send("monitor_collect", {{"tabId", "t"}})};
    std::this_thread::sleep_for(50ms);
    for (int i = 1; i <= 3; ++i) {
        ids.push_back(d->send("crontab_save",
                              {{"tabId", "t"}, {"content", "# " + std::to_string(i) + "\n"}}));
        std::this_thread::sleep_for(20ms);
        ids.push_back(d->send("crontab_list", {{"tabId", "t"}}));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(d->wait_reply(ids[0], 60s).value("ok", false));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(d->wait_reply(ids[2 * i - 1], 60s).value("ok", false));
        auto l = d->wait_reply(ids[2 * i], 60s);
        EXPECT_EQ(l["value"]["raw_text"], "# " + std::to_string(i) + "\n") << l.dump();
    }
}

// A server that stops answering: each run ends at its limit and frees its tab; a disconnect
// that meets a running tool gives up waiting for it after its 5 seconds.
TEST_F(RemoteTools, StoppedServerTimesOutAndFreesTheTab) {
    using Clock = std::chrono::steady_clock;
    connect("a");
    connect("b");
    std::vector<std::string> servers;
    for (const char* tab : {"a", "b"}) servers.push_back(shell_value(tab, "S=$PPID", "S"));
    for (const auto& s : servers) ASSERT_FALSE(s.empty());
    for (const auto& s : servers) kill(std::stoi(s), SIGSTOP);

    auto t0 = Clock::now();
    int list_id = d->send("process_list", {{"tabId", "a"}});
    int monitor_id = d->send("monitor_collect", {{"tabId", "b"}});
    std::this_thread::sleep_for(500ms);

    auto t1 = Clock::now();
    EXPECT_TRUE(d->call("disconnect_ssh", {{"tabId", "a"}}).value("ok", false));
    auto waited = Clock::now() - t1;
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 8s);

    EXPECT_EQ(kdtest::error_of(d->wait_reply(monitor_id, 60s)),
              "Timed out collecting system metrics");
    auto t2 = Clock::now();
    EXPECT_TRUE(d->call("disconnect_ssh", {{"tabId", "b"}}).value("ok", false));
    EXPECT_LT(Clock::now() - t2, 2s);

    EXPECT_EQ(kdtest::error_of(d->wait_reply(list_id, 60s)), "Command timed out");
    EXPECT_LT(Clock::now() - t0, 35s);
    for (const auto& s : servers) kill(std::stoi(s), SIGCONT);
}

// The value of a call on tab "t", or "ERR: " and its error.
std::string call_on_tab(kdtest::DriverClient& d, const std::string& cmd, Json args) {
    args["tabId"] = "t";
    auto r = d.call(cmd, args, 60s);
    if (!r.value("ok", false)) return "ERR: " + kdtest::error_of(r);
    const Json& v = r["value"];
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// The account's crontab as root changes or reads it on this machine.
std::string crontab_of(const kdtest::VariantServer& server, const std::string& args) {
    return kdtest::run_capture("crontab -u " + server.user() + " " + args + " 2>/dev/null");
}

// The tools on each server variant with a shell, as the variant's own account: whatever the
// login shell prints, the data is the command's and the outcome its status.
struct ToolsOnServers : testing::TestWithParam<kdtest::ServerVariant> {
    kdtest::VariantServer* server = nullptr;
    kdtest::TempDir home;
    std::unique_ptr<kdtest::DriverClient> d;

    void SetUp() override {
        server = kdtest::VariantServer::shared(GetParam());
        if (!server) KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(GetParam()));
        d = std::make_unique<kdtest::DriverClient>(home.path());
        auto c = kdtest::connect_new_tab(*d, home.path(), *server);
        ASSERT_TRUE(c.value("ok", false)) << c.dump();
        crontab_here("-r");
    }
    void TearDown() override {
        if (server) crontab_here("-r");
    }

    std::string crontab_here(const std::string& args) { return crontab_of(*server, args); }
    std::string call(const std::string& cmd, Json args) { return call_on_tab(*d, cmd, args); }
    std::string listed() {
        auto r = d->call("crontab_list", {{"tabId", "t"}}, 60s);
        if (!r.value("ok", false)) return "ERR: " + kdtest::error_of(r);
        return r["value"]["raw_text"];
    }
    std::string save(const std::string& content, std::optional<std::string> expected) {
        Json args{{"content", content}};
        if (expected) args["expected"] = *expected;
        return call("crontab_save", args);
    }
};

// A change of what the server alone sees, undone when the test ends.
struct ServerViewChange {
    const kdtest::VariantServer& server;
    std::string undo;
    ServerViewChange(const kdtest::VariantServer& s, const std::string& change, std::string undo_)
        : server(s), undo(std::move(undo_)) {
        int status = 0;
        std::string out = server.run_in_server_view(change + " 2>&1", &status);
        EXPECT_EQ(status, 0) << change << ": " << out;
    }
    ~ServerViewChange() { server.run_in_server_view(undo); }
};

TEST_P(ToolsOnServers, CrontabRoundTrip) {
    const std::string conflict =
        "ERR: CRONTAB_CONFLICT: The crontab changed on the server since it was loaded";
    EXPECT_EQ(listed(), "");
    const std::string a = "# mine\n0 5 * * * /usr/local/bin/backup.sh\n";
    EXPECT_EQ(save(a, ""), "null");
    EXPECT_EQ(listed(), a);
    EXPECT_EQ(crontab_here("-l"), a);

    // Changed since it was loaded, from a shell: the save is refused and installs nothing.
    const std::string b = a + "5 5 * * * added from a shell\n";
    kdtest::write_text(home / "b", b);
    crontab_here((home / "b").string());
    EXPECT_EQ(save("0 2 * * * mine\n", a), conflict);
    EXPECT_EQ(listed(), b);
    EXPECT_EQ(save("0 2 * * * mine\n", b), "null");
    EXPECT_EQ(listed(), "0 2 * * * mine\n");
    // The tool refuses the text: its own words, and the crontab stays.
    EXPECT_EQ(
        save("61 * * * * x\n", "0 2 * * * mine\n").rfind("ERR: Command exited with status 1: ", 0),
        0u);
    EXPECT_EQ(listed(), "0 2 * * * mine\n");

    {
        SCOPED_TRACE("the account is in cron.deny");
        ServerViewChange deny(*server, "echo " + server->user() + " > /etc/cron.deny",
                              "rm -f /etc/cron.deny");
        const std::string refused = "ERR: Not allowed to use crontab on this server";
        EXPECT_EQ(listed(), refused);
        EXPECT_EQ(save("0 3 * * * x\n", "0 2 * * * mine\n"), refused);
        EXPECT_EQ(save("0 3 * * * x\n", "something else\n"), refused);
        EXPECT_EQ(save("0 3 * * * x\n", std::nullopt), refused);
        EXPECT_EQ(crontab_here("-l"), "0 2 * * * mine\n");
    }
    {
        SCOPED_TRACE("no sha256sum, shasum or cksum");
        // BusyBox's applets are links in the PATH folder: moved away and back.
        const std::string applets = server->path_dir().string();
        ServerViewChange hide(
            *server,
            "for t in sha256sum shasum cksum; do mount --bind /dev/null /usr/bin/$t; d='" +
                applets + "'; [ -z \"$d\" ] || [ ! -e $d/$t ] || mv $d/$t $d/$t.hidden; done",
            "for t in sha256sum shasum cksum; do umount /usr/bin/$t; d='" + applets +
                "'; [ -z \"$d\" ] || [ ! -e $d/$t.hidden ] || mv $d/$t.hidden $d/$t; done");
        EXPECT_EQ(save("0 3 * * * x\n", "0 2 * * * mine\n"),
                  "ERR: CRONTAB_UNCHECKED: Cannot check whether the crontab changed since it was "
                  "loaded: the server "
                  "has none of sha256sum, shasum or cksum");
        EXPECT_EQ(listed(), "0 2 * * * mine\n");
        EXPECT_EQ(save("0 3 * * * x\n", std::nullopt), "null");  // what Overwrite sends
        EXPECT_EQ(listed(), "0 3 * * * x\n");
    }
    {
        SCOPED_TRACE("no crontab");
        ServerViewChange hide(*server, "mount --bind /dev/null /usr/bin/crontab",
                              "umount /usr/bin/crontab");
        EXPECT_EQ(listed(), "ERR: The server has no crontab command");
        EXPECT_EQ(save("0 3 * * * x\n", std::nullopt), "ERR: The server has no crontab command");
    }
    if (!server->path_dir().empty()) {
        SCOPED_TRACE("crontab is a BusyBox without that applet");
        const std::string link = (server->path_dir() / "crontab").string();
        ServerViewChange applet(*server, "ln -s /bin/busybox " + link, "rm -f " + link);
        EXPECT_EQ(listed(), "ERR: The server has no crontab command");
        EXPECT_EQ(save("0 4 * * * x\n", "0 3 * * * x\n"), "ERR: The server has no crontab command");
        EXPECT_EQ(save("0 4 * * * x\n", std::nullopt), "ERR: The server has no crontab command");
    }
    EXPECT_EQ(crontab_here("-l"), "0 3 * * * x\n");
}

// A crontab written in Latin-1 (one byte, 0xE9, for "é"): the listing names the line and the
// byte, and the crontab stays byte for byte as it was; a checked save of what the panel could
// have shown is refused as a change.
TEST_P(ToolsOnServers, CrontabThatIsNotUtf8) {
    const std::string latin1 = "# caf\xE9 list\n0 5 * * * echo caf\xE9 > /dev/null\n";
    kdtest::write_text(home / "latin1", latin1);
    crontab_here((home / "latin1").string());
    ASSERT_EQ(crontab_here("-l"), latin1);
    EXPECT_EQ(
        listed(),
        "ERR: The crontab is not UTF-8 text: line 1 holds the byte 0xE9 in \"# caf\\xE9 list\"");
    EXPECT_EQ(save("0 1 * * * other\n",
                   "# caf\xEF\xBF\xBD list\n0 5 * * * echo caf\xEF\xBF\xBD > /dev/null\n"),
              "ERR: CRONTAB_CONFLICT: The crontab changed on the server since it was loaded");
    EXPECT_EQ(crontab_here("-l"), latin1);
}

// A process of the account's own (`uid` set) or of root, that this test reaps.
struct Sleeper {
    pid_t pid = -1;
    explicit Sleeper(std::optional<std::string> user, const char* name = "sleep") {
        const passwd* pw = user ? getpwnam(user->c_str()) : nullptr;
        pid = fork();
        if (pid == 0) {
            if (pw && (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)) _exit(1);
            execl("/bin/sleep", name, "4000", nullptr);
            _exit(127);
        }
    }
    // Whether it ended within 10 s.
    bool ended() {
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return (pid = -1), true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    ~Sleeper() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST_P(ToolsOnServers, ProcessListKillAndMonitor) {
    Sleeper mine(server->user()), roots(std::nullopt);
    ASSERT_GT(mine.pid, 0);
    ASSERT_GT(roots.pid, 0);
    auto rows = Json::parse(call("process_list", Json::object()));
    ASSERT_TRUE(rows.is_array()) << rows;
    bool found = false;
    for (const auto& r : rows) {
        if (r["pid"] != mine.pid) continue;
        found = true;
        EXPECT_EQ(r["user"], server->user());
        EXPECT_EQ(r["command"], "sleep 4000");
        // BusyBox's ps tells no start time.
        EXPECT_EQ(r["started"] == "", !server->path_dir().empty()) << r;
    }
    EXPECT_TRUE(found) << rows.size() << " rows";

    const auto pid_text = [](const Sleeper& s) { return std::to_string(s.pid); };
    const pid_t mine_pid = mine.pid;
    EXPECT_EQ(call("process_kill", {{"pid", mine.pid}, {"signal", "TERM"}}),
              "Signal TERM sent to process " + pid_text(mine));
    EXPECT_TRUE(mine.ended());
    // Reaped: no process of that id is left.
    EXPECT_EQ(call("process_kill", {{"pid", mine_pid}, {"signal", "TERM"}}),
              "ERR: Process " + std::to_string(mine_pid) + " has already ended");
    EXPECT_EQ(call("process_kill", {{"pid", roots.pid}, {"signal", "KILL"}}),
              "ERR: Not allowed to stop process " + pid_text(roots));
    EXPECT_EQ(waitpid(roots.pid, nullptr, WNOHANG), 0);  // still there

    auto m = Json::parse(call("monitor_collect", Json::object()));
    ASSERT_TRUE(m.is_object()) << m;
    EXPECT_EQ(m["hostname"], kdtest::run_capture("hostname | tr -d '\\n'"));
    EXPECT_EQ(m["kernel"], kdtest::run_capture("uname -r | tr -d '\\n'"));
    EXPECT_GT(m["memory_total_mb"].get<std::uint64_t>(), 0u);
    EXPECT_GT(m["process_count"].get<std::uint64_t>(), 1u);
}

// tinysshd takes one session channel per connection, the terminal's: see below. The printing
// shell's variants that differ only by their SFTP server run commands as PrintingShell does;
// the shells that read standard input and the translated accounts have tests of their own.
std::vector<kdtest::ServerVariant> tool_variants() {
    auto v = kdtest::shell_variants();
    for (auto left_out :
         {kdtest::ServerVariant::Tinyssh, kdtest::ServerVariant::PrintingSftpServer,
          kdtest::ServerVariant::PrintingGesftpserver, kdtest::ServerVariant::StdinReadingShell,
          kdtest::ServerVariant::LineReadingShell, kdtest::ServerVariant::InputDrainingShell,
          kdtest::ServerVariant::GermanLocale, kdtest::ServerVariant::FrenchLocale})
        std::erase(v, left_out);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Servers, ToolsOnServers, testing::ValuesIn(tool_variants()),
                         kdtest::VariantName{});

// A tab connected as the account of `v`, with its crontab as root sees it.
struct VariantTab {
    kdtest::VariantServer* server = nullptr;
    kdtest::TempDir home;
    std::unique_ptr<kdtest::DriverClient> d;

    explicit VariantTab(kdtest::ServerVariant v) : server(kdtest::VariantServer::shared(v)) {
        if (!server) return;
        d = std::make_unique<kdtest::DriverClient>(home.path());
        auto c = kdtest::connect_new_tab(*d, home.path(), *server);
        EXPECT_TRUE(c.value("ok", false)) << c.dump();
        crontab_here("-r");
    }
    ~VariantTab() {
        if (server) crontab_here("-r");
    }
    std::string crontab_here(const std::string& args) { return crontab_of(*server, args); }
    void set_crontab(const std::string& text) {
        kdtest::write_text(home / "crontab", text);
        crontab_here((home / "crontab").string());
    }
    std::string call(const std::string& cmd, Json args) { return call_on_tab(*d, cmd, args); }
    // The JSON value of a call; a failure says its error.
    Json value(const std::string& cmd, Json args) {
        std::string v = call(cmd, std::move(args));
        if (v.rfind("ERR: ", 0) == 0) {
            ADD_FAILURE() << cmd << ": " << v;
            return Json();
        }
        return Json::parse(v);
    }
    // The process list's row of `pid` (null when it has none).
    Json row_of(pid_t pid) {
        auto rows = value("process_list", Json::object());
        EXPECT_TRUE(rows.is_array()) << rows;
        if (rows.is_array())
            for (const auto& r : rows)
                if (r["pid"] == pid) return r;
        return Json();
    }
    // `signal` ends `s`; sent again, it finds the process ended.
    void end_and_signal_again(Sleeper& s, const std::string& signal) {
        const std::string pid = std::to_string(s.pid);
        EXPECT_EQ(call("process_kill", {{"pid", s.pid}, {"signal", signal}}),
                  "Signal " + signal + " sent to process " + pid);
        EXPECT_TRUE(s.ended());
        EXPECT_EQ(call("process_kill", {{"pid", std::stoi(pid)}, {"signal", signal}}),
                  "ERR: Process " + pid + " has already ended");
    }
    // The account's tool runs still on the server.
    std::string tool_runs_left() {
        return kdtest::run_capture("pgrep -a -u " + server->user() + " -f ':begin>'");
    }
};

// A login shell whose startup file reads standard input (a line, waiting for it or up to 2 s,
// or all of it for a second) before the command: every tool runs, at once, and leaves nothing
// waiting on the server; a save installs exactly the text sent, so no job or MAILTO line of
// the crontab is lost to the startup file.
struct ToolsOnReadingShells : testing::TestWithParam<kdtest::ServerVariant> {};

TEST_P(ToolsOnReadingShells, EveryToolRunsAndASaveInstallsExactlyTheTextSent) {
    VariantTab tab(GetParam());
    if (!tab.server) KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(GetParam()));
    const std::string old =
        "MAILTO=ops@example.org\n0 1 * * * /usr/local/bin/first\n0 2 * * * /usr/local/bin/second\n";
    tab.set_crontab(old);
    ASSERT_EQ(tab.crontab_here("-l"), old);

    auto listed = tab.value("crontab_list", Json::object());
    ASSERT_TRUE(listed.is_object()) << listed;
    EXPECT_EQ(listed["raw_text"], old);
    const std::string next = old + "30 3 * * * /usr/local/bin/third\n";
    EXPECT_EQ(tab.call("crontab_save", {{"content", next}, {"expected", old}}), "null");
    EXPECT_EQ(tab.crontab_here("-l"), next);
    EXPECT_EQ(tab.call("crontab_save", {{"content", old}}), "null");  // Overwrite: unchecked
    EXPECT_EQ(tab.crontab_here("-l"), old);

    Sleeper mine(tab.server->user());
    EXPECT_EQ(tab.row_of(mine.pid)["command"], "sleep 4000");
    tab.end_and_signal_again(mine, "KILL");
    auto m = tab.value("monitor_collect", Json::object());
    ASSERT_TRUE(m.is_object()) << m;
    EXPECT_GT(m["memory_total_mb"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(tab.tool_runs_left(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, ToolsOnReadingShells,
                         testing::Values(kdtest::ServerVariant::StdinReadingShell,
                                         kdtest::ServerVariant::LineReadingShell,
                                         kdtest::ServerVariant::InputDrainingShell),
                         kdtest::VariantName{});

// An account whose locale is German or French: numbers, column names and messages are read as
// the tools print them in C, while the data (a command line, a crontab) keeps its bytes.
struct ToolsOnTranslatedServers : testing::TestWithParam<kdtest::ServerVariant> {};

TEST_P(ToolsOnTranslatedServers, NumbersAndMessagesReadRightDataKeepsItsBytes) {
    VariantTab tab(GetParam());
    if (!tab.server) KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(GetParam()));
    const char* name = "sleep-caf\xC3\xA9-\xE2\x9C\x93";
    Sleeper mine(tab.server->user(), name);
    const Json row = tab.row_of(mine.pid);
    EXPECT_EQ(row["command"], std::string(name) + " 4000") << row;
    EXPECT_TRUE(row["cpu_percent"].is_number()) << row;
    tab.end_and_signal_again(mine, "TERM");

    auto m = tab.value("monitor_collect", Json::object());
    ASSERT_TRUE(m.is_object()) << m;
    EXPECT_EQ(m["memory_total_mb"].get<std::uint64_t>(),
              std::stoull(kdtest::run_capture("LC_ALL=C free -m | awk '/^Mem:/ {print $2}'")));
    // The 5- and 15-minute loads move slowly: a load read with its decimal comma taken for a
    // separator is far off ("1,84, 4,04" is not 1, 84, 4).
    std::istringstream loadavg(kdtest::read_text("/proc/loadavg"));
    double one = 0, five = 0, fifteen = 0;
    loadavg >> one >> five >> fifteen;
    ASSERT_EQ(m["load_average"].size(), 3u);
    EXPECT_NEAR(m["load_average"][1].get<double>(), five, 1.0) << m["load_average"];
    EXPECT_NEAR(m["load_average"][2].get<double>(), fifteen, 1.0) << m["load_average"];
    EXPECT_GT(m["uptime_seconds"].get<std::uint64_t>(), 0u);

    const std::string text =
        "# t\xC3\xA2"
        "che \xE2\x9C\x93 \xF0\x9F\x98\x80\nMAILTO=\"\"\n"
        "0 5 * * * echo 'caf\xC3\xA9' > /dev/null\n";
    EXPECT_EQ(tab.call("crontab_save", {{"content", text}, {"expected", ""}}), "null");
    EXPECT_EQ(tab.crontab_here("-l"), text);
    auto listed = tab.value("crontab_list", Json::object());
    ASSERT_TRUE(listed.is_object()) << listed;
    EXPECT_EQ(listed["raw_text"], text);
    EXPECT_EQ(listed["entries"].size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Servers, ToolsOnTranslatedServers,
                         testing::Values(kdtest::ServerVariant::GermanLocale,
                                         kdtest::ServerVariant::FrenchLocale),
                         kdtest::VariantName{});

// tinysshd refuses every channel beside the terminal's: a tool says so.
TEST(ToolsOnTinyssh, TheServerTakesNoSecondSession) {
    const auto v = kdtest::ServerVariant::Tinyssh;
    auto* server = kdtest::VariantServer::shared(v);
    if (!server) KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(v));
    kdtest::TempDir home;
    kdtest::DriverClient d(home.path());
    auto c = kdtest::connect_new_tab(d, home.path(), *server);
    ASSERT_TRUE(c.value("ok", false)) << c.dump();
    EXPECT_EQ(kdtest::error_of(d.call("process_list", {{"tabId", "t"}}, 60s)),
              "Failed to open exec channel: the server refused another session on this connection "
              "(the server said: only one 'session' channel allowed)");
}

}  // namespace
