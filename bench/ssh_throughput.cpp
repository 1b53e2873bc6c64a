// Terminal output throughput and keystroke echo latency of the back end against the OpenSSH
// client, side by side against one loopback sshd. Needs root (the sshd fixture).
//   build-*/bench/ssh_throughput [--mb N] [--seq N] [--keys N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench_app.hpp"
#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "openssh_client.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using kdbench::median;
using kdbench::openssh_echo;
using kdbench::ssh_args;
using Clock = std::chrono::steady_clock;
using kd::Json;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The OpenSSH client running `command` with a pseudo-terminal, output to /dev/null.
double openssh_run(const kdtest::SshdFixture& s, const std::string& command) {
    std::string line;
    for (const auto& a : ssh_args(s)) line += "'" + a + "' ";
    line += "'" + command + "' > /dev/null < /dev/null";
    auto t0 = Clock::now();
    int rc = std::system(line.c_str());
    auto t = secs(Clock::now() - t0);
    if (rc != 0) std::fprintf(stderr, "ssh exited with %d\n", rc);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    int mb = 200;
    long seq = 5000000;
    int keys = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mb") mb = std::atoi(argv[i + 1]);
        if (a == "--seq") seq = std::atol(argv[i + 1]);
        if (a == "--keys") keys = std::atoi(argv[i + 1]);
    }
    signal(SIGPIPE, SIG_IGN);
    kdtest::SshdFixture sshd;
    kdtest::TempDir home;

    // A text file of `mb` MB that the test user can read.
    std::string file = (sshd.dir() / "big.txt").string();
    kdtest::run_capture("head -c " + std::to_string(mb * 750000L) +
                        " /dev/urandom | base64 -w 100 > '" + file + "' && chmod 0644 '" + file +
                        "'");

    kdbench::BenchApp b(sshd, home / ".keldarion", "bench");
    auto& sink = b.sink;
    auto& d = *b.d;
    auto type = [&](const std::string& text) { b.type("bench", text); };
    type("stty -echo; PS1=; echo READY-$((1+1))\n");
    sink.wait_for_text("READY-2");

    struct Job {
        std::string name;
        std::string command;
    };
    const Job jobs[] = {
        {"cat " + std::to_string(mb) + " MB file", "cat '" + file + "'"},
        {"seq 1 " + std::to_string(seq), "seq 1 " + std::to_string(seq)},
    };
    double connect_overhead = openssh_run(sshd, "true");
    std::printf("OpenSSH client connect+exit overhead: %.3f s (subtracted)\n", connect_overhead);
    for (const auto& job : jobs) {
        sink.reset();
        auto t0 = Clock::now();
        type(job.command + "; echo DONE-$((40+2))\n");
        if (!sink.wait_for_text("DONE-42")) std::fprintf(stderr, "no end marker\n");
        double ours = secs(Clock::now() - t0);
        double bytes = static_cast<double>(sink.received());
        double theirs = openssh_run(sshd, job.command) - connect_overhead;
        std::printf(
            "%-22s back end %7.1f MB/s (%.3f s)   OpenSSH client %7.1f MB/s (%.3f s)   ratio "
            "%.2f\n",
            job.name.c_str(), bytes / ours / 1e6, ours, bytes / theirs / 1e6, theirs,
            theirs / ours);
    }

    // Keystroke echo: a remote `cat` echoes each key through the pseudo-terminal.
    b.start_echo("bench");
    auto ours = b.echo_times("bench", keys);
    auto theirs = openssh_echo(sshd, keys);
    double mo = median(ours) * 1e3, mt = median(theirs) * 1e3;
    std::printf(
        "keystroke echo (median of %zu/%zu)  back end %.3f ms   OpenSSH client %.3f ms   "
        "difference %+.3f ms\n",
        ours.size(), theirs.size(), mo, mt, mo - mt);

    d.call("disconnect_ssh", {{"tabId", "bench"}});
    b.rt.wait_idle();
    std::fflush(stdout);
    std::_Exit(0);
}
