// Keystroke echo under load: many tabs connected at once, one of them downloading a big file,
// and the echo of single keys on another tab, against the OpenSSH client under the same load
// (as many `ssh` sessions and an `sftp get` looping). Both loads run together for the whole
// measurement and the two clients are measured in turns, so both see the same machine. Needs
// root (the sshd fixture).
//   build-*/bench/load_tabs [--tabs N] [--keys N] [--runs N] [--mb N] [--transfer 0|1]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.hpp"
#include "openssh_client.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using kdbench::Stats;
Stats stats_ms(std::vector<double> v) { return kdbench::stats(std::move(v), 1e3); }

// An OpenSSH client process with a pseudo-terminal running `command`, stopped on destruction.
class OpensshSession {
  public:
    OpensshSession(const kdtest::SshdFixture& s, const std::string& command) {
        auto args = kdbench::ssh_args(s);
        args.push_back(command);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "ssh", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~OpensshSession() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    OpensshSession(const OpensshSession&) = delete;
    OpensshSession& operator=(const OpensshSession&) = delete;

  private:
    pid_t pid_ = -1;
};

// Runs `body` in a loop on its own thread until stopped.
class Loop {
  public:
    template <class F>
    explicit Loop(F body)
        : thread_([this, body] {
              while (!stop_) body();
          }) {}
    ~Loop() {
        stop_ = true;
        thread_.join();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    int tabs = 20, keys = 200, runs = 5;
    bool transfer = true;
    long mb = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--tabs") tabs = std::max(2, std::atoi(argv[i + 1]));
        if (a == "--keys") keys = std::atoi(argv[i + 1]);
        if (a == "--runs") runs = std::atoi(argv[i + 1]);
        if (a == "--mb") mb = std::atol(argv[i + 1]);
        if (a == "--transfer") transfer = std::atoi(argv[i + 1]) != 0;
    }
    signal(SIGPIPE, SIG_IGN);
    kdtest::SshdFixture sshd;
    kdtest::TempDir home, local;
    const std::string work = sshd.user_home() + "/kd-load-" + std::to_string(getpid());
    const std::string big = work + "/big.bin";
    kdtest::run_capture("mkdir -p '" + work + "' && head -c " + std::to_string(mb << 20) +
                        " /dev/urandom > '" + big + "' && chown -R " + sshd.user() + ": '" + work +
                        "'");
    const std::string batch = (local / "batch").string();
    std::ofstream(batch) << "get " << big << " " << (local / "sftp.bin").string() << "\n";
    const std::string sftp_get = "sftp " + kdbench::ssh_opts(sshd) + "-P " +
                                 std::to_string(sshd.port()) + " -b '" + batch + "' " +
                                 sshd.user() + "@" + sshd.host() + " > /dev/null";

    // Idle figures first: one tab and one OpenSSH session, nothing else running.
    kdbench::BenchApp b(sshd, home / ".keldarion", "echo");
    auto& d = *b.d;
    b.start_echo("echo");
    auto ours_idle = b.echo_times("echo", keys);
    auto theirs_idle = kdbench::openssh_echo(sshd, keys);

    // Our load: the other tabs, each on its own connection with a shell; the first downloads.
    for (int i = 1; i < tabs; ++i)
        kdbench::must(d.call("connect_ssh", {{"sessionId", "b"},
                                             {"tabId", "load-" + std::to_string(i)},
                                             {"cols", 80},
                                             {"rows", 24}}),
                      "connect a load tab");
    kdbench::must(d.call("sftp_open", {{"tabId", "load-1"}}), "sftp_open");
    std::atomic<int> ours_downloads{0}, theirs_downloads{0};
    std::optional<Loop> our_transfer;
    if (transfer)
        our_transfer.emplace([&] {
            kdbench::must(d.call("sftp_download", {{"tabId", "load-1"},
                                                   {"remotePath", big},
                                                   {"localPath", (local / "ours.bin").string()}}),
                          "sftp_download");
            ++ours_downloads;
        });
    // Theirs: as many sessions (the echo's own makes the last) and an sftp get looping.
    std::vector<std::unique_ptr<OpensshSession>> sessions;
    for (int i = 1; i < tabs; ++i)
        sessions.push_back(std::make_unique<OpensshSession>(sshd, "sleep 3600"));
    std::optional<Loop> their_transfer;
    if (transfer)
        their_transfer.emplace([&] {
            if (std::system(sftp_get.c_str()) == 0) ++theirs_downloads;
        });
    // Until every session has logged in and both transfers run.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::vector<double> ours_all, theirs_all;
    std::vector<double> ours_medians, theirs_medians;
    for (int r = 0; r < runs; ++r) {
        auto o = b.echo_times("echo", keys);
        auto t = kdbench::openssh_echo(sshd, keys);
        ours_all.insert(ours_all.end(), o.begin(), o.end());
        theirs_all.insert(theirs_all.end(), t.begin(), t.end());
        ours_medians.push_back(kdbench::median(o));
        theirs_medians.push_back(kdbench::median(t));
    }
    std::string load = kdtest::run_capture("cat /proc/loadavg");
    sessions.clear();
    their_transfer.reset();
    our_transfer.reset();

    auto row = [](const char* what, const std::vector<double>& v) {
        Stats s = stats_ms(v);
        std::printf("  %-34s min %7.3f ms  median %7.3f ms  (%zu keys)\n", what, s.min, s.median,
                    v.size());
    };
    std::printf("keystroke echo, %d keys per run, %d runs; %d tabs / ssh sessions, %ld MiB file\n",
                keys, runs, tabs, mb);
    row("idle, back end", ours_idle);
    row("idle, OpenSSH ssh", theirs_idle);
    row("under load, back end", ours_all);
    row("under load, OpenSSH ssh", theirs_all);
    std::printf("  per-run medians (ms), back end / OpenSSH:");
    for (int r = 0; r < runs; ++r)
        std::printf(" %.3f/%.3f", ours_medians[r] * 1e3, theirs_medians[r] * 1e3);
    Stats o = stats_ms(ours_all), t = stats_ms(theirs_all);
    std::printf("\n  difference under load: median %+.3f ms, min %+.3f ms (target: within 1 ms)\n",
                o.median - t.median, o.min - t.min);
    std::printf("  downloads finished meanwhile: back end %d, sftp get %d; load average %s",
                ours_downloads.load(), theirs_downloads.load(), load.c_str());
    std::fflush(stdout);
    for (int i = 1; i < tabs; ++i)
        d.call("disconnect_ssh", {{"tabId", "load-" + std::to_string(i)}});
    d.call("disconnect_ssh", {{"tabId", "echo"}});
    b.rt.wait_idle();
    kdtest::run_capture("rm -rf '" + work + "'");
    std::error_code ec;
    std::filesystem::remove_all(local.path(), ec);
    std::filesystem::remove_all(home.path(), ec);
    std::_Exit(0);
}
