// Terminal output throughput and keystroke echo latency of the back end against the OpenSSH
// client, side by side against one loopback sshd. Needs root (the sshd fixture).
// Each output job runs --rounds times, the clients alternating, and is summed up as
// min/median/max with the load average of the machine. A third reader, a bare libssh loop
// (one thread, blocking 256 KiB reads, the pseudo-terminal requested as the back end does),
// shows how fast any client gets this server to go, and the command writing into a local
// pseudo-terminal with no SSH at all how fast the server's side could go; the server's processor
// time (sshd and the remote command) is given for each.
//   build-*/bench/ssh_throughput [--mb N] [--seq N] [--keys N] [--rounds N] [--bare-read-kb N]
#include <fcntl.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.hpp"
#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "openssh_client.hpp"
#include "ssh/ssh_connect.hpp"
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

// Processor time of the server's side while a client runs: sshd's processes and the commands
// they run (the shell and cat or seq), sampled every few milliseconds below the listener, as
// an ended connection's time is not reliably handed up to it.
struct ServerCpu {
    double sshd = 0;
    double commands = 0;
    double total() const { return sshd + commands; }
};

class ServerSampler {
  public:
    explicit ServerSampler(pid_t listener) : listener_(listener) {
        sample(true);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                usleep(5000);
                sample(false);
            }
            own_ = usage(RUSAGE_THREAD);
        });
    }
    ServerCpu finish() {
        stop_ = true;
        thread_.join();
        sample(false);
        ServerCpu out;
        for (const auto& [pid, p] : seen_) (p.sshd ? out.sshd : out.commands) += p.last - p.first;
        return out;
    }
    // The sampling thread's own processor time and switches, after `finish`: not the client's.
    Usage own() const { return own_; }

  private:
    struct Seen {
        bool sshd;
        double first, last;
    };
    void sample(bool baseline) {
        std::vector<pid_t> todo{listener_};
        while (!todo.empty()) {
            pid_t pid = todo.back();
            todo.pop_back();
            std::string p = "/proc/" + std::to_string(pid);
            std::ifstream kids(p + "/task/" + std::to_string(pid) + "/children");
            for (pid_t k; kids >> k;) todo.push_back(k);
            if (pid == listener_) continue;
            std::ifstream in(p + "/stat");
            std::string line;
            if (!std::getline(in, line)) continue;
            auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            // utime and stime are the 14th and 15th fields; the 3rd follows the name.
            std::istringstream f(line.substr(close + 2));
            std::string w;
            double utime = 0, stime = 0;
            for (int field = 3; field <= 15 && f >> w; ++field) {
                if (field == 14) utime = std::atof(w.c_str());
                if (field == 15) stime = std::atof(w.c_str());
            }
            double self = (utime + stime) / tick_;
            // A command starts as a copy of sshd: its latest name counts.
            bool sshd = line.compare(open + 1, 4, "sshd") == 0;
            auto it = seen_.find(pid);
            if (it == seen_.end()) {
                seen_.emplace(pid, Seen{sshd, baseline ? self : 0, self});
            } else {
                it->second.sshd = sshd;
                it->second.last = std::max(it->second.last, self);
            }
        }
    }

    pid_t listener_;
    const double tick_ = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<pid_t, Seen> seen_;
    std::atomic<bool> stop_{false};
    Usage own_;
    std::thread thread_;
};

pid_t listener_pid(const kdtest::SshdFixture& s) {
    std::ifstream in(s.dir() / "sshd.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
}

struct Run {
    double wall = 0;
    double cpu = 0;
    long switches = 0;
    ServerCpu server;
    double bytes = 0;
};

// The OpenSSH client running `command` with a pseudo-terminal, output to /dev/null.
Run openssh_run(const kdtest::SshdFixture& s, const std::string& command) {
    std::string line;
    for (const auto& a : ssh_args(s)) line += "'" + a + "' ";
    line += "'" + command + "' > /dev/null < /dev/null";
    ServerSampler server(listener_pid(s));
    auto u0 = usage(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    int rc = std::system(line.c_str());
    double wall = secs(Clock::now() - t0);
    auto u1 = usage(RUSAGE_CHILDREN);
    Run r;
    r.wall = wall;
    r.cpu = u1.cpu - u0.cpu;
    r.switches = u1.switches - u0.switches;
    r.server = server.finish();
    if (rc != 0) std::fprintf(stderr, "ssh exited with %d\n", rc);
    return r;
}

std::size_t g_bare_read = 256 * 1024;

// The bare libssh reader: connect and authenticate outside the figures, then `command` with a
// pseudo-terminal read to its end in 256 KiB blocking reads on this one thread.
Run bare_run(const kdtest::SshdFixture& s, const std::string& command) {
    Run r;
    auto made = kd::new_client_session();
    if (!made) return r;
    ssh_session ss = made->get();
    ssh_options_set(ss, SSH_OPTIONS_HOST, s.host().c_str());
    unsigned port = s.port();
    ssh_options_set(ss, SSH_OPTIONS_PORT, &port);
    ssh_options_set(ss, SSH_OPTIONS_USER, s.user().c_str());
    auto key = kd::load_private_key(s.key_path());
    if (ssh_connect(ss) != SSH_OK || !key ||
        ssh_userauth_publickey(ss, nullptr, key->get()) != SSH_AUTH_SUCCESS) {
        std::fprintf(stderr, "bare libssh: %s\n", ssh_get_error(ss));
        return r;
    }
    kd::SshChannelPtr ch(ssh_channel_new(ss));
    if (!ch || ssh_channel_open_session(ch.get()) != SSH_OK ||
        ssh_channel_request_pty_size(ch.get(), "xterm-256color", 200, 50) != SSH_OK) {
        std::fprintf(stderr, "bare libssh: %s\n", ssh_get_error(ss));
        return r;
    }
    ServerSampler server(listener_pid(s));
    auto u0 = usage(RUSAGE_THREAD);
    auto t0 = Clock::now();
    std::vector<char> buf(g_bare_read);
    if (ssh_channel_request_exec(ch.get(), command.c_str()) == SSH_OK) {
        for (;;) {
            int n = ssh_channel_read(ch.get(), buf.data(), static_cast<uint32_t>(buf.size()), 0);
            if (n <= 0) break;
            r.bytes += n;
        }
    }
    r.wall = secs(Clock::now() - t0);
    auto u1 = usage(RUSAGE_THREAD);
    r.server = server.finish();
    r.cpu = u1.cpu - u0.cpu;
    r.switches = u1.switches - u0.switches;
    ssh_channel_close(ch.get());
    ch.reset();
    ssh_disconnect(ss);
    return r;
}

double load_average() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

// The server's floor without any SSH: `command` writing into a local pseudo-terminal with the
// default modes (as sshd's, which gets none from either client), drained by one reader.
Run pty_run(const std::string& command) {
    Run r;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return r;
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    auto u0 = usage(RUSAGE_THREAD);
    auto c0 = usage(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    std::vector<char> buf(256 * 1024);
    for (;;) {
        ssize_t n = read(master, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the command has ended and closed its side
        r.bytes += static_cast<double>(n);
    }
    waitpid(pid, nullptr, 0);
    r.wall = secs(Clock::now() - t0);
    auto u1 = usage(RUSAGE_THREAD);
    auto c1 = usage(RUSAGE_CHILDREN);
    close(master);
    r.cpu = u1.cpu - u0.cpu;
    r.switches = u1.switches - u0.switches;
    r.server.commands = c1.cpu - c0.cpu;
    return r;
}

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
        // Reads that ask for more than the channel window grow it to that size.
        if (a == "--bare-read-kb") g_bare_read = std::max(1, std::atoi(argv[i + 1])) * 1024UL;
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
    Run overhead;
    overhead.wall = median(walls);
    overhead.cpu = median(cpus);
    overhead.switches = static_cast<long>(median(switches));
    std::printf(
        "OpenSSH client connect+exit overhead: %.3f s, cpu %.3f s, %ld switches (subtracted)\n",
        overhead.wall, overhead.cpu, overhead.switches);
    const pid_t listener = listener_pid(sshd);
    auto line = [](const char* who, const Run& r) {
        std::printf(
            "  %-15s %7.1f MB/s  %.3f s  cpu %.3f s  %6ld switches  server cpu %.3f s "
            "(sshd %.3f, commands %.3f)\n",
            who, r.bytes / r.wall / 1e6, r.wall, r.cpu, r.switches, r.server.total(), r.server.sshd,
            r.server.commands);
    };
    for (const auto& job : jobs) {
        std::vector<double> our_rates, their_rates, bare_rates, local_rates, ratios, bare_ratios;
        for (int round = 1; round <= rounds; ++round) {
            sink.reset();
            ServerSampler server(listener);
            auto u0 = usage(RUSAGE_SELF);
            auto t0 = Clock::now();
            type(job.command + "; echo DONE-$((40+2))\n");
            if (!sink.wait_for_text("DONE-42")) std::fprintf(stderr, "no end marker\n");
            Run ours;
            ours.wall = secs(Clock::now() - t0);
            auto u1 = usage(RUSAGE_SELF);
            ours.server = server.finish();
            ours.cpu = u1.cpu - u0.cpu - server.own().cpu;
            ours.switches = u1.switches - u0.switches - server.own().switches;
            ours.bytes = static_cast<double>(sink.received());
            auto theirs = openssh_run(sshd, job.command);
            theirs.wall -= overhead.wall;
            theirs.cpu -= overhead.cpu;
            theirs.switches -= overhead.switches;
            theirs.bytes = ours.bytes;
            auto bare = bare_run(sshd, job.command);
            auto local = pty_run(job.command);
            our_rates.push_back(ours.bytes / ours.wall / 1e6);
            their_rates.push_back(theirs.bytes / theirs.wall / 1e6);
            bare_rates.push_back(bare.bytes / bare.wall / 1e6);
            local_rates.push_back(local.bytes / local.wall / 1e6);
            ratios.push_back(theirs.wall / ours.wall);
            bare_ratios.push_back(our_rates.back() / bare_rates.back());
            std::printf("%s round %d  load %.1f  ratio back end/OpenSSH %.2f  back end/bare %.2f\n",
                        job.name.c_str(), round, load_average(), ratios.back(), bare_ratios.back());
            line("back end", ours);
            line("OpenSSH client", theirs);
            line("bare libssh", bare);
            line("local pty", local);
        }
        auto o = stats(our_rates), t = stats(their_rates), l = stats(bare_rates),
             p = stats(local_rates), r = stats(ratios), rb = stats(bare_ratios);
        std::printf(
            "%-22s min/median/max of %d  back end %.1f/%.1f/%.1f MB/s   OpenSSH client "
            "%.1f/%.1f/%.1f MB/s   bare libssh %.1f/%.1f/%.1f MB/s   local pty %.1f/%.1f/%.1f "
            "MB/s   ratio back end/OpenSSH %.2f/%.2f/%.2f   back end/bare %.2f/%.2f/%.2f   "
            "median OpenSSH/local pty %.2f   load %.1f\n",
            job.name.c_str(), rounds, o.min, o.median, o.max, t.min, t.median, t.max, l.min,
            l.median, l.max, p.min, p.median, p.max, r.min, r.median, r.max, rb.min, rb.median,
            rb.max, t.median / p.median, load_average());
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
