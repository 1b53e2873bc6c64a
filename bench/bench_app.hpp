#pragma once

// What the benchmarks share: the back end in-process with one tab connected to the sshd
// fixture, and a sink that reads the tab's terminal output as the front end would.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/app.hpp"
#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "support/ssh_setup.hpp"
#include "support/sshd_fixture.hpp"

namespace kdbench {

using kd::Json;

// Decodes every output chunk and looks for a marker. Only the end of the output is kept, and
// a waiter is woken only when its marker shows: the reader costs the stream no copies or
// wake-ups per chunk beyond the decoding a page does.
class Sink : public kd::EventSink {
  public:
    bool emit(const std::string& name, const std::string& payload) override {
        if (name.rfind("sftp-", 0) == 0) ++transfer_events_;
        if (name.rfind("ssh-data-", 0) != 0) return true;
        auto bytes = kd::base64_decode(std::string_view(payload).substr(1, payload.size() - 2));
        std::string_view fresh = *bytes;
        if (fresh.size() > kTail) fresh.remove_prefix(fresh.size() - kTail);
        std::lock_guard lk(mu_);
        received_ += bytes->size();
        if (fresh.size() == kTail) tail_.clear();
        if (tail_.size() + fresh.size() > 2 * kTail) tail_.erase(0, tail_.size() - kTail);
        // A marker may straddle two chunks: look from just before the new bytes.
        std::size_t from = tail_.size() >= needle_.size() ? tail_.size() + 1 - needle_.size() : 0;
        tail_ += fresh;
        if (!needle_.empty() && tail_.find(needle_, from) != std::string::npos) cv_.notify_all();
        return true;
    }
    void reset() {
        std::lock_guard lk(mu_);
        received_ = 0;
        tail_.clear();
    }
    bool wait_for_text(const std::string& needle,
                       std::chrono::seconds limit = std::chrono::seconds(300)) {
        std::unique_lock lk(mu_);
        needle_ = needle;
        bool found =
            cv_.wait_for(lk, limit, [&] { return tail_.find(needle) != std::string::npos; });
        needle_.clear();
        return found;
    }
    std::size_t transfer_events() const { return transfer_events_; }
    std::size_t received() {
        std::lock_guard lk(mu_);
        return received_;
    }

  private:
    static constexpr std::size_t kTail = 4096;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t received_ = 0;
    std::string tail_;
    std::string needle_;
    std::atomic<std::size_t> transfer_events_{0};
};

inline void must(const kd::Result<std::string>& r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
        std::exit(1);
    }
}

// The back end with a vault, a saved key-login session of the fixture, its host key trusted,
// and tab `tab` connected.
struct BenchApp {
    kd::Runtime rt;
    Sink sink;
    std::unique_ptr<kd::AppState> app;
    std::unique_ptr<kd::Dispatcher> d;

    BenchApp(const kdtest::SshdFixture& sshd, const std::filesystem::path& data_dir,
             const std::string& tab) {
        app = kd::assemble_app(rt, sink, data_dir);
        d = std::make_unique<kd::Dispatcher>(*app);
        kd::register_commands(*d);
        must(d->call("setup_master_password", {{"password", "bench-master-1"}}), "setup");
        must(d->call("save_session_cmd", {{"session", kdtest::key_session(sshd, "b")}}),
             "save session");
        sshd.trust_in(data_dir);
        must(d->call("connect_ssh",
                     {{"sessionId", "b"}, {"tabId", tab}, {"cols", 200}, {"rows", 50}}),
             "connect");
    }

    void type(const std::string& tab, const std::string& text) {
        must(d->call("ssh_write", {{"tabId", tab}, {"data", kd::base64_encode(text)}}), "write");
    }

    // Starts a remote `cat` that echoes each key through the pseudo-terminal. The first key
    // goes once the echo is on: a key the terminal takes in before `stty echo` ran is never
    // echoed, and the wait for it would last its whole limit.
    void start_echo(const std::string& tab) {
        sink.reset();
        type(tab, "stty echo; echo ECHO-$((1+1)); cat\n");
        sink.wait_for_text("ECHO-2");
        sink.reset();
        type(tab, "!");
        sink.wait_for_text("!");
    }

    // Seconds from sending each of `keys` single keystrokes to seeing its echo.
    std::vector<double> echo_times(const std::string& tab, int keys) {
        std::vector<double> rtt;
        for (int i = 0; i < keys; ++i) {
            std::string c(1, static_cast<char>('a' + i % 26));
            sink.reset();
            auto t0 = std::chrono::steady_clock::now();
            type(tab, c);
            if (!sink.wait_for_text(c, std::chrono::seconds(10))) break;
            rtt.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        return rtt;
    }
};

}  // namespace kdbench
