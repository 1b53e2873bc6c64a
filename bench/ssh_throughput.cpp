// Terminal output throughput and keystroke echo latency of the back end against the OpenSSH
// client, side by side against one loopback sshd. Needs root (the sshd fixture).
// Each output job runs --rounds times, the two clients alternating, and is summed up as
// min/median/max with the load average of the machine.
//   build-*/bench/ssh_throughput [--mb N] [--seq N] [--keys N] [--rounds N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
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
using kdbench::stats;
using Clock = std::chrono::steady_clock;
using kd::Json;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time (user and system) and context switches of this process or of its waited-for
// children.
struct Usage {
    double cpu = 0;
    long switches = 0;
};
Usage usage(int who) {
    rusage u{};
    getrusage(who, &u);
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {tv(u.ru_utime) + tv(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

struct Run {
    double wall = 0;
    double cpu = 0;
    long switches = 0;
};

// The OpenSSH client running `command` with a pseudo-terminal, output to /dev/null.
Run openssh_run(const kdtest::SshdFixture& s, const std::string& command) {
    std::string line;
    for (const auto& a : ssh_args(s)) line += "'" + a + "' ";
    line += "'" + command + "' > /dev/null < /dev/null";
    auto u0 = usage(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    int rc = std::system(line.c_str());
    double wall = secs(Clock::now() - t0);
    auto u1 = usage(RUSAGE_CHILDREN);
    Run r{wall, u1.cpu - u0.cpu, u1.switches - u0.switches};
    if (rc != 0) std::fprintf(stderr, "ssh exited with %d\n", rc);
    return r;
}

double load_average() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int mb = 200;
    long seq = 5000000;
    int keys = 200;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mb") mb = std::atoi(argv[i + 1]);
        if (a == "--seq") seq = std::atol(argv[i + 1]);
        if (a == "--keys") keys = std::atoi(argv[i + 1]);
        if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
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
    // The client's own start and end, taken off its figures: the median of a few runs, as one
    // run under load can be far off.
    std::vector<double> walls, cpus, switches;
    for (int i = 0; i < 3; ++i) {
        auto r = openssh_run(sshd, "true");
        walls.push_back(r.wall);
        cpus.push_back(r.cpu);
        switches.push_back(static_cast<double>(r.switches));
    }
    const Run overhead{median(walls), median(cpus), static_cast<long>(median(switches))};
    std::printf(
        "OpenSSH client connect+exit overhead: %.3f s, cpu %.3f s, %ld switches (subtracted)\n",
        overhead.wall, overhead.cpu, overhead.switches);
    for (const auto& job : jobs) {
        std::vector<double> our_rates, their_rates, ratios;
        for (int round = 1; round <= rounds; ++round) {
            sink.reset();
            auto u0 = usage(RUSAGE_SELF);
            auto t0 = Clock::now();
            type(job.command + "; echo DONE-$((40+2))\n");
            if (!sink.wait_for_text("DONE-42")) std::fprintf(stderr, "no end marker\n");
            double ours = secs(Clock::now() - t0);
            auto u1 = usage(RUSAGE_SELF);
            double our_cpu = u1.cpu - u0.cpu;
            long our_switches = u1.switches - u0.switches;
            double bytes = static_cast<double>(sink.received());
            auto run = openssh_run(sshd, job.command);
            double theirs = run.wall - overhead.wall;
            double their_cpu = run.cpu - overhead.cpu;
            long their_switches = run.switches - overhead.switches;
            our_rates.push_back(bytes / ours / 1e6);
            their_rates.push_back(bytes / theirs / 1e6);
            ratios.push_back(theirs / ours);
            std::printf(
                "%-22s round %d  back end %7.1f MB/s (%.3f s, cpu %.3f s, %ld switches)   "
                "OpenSSH client %7.1f MB/s (%.3f s, cpu %.3f s, %ld switches)   ratio %.2f   "
                "load %.1f\n",
                job.name.c_str(), round, our_rates.back(), ours, our_cpu, our_switches,
                their_rates.back(), theirs, their_cpu, their_switches, ratios.back(),
                load_average());
        }
        auto o = stats(our_rates), t = stats(their_rates), r = stats(ratios);
        std::printf(
            "%-22s min/median/max of %d  back end %.1f/%.1f/%.1f MB/s   OpenSSH client "
            "%.1f/%.1f/%.1f MB/s   ratio %.2f/%.2f/%.2f\n",
            job.name.c_str(), rounds, o.min, o.median, o.max, t.min, t.median, t.max, r.min,
            r.median, r.max);
        std::fflush(stdout);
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
