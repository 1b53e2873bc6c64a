/*
 * Helpers and a fixture for the SFTP tests run against the shared sshd. There are file writers, a
 * walk over /proc that finds processes descended from the sshd listener, and SftpDriverTest. SetUp
 * creates a vault, trusts the server, saves it as session "s1" by key, and gives each test its own
 * folder in the account's home, owned by that account; TearDown removes the folder. Tests then
 * connect a tab, open SFTP on it and read transfer progress from the driver's events.
 */
#include "support/sftp_driver_fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/fixture_gate.hpp"
#include "support/in_process_app.hpp"
#include "support/ssh_setup.hpp"

namespace kdtest {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& bytes, fs::perms mode) {
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before its mode is set.
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, mode);
}

void sparse(const fs::path& p, std::uintmax_t bytes) {
    put(p, "head");
    // Extending with resize_file leaves a hole, so a large file takes little disk; it starts with
    // the four bytes "head".
    fs::resize_file(p, bytes);
}

std::set<pid_t> connection_processes(const SshdFixture& s) {
    pid_t listener = std::stoi(read_text(s.dir() / "sshd.pid"));
    std::map<pid_t, pid_t> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The ppid comes after the last ')' because the command name in parentheses may itself
        // contain spaces or ')'. For example, "123 (sshd: u) S 45 ..." gives state S and parent
        // 45.
        std::string stat = read_text(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::set<pid_t> out;
    for (auto [pid, pp] : parent) {
        // Walks up the parents until the listener, pid 1 or a pid not seen (0) is reached. The
        // listener itself is never included.
        for (pid_t up = pp; up > 1; up = parent.count(up) ? parent[up] : 0) {
            if (up == listener) {
                out.insert(pid);
                break;
            }
        }
    }
    return out;
}

// The set difference: for example, processes after a step minus those before it gives the new
// connection processes.
std::set<pid_t> minus(const std::set<pid_t>& a, const std::set<pid_t>& b) {
    std::set<pid_t> out;
    for (pid_t p : a)
        if (!b.count(p)) out.insert(p);
    return out;
}

void SftpDriverTest::SetUp() {
    sshd = SshdFixture::shared();
    if (!sshd) KD_CANNOT_SET_UP("no sshd: " << SshdFixture::unavailable_reason());
    d = std::make_unique<DriverClient>(home.path());
    ASSERT_TRUE(d->call("setup_master_password", {{"password", "master-Pw-1"}}).value("ok", false));
    sshd->trust_in(home.path() / ".keldarion");
    ASSERT_TRUE(
        d->call("save_session_cmd", {{"session", key_session(*sshd, "s1")}}).value("ok", false));
    // The pid and the test name keep parallel processes and tests apart, and remove_all clears a
    // folder of the same name left behind by an earlier run.
    dir = fs::path(sshd->user_home()) /
          ("kd-sftp-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    own(dir);
}

void SftpDriverTest::TearDown() {
    if (!dir.empty()) fs::remove_all(dir);
}

void SftpDriverTest::own(const fs::path& p) {
    // -h changes symlinks themselves, not their targets.
    run_capture("chown -hR " + sshd->user() + ": '" + p.string() + "'");
}

void SftpDriverTest::connect(const std::string& tab) {
    auto r =
        d->call("connect_ssh", {{"sessionId", "s1"}, {"tabId", tab}, {"cols", 80}, {"rows", 24}},
                std::chrono::seconds(120));
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
}

std::string SftpDriverTest::open(const std::string& tab) {
    // EXPECT rather than ASSERT lets the method return a value; the result is "" on failure.
    auto r = d->call("sftp_open", {{"tabId", tab}}, std::chrono::seconds(60));
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    return r.value("value", std::string());
}

Json SftpDriverTest::call(const std::string& cmd, Json args, std::chrono::milliseconds limit) {
    return d->call(cmd, args, limit);
}

std::string SftpDriverTest::error(const std::string& cmd, Json args) {
    return error_of(call(cmd, std::move(args)));
}

std::vector<Json> SftpDriverTest::transfer_payloads(const std::string& tab,
                                                    const std::string& direction) {
    std::vector<Json> out;
    for (const auto& e : d->events())
        if (e["event"] == "sftp-" + direction + "-progress-" + tab) out.push_back(e["payload"]);
    return out;
}

std::string SftpDriverTest::first_moving_transfer(const std::string& tab,
                                                  const std::string& direction) {
    // Polls the events every millisecond, for up to 60 s, for a progress payload with bytes_sent
    // above zero. It returns that payload's transfer_id, or "" when none arrives in time.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        for (const auto& p : transfer_payloads(tab, direction))
            if (p["bytes_sent"].get<std::uint64_t>() > 0) return p["transfer_id"];
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
}

}  // namespace kdtest
