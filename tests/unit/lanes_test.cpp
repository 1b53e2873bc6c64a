// Long waits (connects to a silent host, a tab's tools waiting for their turn) and the short
// commands beside them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture_gate.hpp"
#include "support/in_process_app.hpp"
#include "support/sftp_driver_fixture.hpp"
#include "support/silent_port.hpp"
#include "support/ssh_setup.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kd::Json;

std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    kd::Responder counter() {
        return [this](kd::Result<std::string>) {
            std::lock_guard lk(mu);
            ++count;
            cv.notify_all();
        };
    }
    int now() {
        std::lock_guard lk(mu);
        return count;
    }
    bool wait_for(int n, std::chrono::seconds limit) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return count >= n; });
    }
};

std::future<kd::Result<std::string>> send(kdtest::InProcessApp& a, std::string_view name,
                                          const Json& args) {
    auto done = std::make_shared<std::promise<kd::Result<std::string>>>();
    auto fut = done->get_future();
    a.d.dispatch(name, args, [done](kd::Result<std::string> r) { done->set_value(std::move(r)); });
    return fut;
}

// 200 connects to a silent port and 200 tools queued on a tab whose remote commands hang: the
// store, the vault and typing still answer at once, the tools that wait for their turn hold
// no worker, and when it is all over nothing is left behind.
TEST(Lanes, ShortCommandsAnswerWhileConnectsAndToolsWait) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    kdtest::TempDir scripts;
    const fs::path started = scripts.path() / "started";
    const fs::path script = scripts.path() / "hang";
    std::ofstream(script) << "#!/bin/sh\n"
                             "[ -z \"$SSH_ORIGINAL_COMMAND\" ] && exec \"${SHELL:-/bin/sh}\" -l\n"
                             "touch '" +
                                 started.string() +
                                 "'\n"
                                 "exec sleep 300\n";
    fs::permissions(script, fs::perms(0755));
    fs::permissions(scripts.path(), fs::perms(0777));
    kdtest::SshdFixture sshd("ForceCommand " + script.string());
    kdtest::SilentPort silent;
    ASSERT_NE(silent.port, 0);

    // Outlives the app, whose tasks answer into it.
    Answers answers;
    const std::size_t threads_before = entries("/proc/self/task");
    const std::size_t fds_before = entries("/proc/self/fd");
    auto a = std::make_unique<kdtest::AppInFreshHome>();
    ASSERT_EQ(a->call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    sshd.trust_in(a->dir);
    Json hanging = kdtest::key_session(sshd, "hang");
    Json quiet = kdtest::key_session(sshd, "quiet");
    quiet["port"] = silent.port;
    ASSERT_EQ(a->call("save_session_cmd", {{"session", hanging}}), "null");
    ASSERT_EQ(a->call("save_session_cmd", {{"session", quiet}}), "null");
    ASSERT_EQ(a->call("connect_ssh",
                      {{"sessionId", "hang"}, {"tabId", "slow"}, {"cols", 80}, {"rows", 24}}),
              "null");

    constexpr int kEach = 200;
    for (int i = 0; i < kEach; ++i) {
        a->d.dispatch("connect_ssh",
                      Json{{"sessionId", "quiet"},
                           {"tabId", "c" + std::to_string(i)},
                           {"cols", 80},
                           {"rows", 24}},
                      answers.counter());
        a->d.dispatch(i % 2 ? "crontab_list" : "process_list", Json{{"tabId", "slow"}},
                      answers.counter());
    }
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !fs::exists(started) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fs::exists(started));

    // Generous bounds, failure conditions only: each takes milliseconds. From here on a
    // failure goes on to the clean-up, which the tasks still running need.
    auto answered = [](std::future<kd::Result<std::string>>& f) {
        if (f.wait_for(5s) != std::future_status::ready) return std::string("<no answer>");
        return f.get().value_or("<error>");
    };
    auto unlocked = send(*a, "is_store_unlocked", Json::object());
    EXPECT_EQ(answered(unlocked), "true");
    auto hint = send(*a, "get_password_hint_cmd", Json::object());
    EXPECT_EQ(answered(hint), "null");
    auto typed = send(*a, "ssh_write", {{"tabId", "slow"}, {"data", "eA=="}});
    EXPECT_EQ(answered(typed), "null");
    EXPECT_EQ(answers.now(), 0);  // all 400 still wait
    EXPECT_LE(a->rt.thread_count(kd::Lane::Connect), kd::Runtime::kMaxWorkers);
    EXPECT_EQ(a->rt.thread_count(kd::Lane::Remote), 1u);  // the tool that runs, no waiter

    silent.close();
    for (pid_t p : kdtest::connection_processes(sshd)) kill(p, SIGKILL);
    EXPECT_TRUE(answers.wait_for(2 * kEach, 120s)) << answers.now();
    a->call("disconnect_ssh", {{"tabId", "slow"}});
    a.reset();
    // Detached threads (name look-ups, connection reactors) may take a moment to end.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         (entries("/proc/self/task") > threads_before || entries("/proc/self/fd") > fds_before) &&
         std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    EXPECT_LE(entries("/proc/self/task"), threads_before);
    EXPECT_LE(entries("/proc/self/fd"), fds_before);
}

// A burst of changes to the session tree waits for the store one change at a time: the
// checks of the window still answer while most of the burst is pending, and the changes are
// made in the order they were asked for.
TEST(Lanes, ABurstOfStoreChangesLeavesTheShortCommandsTheirWorkers) {
    Answers answers;
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    constexpr int kSaves = 600;
    for (int i = 0; i < kSaves; ++i) {
        a.d.dispatch("save_folder_cmd",
                     Json{{"folder",
                           {{"id", "f"},
                            {"name", std::to_string(i)},
                            {"parent_id", nullptr},
                            {"color", ""},
                            {"sort_order", 0}}}},
                     answers.counter());
    }
    auto unlocked = send(a, "is_store_unlocked", Json::object());
    bool answered = unlocked.wait_for(5s) == std::future_status::ready;
    const int saved_by_then = answers.now();
    EXPECT_TRUE(answered);
    EXPECT_LT(saved_by_then, kSaves / 2);
    EXPECT_TRUE(answers.wait_for(kSaves, 300s)) << answers.now();
    ASSERT_EQ(a.store.app_data().folders.size(), 1u);
    EXPECT_EQ(a.store.app_data().folders[0].name, std::to_string(kSaves - 1));
}

// A tab whose server stopped holds only its share of the remote lane: with a hundred
// listings waiting on it, another tab's listing and tools answer while every one of them is
// still waiting.
using StoppedServer = kdtest::SftpDriverTest;

TEST_F(StoppedServer, HoldsOnlyItsTabsShareOfTheRemoteLane) {
    connect("healthy");
    open("healthy");
    const auto before = kdtest::connection_processes(*sshd);
    connect("frozen");
    open("frozen");
    const auto frozen = kdtest::minus(kdtest::connection_processes(*sshd), before);
    ASSERT_FALSE(frozen.empty());
    for (pid_t p : frozen) kill(p, SIGSTOP);

    std::vector<int> stalled;
    for (int i = 0; i < 100; ++i)
        stalled.push_back(d->send("sftp_list_dir", {{"tabId", "frozen"}, {"path", dir.string()}}));
    // Generous bounds, failure conditions only: each answers in milliseconds.
    auto listed = d->call("sftp_list_dir", {{"tabId", "healthy"}, {"path", dir.string()}}, 60s);
    auto monitored = d->call("monitor_collect", {{"tabId", "healthy"}}, 60s);
    std::vector<int> answered_first;
    for (int id : stalled)
        if (kdtest::error_of(d->wait_reply(id, 0ms)) != "<driver: no reply>")
            answered_first.push_back(id);
    for (pid_t p : frozen) kill(p, SIGCONT);

    EXPECT_TRUE(listed.value("ok", false)) << listed.dump();
    EXPECT_TRUE(monitored.value("ok", false)) << kdtest::error_of(monitored);
    EXPECT_TRUE(answered_first.empty()) << answered_first.size() << " stalled calls answered first";
    for (int id : stalled) {
        if (std::find(answered_first.begin(), answered_first.end(), id) != answered_first.end())
            continue;
        EXPECT_NE(kdtest::error_of(d->wait_reply(id, 120s)), "<driver: no reply>") << id;
    }
}

}  // namespace
