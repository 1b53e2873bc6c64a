// Connects that wait on a dead host, and closing a tab while its connect is under way.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session_store/session_store.hpp"
#include "ssh/host_key.hpp"
#include "support/fixture_gate.hpp"
#include "support/in_process_app.hpp"
#include "support/silent_port.hpp"
#include "support/ssh_setup.hpp"
#include "support/sshd_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using kd::Json;

const std::string kCancelled = "ERR: SSH connection attempt was superseded or disconnected";

// The answers of calls made with `dispatch`, by a name the test gives each call.
struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> got;

    kd::Responder to(std::string name) {
        return [this, name](kd::Result<std::string> r) {
            std::lock_guard lk(mu);
            got[name] = r ? *r : "ERR: " + r.error();
            cv.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return got.size();
    }
    // The answer, or "<no answer>" when none came within a bound only a fault reaches.
    std::string wait(const std::string& name) {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, 30s, [&] { return got.contains(name); })) return "<no answer>";
        return got[name];
    }
};

void connect(kdtest::InProcessApp& a, Answers& answers, const std::string& session,
             const std::string& tab) {
    a.d.dispatch("connect_ssh",
                 Json{{"sessionId", session}, {"tabId", tab}, {"cols", 80}, {"rows", 24}},
                 answers.to(tab));
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// More connects than any pool of workers hang on a silent port; a connect to a healthy server
// still answers while every one of them waits, and closing their tabs ends them at once, each
// with its socket closed.
TEST(Connects, AHealthyConnectAnswersWhileManyHangAndClosingTheirTabsEndsThem) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    auto& sshd = *kdtest::SshdFixture::shared();
    kdtest::SilentPort silent;
    ASSERT_NE(silent.port, 0);

    Answers answers;
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    sshd.trust_in(a.dir);
    Json quiet = kdtest::key_session(sshd, "quiet");
    quiet["port"] = silent.port;
    ASSERT_EQ(a.call("save_session_cmd", {{"session", kdtest::key_session(sshd, "up")}}), "null");
    ASSERT_EQ(a.call("save_session_cmd", {{"session", quiet}}), "null");

    constexpr int kHanging = 3 * static_cast<int>(kd::Runtime::kMaxWorkers);
    for (int i = 0; i < kHanging; ++i) connect(a, answers, "quiet", "q" + std::to_string(i));
    connect(a, answers, "up", "healthy");
    EXPECT_EQ(answers.wait("healthy"), "null");
    // Every hanging connect waits for a greeting that never comes (90 s).
    EXPECT_EQ(answers.count(), 1u);

    for (int i = 0; i < kHanging; ++i)
        EXPECT_EQ(a.call("disconnect_ssh", {{"tabId", "q" + std::to_string(i)}}), "null");
    for (int i = 0; i < kHanging; ++i) {
        const std::string tab = "q" + std::to_string(i);
        EXPECT_EQ(answers.wait(tab), kCancelled) << tab;
        EXPECT_EQ(a.call("ssh_write", {{"tabId", tab}, {"data", "eA=="}}),
                  "ERR: No connection for tab " + tab);
    }
    for (int i = 0; i < kHanging; ++i) EXPECT_TRUE(silent.next_connection_closed()) << i;
    EXPECT_EQ(a.call("ssh_write", {{"tabId", "healthy"}, {"data", "eA=="}}), "null");
    a.call("disconnect_ssh", {{"tabId", "healthy"}});
}

// Closing the tab while its connect waits for its turn or for the user's word on the host key:
// the connect answers the cancel, nothing logs in on the server, even when the key is accepted
// afterwards, and the tab takes no input.
TEST(Connects, ClosingTheTabCancelsItsConnectAndNothingLogsIn) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    auto& sshd = *kdtest::SshdFixture::shared();
    const std::string host_id = kd::host_id(sshd.host(), sshd.port());
    enum class Phase { Queued, HostKeyQuestion };
    for (Phase phase : {Phase::Queued, Phase::HostKeyQuestion}) {
        SCOPED_TRACE(phase == Phase::Queued ? "queued" : "host-key question");
        Answers answers;
        kdtest::AppInFreshHome a;
        ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
        if (phase == Phase::Queued) sshd.trust_in(a.dir);
        ASSERT_EQ(a.call("save_session_cmd", {{"session", kdtest::key_session(sshd, "s")}}),
                  "null");
        const std::size_t mark = sshd.log_mark();

        if (phase == Phase::Queued) {
            // The vault is busy: the connect cannot start its work.
            std::unique_lock busy(a.app->store->mu);
            connect(a, answers, "s", "tab");
            // Still waiting for its turn; the cancel may answer it before the close returns.
            EXPECT_EQ(answers.count(), 0u);
            EXPECT_EQ(a.call("disconnect_ssh", {{"tabId", "tab"}}), "null");
        } else {
            connect(a, answers, "s", "tab");
            while (a.app->host_keys->waiting(host_id) == 0 && answers.count() == 0)
                std::this_thread::sleep_for(2ms);
            ASSERT_EQ(answers.count(), 0u) << answers.wait("tab");
            EXPECT_EQ(a.call("disconnect_ssh", {{"tabId", "tab"}}), "null");
        }
        EXPECT_EQ(answers.wait("tab"), kCancelled);
        // An answer that comes too late finds no question and stores no key.
        EXPECT_EQ(a.call("respond_host_key",
                         {{"host", sshd.host()}, {"port", sshd.port()}, {"accepted", true}}),
                  "null");
        EXPECT_EQ(a.app->host_keys->waiting(host_id), 0u);
        EXPECT_EQ(a.call("ssh_write", {{"tabId", "tab"}, {"data", "eA=="}}),
                  "ERR: No connection for tab tab");
        if (phase == Phase::HostKeyQuestion) {
            // The server saw the connection end before anyone logged in.
            EXPECT_TRUE(sshd.wait_log("Connection closed by", mark)) << sshd.log_since(mark);
            EXPECT_FALSE(std::filesystem::exists(a.dir / "known_hosts.json"));
        }

        // A connect of another tab logs in; it is the only login since the mark.
        sshd.trust_in(a.dir);
        connect(a, answers, "s", "after");
        EXPECT_EQ(answers.wait("after"), "null");
        EXPECT_TRUE(sshd.wait_log("Accepted publickey", mark));
        a.call("disconnect_ssh", {{"tabId", "after"}});
        EXPECT_EQ(count_of(sshd.log_since(mark), "Accepted publickey"), 1u) << sshd.log_since(mark);
    }
}

// A close cancels only the connects that came before it: a connect of the same tab that comes
// after it, while all of them still wait for their turn, logs in.
TEST(Connects, AConnectAfterTheCloseIsNotCancelled) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    auto& sshd = *kdtest::SshdFixture::shared();
    Answers answers;
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    sshd.trust_in(a.dir);
    ASSERT_EQ(a.call("save_session_cmd", {{"session", kdtest::key_session(sshd, "s")}}), "null");
    {
        std::unique_lock busy(a.app->store->mu);
        const Json args{{"sessionId", "s"}, {"tabId", "tab"}, {"cols", 80}, {"rows", 24}};
        a.d.dispatch("connect_ssh", args, answers.to("before"));
        a.d.dispatch("disconnect_ssh", Json{{"tabId", "tab"}}, answers.to("close"));
        a.d.dispatch("connect_ssh", args, answers.to("after"));
    }
    EXPECT_EQ(answers.wait("close"), "null");
    EXPECT_EQ(answers.wait("before"), kCancelled);
    EXPECT_EQ(answers.wait("after"), "null");
    EXPECT_EQ(a.call("ssh_write", {{"tabId", "tab"}, {"data", "eA=="}}), "null");
    a.call("disconnect_ssh", {{"tabId", "tab"}});
}

}  // namespace
