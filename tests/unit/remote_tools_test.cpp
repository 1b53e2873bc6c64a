// Process list, signals, monitor and crontab on a real sshd on 127.0.0.1, through
// keldarion-driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/base64.hpp"
#include "support/driver_client.hpp"
#include "support/fixture_gate.hpp"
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

    // kill's own failure comes back, not a success.
    shell_value("t", "wait; W=done", "W");
    auto gone = kdtest::error_of(
        d->call("process_kill", {{"tabId", "t"}, {"pid", std::stoul(pid)}, {"signal", "TERM"}}));
    EXPECT_EQ(gone.rfind("Command exited with status 1: ", 0), 0u) << gone;
    EXPECT_NE(gone.find("No such process"), std::string::npos) << gone;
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

// Hosts whose crontab tool words its complaints otherwise, or that have none: a server whose
// "crontab -l" answers as a BSD tool does, or as a shell that cannot find the tool.
TEST(CrontabOtherHosts, ToolsWordsReachTheUser) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    kdtest::TempDir scripts;
    const fs::path missing = scripts.path() / "missing";
    const fs::path script = scripts.path() / "server";
    std::ofstream(script) << "#!/bin/sh\n"
                             "case \"$SSH_ORIGINAL_COMMAND\" in\n"
                             "  '') exec \"${SHELL:-/bin/sh}\" -l ;;\n"
                             "  'crontab -l 2>&1')\n"
                             "    if [ -e '" +
                                 missing.string() +
                                 "' ]; then echo 'sh: 1: crontab: not found'; exit 127; fi\n"
                                 "    echo \"crontab: no crontab for $(id -un)\"; exit 1 ;;\n"
                                 "esac\n";
    fs::permissions(script, fs::perms(0755));
    fs::permissions(scripts.path(), fs::perms(0777));
    kdtest::SshdFixture sshd("ForceCommand " + script.string());
    kdtest::TempDir home;
    kdtest::DriverClient d(home.path());
    ASSERT_TRUE(d.call("setup_master_password", {{"password", "master-Pw-1"}}).value("ok", false));
    sshd.trust_in(home / ".keldarion");
    ASSERT_TRUE(d.call("save_session_cmd", {{"session", kdtest::key_session(sshd, "s")}})
                    .value("ok", false));
    auto c = d.call("connect_ssh", {{"sessionId", "s"}, {"tabId", "t"}, {"cols", 80}, {"rows", 24}},
                    120s);
    ASSERT_TRUE(c.value("ok", false)) << c.dump();

    auto empty = d.call("crontab_list", {{"tabId", "t"}}, 60s);
    EXPECT_EQ(empty["value"], Json::parse(R"({"entries":[],"raw_text":""})")) << empty.dump();

    std::ofstream(missing) << "";
    EXPECT_EQ(kdtest::error_of(d.call("crontab_list", {{"tabId", "t"}}, 60s)),
              "Command exited with status 127: sh: 1: crontab: not found");
}

}  // namespace
