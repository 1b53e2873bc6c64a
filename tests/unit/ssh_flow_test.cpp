// Terminal output waits for the page: while the sink reports a large backlog of a tab's output,
// that tab's shell channel is not read (the server stops sending), its input still goes out,
// and other tabs go on; once the page catches up every byte arrives, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "commands/app.hpp"
#include "core/base64.hpp"
#include "core/event_names.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "ssh/shell_task.hpp"
#include "ssh/ssh_manager.hpp"
#include "support/fixture_gate.hpp"
#include "support/ssh_setup.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kd::Json;
using namespace std::chrono_literals;

// A page that takes in nothing of the held tab's output until released. Output is kept by the
// name of the tab's data event.
class HoldingSink : public kd::EventSink, public kd::OutputSink {
  public:
    explicit HoldingSink(std::string held_event) : held_event_(std::move(held_event)) {}

    bool emit(const std::string&, const std::string&) override { return true; }

    bool emit_output(const std::string& tab_id, std::string_view bytes) override {
        const std::string name = kd::events::ssh_data(tab_id);
        std::lock_guard lk(mu_);
        if (name == held_event_ && held_) ++emitted_while_held_;
        output_[name] += bytes;
        cv_.notify_all();
        return true;
    }

    void emit_end(const std::string&, const std::optional<std::string>&) override {}

    std::size_t pending_bytes(const std::string& tab_id) const override {
        std::lock_guard lk(mu_);
        return held_ && kd::events::ssh_data(tab_id) == held_event_ ? std::size_t{64} << 20 : 0;
    }

    void release() {
        std::lock_guard lk(mu_);
        held_ = false;
    }

    bool wait_for(const std::string& event, const std::string& needle,
                  std::chrono::seconds limit = 60s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit,
                            [&] { return output_[event].find(needle) != std::string::npos; });
    }

    std::string output(const std::string& event) {
        std::lock_guard lk(mu_);
        return output_[event];
    }

    std::size_t emitted_while_held() {
        std::lock_guard lk(mu_);
        return emitted_while_held_;
    }

  private:
    std::string held_event_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = true;
    std::size_t emitted_while_held_ = 0;
    std::map<std::string, std::string> output_;
};

// Waits for a file the remote shell writes; it is the shell's answer to input.
bool wait_for_file(const fs::path& p, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(p)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A vault with session "f" (key login to the fixture's sshd) whose host key is already trusted.
void add_trusted_session(kd::Dispatcher& d, kdtest::SshdFixture& sshd, const fs::path& data_dir) {
    ASSERT_TRUE(d.call("setup_master_password", {{"password", "flow-master-1"}}));
    ASSERT_TRUE(d.call("save_session_cmd", {{"session", kdtest::key_session(sshd, "f")}}));
    sshd.trust_in(data_dir);
}

// The program over a holding sink, its commands registered; `trust()` adds session "f".
struct FlowApp {
    FlowApp(const fs::path& data_dir, std::string held_event)
        : dir(data_dir),
          sink(std::move(held_event)),
          app(kd::assemble_app(rt, sink, sink, dir)),
          d(*app) {
        kd::register_commands(d);
    }
    void trust(kdtest::SshdFixture& sshd) { add_trusted_session(d, sshd, dir); }

    fs::path dir;
    kd::Runtime rt;
    HoldingSink sink;
    std::unique_ptr<kd::AppState> app;
    kd::Dispatcher d;
};

TEST(SshFlow, HeldOutputStopsTheReadingButNotTheInputNorOtherTabs) {
    auto* sshd = kdtest::SshdFixture::shared();
    if (!sshd) KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    kdtest::TempDir home;
    const fs::path remote_dir =
        fs::path(sshd->user_home()) / ("flow-" + home.path().filename().string());
    kdtest::run_capture("rm -rf '" + remote_dir.string() + "'");

    FlowApp f(home / ".keldarion", "ssh-data-held");
    ASSERT_NO_FATAL_FAILURE(f.trust(*sshd));
    auto&& [rt, sink, d] = std::tie(f.rt, f.sink, f.d);
    auto type = [&](const std::string& tab, const std::string& text) {
        auto r = d.call("ssh_write", {{"tabId", tab}, {"data", kd::base64_encode(text)}});
        ASSERT_TRUE(r) << r.error();
    };
    for (const char* tab : {"held", "free"}) {
        auto r = d.call("connect_ssh",
                        {{"sessionId", "f"}, {"tabId", tab}, {"cols", 200}, {"rows", 50}});
        ASSERT_TRUE(r) << r.error();
    }

    // About 51 MB of numbered lines in the background, while the shell answers each input line
    // by creating a file of that name. A subshell: no job control, so no job notices in the
    // middle of the output.
    const long kLast = 6500000;
    type("held", "stty -echo -onlcr; mkdir -p " + remote_dir.string() + "; cd " +
                     remote_dir.string() + "; ( (echo FLOW-BEGIN; seq 1 " + std::to_string(kLast) +
                     "; echo FLOW-END; touch done) & while read a; do [ \"$a\" = stop ] && break; "
                     "touch \"$a\"; "
                     "done; wait)\n");
    int answers = 0;
    auto answer = [&] {
        std::string name = "in" + std::to_string(++answers);
        type("held", name + "\n");
        return wait_for_file(remote_dir / name);
    };
    ASSERT_TRUE(answer());

    // Another tab of the same program is not held back.
    type("free", "echo FREE-$((40+2))\n");
    ASSERT_TRUE(sink.wait_for("ssh-data-free", "FREE-42"));

    // The producer comes to a standstill (no progress across a few answers to input) instead
    // of finishing: its output is not being read.
    const std::string seq_pid =
        kdtest::run_capture("pgrep -n -u " + sshd->user() + " -x seq | tr -d '\\n'");
    ASSERT_FALSE(seq_pid.empty());
    auto written = [&] { return kdtest::run_capture("grep '^wchar' /proc/" + seq_pid + "/io"); };
    std::string last = written();
    for (int still = 0; still < 3;) {
        ASSERT_TRUE(answer());
        ASSERT_FALSE(fs::exists(remote_dir / "done")) << "the whole output was read while held";
        std::string now = written();
        ASSERT_FALSE(now.empty()) << "the producer finished while held";
        still = now == last ? still + 1 : 0;
        last = now;
    }
    EXPECT_EQ(sink.emitted_while_held(), 0u);

    sink.release();
    ASSERT_TRUE(sink.wait_for("ssh-data-held", "FLOW-END\n", 300s));
    EXPECT_TRUE(wait_for_file(remote_dir / "done"));
    type("held", "stop\n");

    std::string expected = "FLOW-BEGIN\n";
    for (long i = 1; i <= kLast; ++i) expected += std::to_string(i) + "\n";
    expected += "FLOW-END\n";
    std::string got = sink.output("ssh-data-held");
    auto begin = got.find("FLOW-BEGIN\n");
    ASSERT_NE(begin, std::string::npos);
    auto end = got.find("FLOW-END\n", begin);
    ASSERT_NE(end, std::string::npos);
    std::string run = got.substr(begin, end + 9 - begin);
    ASSERT_EQ(run.size(), expected.size());
    EXPECT_TRUE(run == expected) << "output reordered or altered";

    for (const char* tab : {"held", "free"}) d.call("disconnect_ssh", {{"tabId", tab}});
    rt.wait_idle();
    kdtest::run_capture("rm -rf '" + remote_dir.string() + "'");
}

// An interrupt typed while a flood is held back drops the held output and what the server still
// had on its way, but for a short tail: the shell's answer comes first, not after the backlog.
TEST(SshFlow, InterruptUnderAHeldFloodDropsTheBacklog) {
    auto* sshd = kdtest::SshdFixture::shared();
    if (!sshd) KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    kdtest::TempDir home;
    FlowApp f(home / ".keldarion", "ssh-data-held");
    ASSERT_NO_FATAL_FAILURE(f.trust(*sshd));
    auto&& [rt, sink, d] = std::tie(f.rt, f.sink, f.d);
    auto type = [&](const std::string& text) {
        auto r = d.call("ssh_write", {{"tabId", "held"}, {"data", kd::base64_encode(text)}});
        ASSERT_TRUE(r) << r.error();
    };
    auto r =
        d.call("connect_ssh", {{"sessionId", "f"}, {"tabId", "held"}, {"cols", 200}, {"rows", 50}});
    ASSERT_TRUE(r) << r.error();

    type("yes KD-FLOOD-LINE\n");
    // Long enough for the server to fill every buffer up to the held tab.
    std::this_thread::sleep_for(1s);
    type("\x03");
    std::this_thread::sleep_for(300ms);
    type("echo AFTER-$((40+2))\n");
    std::this_thread::sleep_for(300ms);
    sink.release();
    ASSERT_TRUE(sink.wait_for("ssh-data-held", "AFTER-42\r\n"));
    std::string got = sink.output("ssh-data-held");
    EXPECT_LT(got.size(), kd::INTERRUPT_TAIL_BYTES + 4096) << "the backlog was delivered";
    EXPECT_NE(got.find("KD-FLOOD-LINE"), std::string::npos) << "the tail was dropped too";

    d.call("disconnect_ssh", {{"tabId", "held"}});
    rt.wait_idle();
}

// A second channel on a running connection, as SFTP and the remote tools open theirs: a job
// posted to the reactor opens it and adds a client, the terminal of the tab going on.
class ExecClient : public kd::ReactorClient {
  public:
    explicit ExecClient(std::string command) : command_(std::move(command)) {}

    kd::SshChannelPtr channel;
    std::promise<std::string> result;

    bool pump(kd::SshReactor& reactor) override {
        ssh_channel c = channel.get();
        if (stage_ == 0) {
            int rc = ssh_channel_open_session(c);
            if (rc == SSH_AGAIN) return again(reactor);
            if (rc != SSH_OK) return finish("open failed");
            stage_ = 1;
        }
        if (stage_ == 1) {
            int rc = ssh_channel_request_exec(c, command_.c_str());
            if (rc == SSH_AGAIN) return again(reactor);
            if (rc != SSH_OK) return finish("exec failed");
            stage_ = 2;
        }
        char buf[256];
        int n;
        while ((n = ssh_channel_read_nonblocking(c, buf, sizeof buf, 0)) > 0) out_.append(buf, n);
        if (n == SSH_ERROR || ssh_channel_is_eof(c)) return finish(out_);
        return again(reactor);
    }
    void connection_lost(kd::SshReactor&) override { finish("connection lost"); }

  private:
    bool again(kd::SshReactor& reactor) {
        reactor.recheck_soon();
        return true;
    }
    bool finish(const std::string& value) {
        if (!done_) result.set_value(value);
        done_ = true;
        channel.reset();  // on the reactor thread, like every libssh call
        return false;
    }

    std::string command_;
    std::string out_;
    int stage_ = 0;
    bool done_ = false;
};

TEST(SshFlow, AJobOpensAChannelOnARunningConnection) {
    auto* sshd = kdtest::SshdFixture::shared();
    if (!sshd) KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    kdtest::TempDir home;
    FlowApp f(home / ".keldarion", "ssh-data-none");
    f.sink.release();
    ASSERT_NO_FATAL_FAILURE(f.trust(*sshd));
    auto&& [rt, sink, d] = std::tie(f.rt, f.sink, f.d);
    auto r =
        d.call("connect_ssh", {{"sessionId", "f"}, {"tabId", "t"}, {"cols", 80}, {"rows", 24}});
    ASSERT_TRUE(r) << r.error();

    auto handle = f.app->ssh->get_connection_handle("t");
    ASSERT_TRUE(handle);
    auto client = std::make_shared<ExecClient>("echo job-client-$((6*7))");
    auto answer = client->result.get_future();
    auto added = handle->reactor().call<bool>(
        [client](kd::SshReactor* reactor) {
            if (!reactor) return false;
            client->channel.reset(ssh_channel_new(reactor->session()));
            if (!client->channel) return false;
            reactor->add_client(client);
            return true;
        },
        std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(added.value_or(false));
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answer.get(), "job-client-42\n");

    // The tab's shell still answers.
    ASSERT_TRUE(d.call("ssh_write",
                       {{"tabId", "t"}, {"data", kd::base64_encode("echo tab-still-$((2+3))\n")}}));
    EXPECT_TRUE(sink.wait_for("ssh-data-t", "tab-still-5"));

    // A stopped reactor runs no job: the caller hears so at once.
    d.call("disconnect_ssh", {{"tabId", "t"}});
    handle->reactor().stop();
    ASSERT_TRUE(handle->reactor().wait_ended(std::chrono::steady_clock::now() + 10s));
    EXPECT_FALSE(handle->reactor().call<bool>([](kd::SshReactor*) { return true; },
                                              std::chrono::steady_clock::now() + 10s));
    rt.wait_idle();
}

}  // namespace
