// Round trips of monitor_collect and process_list through the back end against the OpenSSH
// client running the same command text over an already open connection (a control master),
// side by side on one loopback sshd; and the server-side CPU time of one monitor snapshot
// (the test user's session process and its children). Needs root (the sshd fixture).
//   build-*/bench/remote_tools [--runs N]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/app.hpp"
#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "remote/exec.hpp"
#include "remote/monitor.hpp"
#include "remote/process.hpp"
#include "support/in_process_app.hpp"
#include "support/ssh_setup.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kd::Json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class NullSink : public kd::EventSink {
  public:
    bool emit(const std::string&, const std::string&) override { return true; }
};

// Wraps `s` in single quotes for the shell, turning each embedded quote into '\'' (close, escaped
// quote, reopen): it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// On a failed result, prints `what` with the error and exits with status 1, so no measurement runs
// against a half set-up app.
void must(const kd::Result<std::string>& r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
        std::exit(1);
    }
}

// Splits pgrep output into its non-empty lines; the set drops duplicates and sorts, so pid lists
// can be compared and differenced.
std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.insert(l);
    return out;
}

// The server's per-connection processes of the test user: grandchildren of the listener.
std::set<std::string> session_processes(const kdtest::SshdFixture& s) {
    std::set<std::string> out;
    // Three levels: the listener is found by its own config path on its command line, its children
    // by -P, and of their children only those owned by the test user.
    auto listener =
        lines_of(kdtest::run_capture("pgrep -f " + quote((s.dir() / "sshd_config").string())));
    for (const auto& l : listener) {
        for (const auto& priv : lines_of(kdtest::run_capture("pgrep -P " + l))) {
            for (const auto& p :
                 lines_of(kdtest::run_capture("pgrep -u " + s.user() + " -P " + priv)))
                out.insert(p);
        }
    }
    return out;
}

// CPU time in ms of a process and its reaped children (utime, stime, cutime, cstime).
double cpu_ms(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold spaces or ')', so the last ')' ends it; a vanished
    // process gives empty text and 0.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Skipping ") " makes f[i] field i+3, so indices 11 to 14 are fields 14 to 17; cutime and
    // cstime only count children already reaped.
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    // After the name: state is field 3, utime field 14.
    if (f.size() < 15) return 0;
    double ticks = 0;
    for (int i = 11; i <= 14; ++i) ticks += std::stod(f[static_cast<std::size_t>(i)]);
    // Ticks to milliseconds: 5 ticks at 100 ticks a second give 50 ms.
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Raw samples; median sorts a copy and takes the upper middle, so 4 samples give index 2.
struct Stats {
    std::vector<double> v;
    double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    double median() const {
        if (v.empty()) return 0;
        auto c = v;
        std::sort(c.begin(), c.end());
        return c[c.size() / 2];
    }
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
    }
    // With SIGPIPE ignored, a write to a closed pipe returns an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    kdtest::SshdFixture sshd;
    kdtest::TempDir home;

    kd::Runtime rt;
    kdtest::NullSink sink;
    auto app = kd::assemble_app(rt, sink, home / ".keldarion");
    kd::Dispatcher d(*app);
    kd::register_commands(d);
    must(d.call("setup_master_password", {{"password", "bench-master-1"}}), "setup");
    must(d.call("save_session_cmd", {{"session", kdtest::key_session(sshd, "b")}}), "save session");
    // Comes after the session is saved and before connect_ssh, which is the first call to reach
    // the server.
    sshd.trust_in(home / ".keldarion");
    must(
        d.call("connect_ssh", {{"sessionId", "b"}, {"tabId", "bench"}, {"cols", 80}, {"rows", 24}}),
        "connect");
    // Taken while only our connection is open, so the set holds just our server process; the
    // peer's is found later as the difference.
    auto ours_server = session_processes(sshd);

    // The peer: one control master, then one client per command over it.
    std::string sock = (home / "cm.sock").string();
    std::string base =
        "ssh -F /dev/null -q -i " + quote(sshd.key_path().string()) + " -p " +
        std::to_string(sshd.port()) +
        " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -S " +
        quote(sock);
    std::string target = " " + sshd.user() + "@" + sshd.host();
    // -M makes this client the master on the socket, -N runs no command and -f backgrounds it
    // after login, so system returns once it is ready.
    if (std::system((base + " -M -N -f -o ControlPersist=no" + target).c_str()) != 0) {
        std::fprintf(stderr, "control master did not start\n");
        return 1;
    }
    std::string peer_server;
    // Any server process not seen before belongs to the peer; if several appear, the last in
    // sorted order wins.
    for (const auto& p : session_processes(sshd))
        if (!ours_server.count(p)) peer_server = p;
    if (ours_server.size() != 1 || peer_server.empty())
        std::fprintf(stderr, "server processes not found\n");
    std::string ours_pid = ours_server.empty() ? "" : *ours_server.begin();

    // ControlMaster=no makes each client reuse the master's socket; the time includes starting the
    // local ssh, and a nonzero exit is only reported.
    auto peer_run = [&](const std::string& command) {
        std::string line =
            base + " -o ControlMaster=no" + target + " " + quote(command) + " > /dev/null 2>&1";
        auto t0 = Clock::now();
        int rc = std::system(line.c_str());
        auto t = ms(Clock::now() - t0);
        if (rc != 0) std::fprintf(stderr, "ssh exited with %d\n", rc);
        return t;
    };
    // Times one dispatcher call on the connected tab; a failed call ends the program through must.
    auto our_run = [&](const char* cmd) {
        auto t0 = Clock::now();
        must(d.call(cmd, {{"tabId", "bench"}}), cmd);
        return ms(Clock::now() - t0);
    };

    struct Tool {
        const char* cmd;
        std::string text;
    };
    // The command line the back end sends, with a word of a run's length.
    const auto line = [](std::string_view script) {
        return kd::remote::tool_command_line(script, "0123456789abcdef", false);
    };
    const Tool tools[] = {{"monitor_collect", line(kd::remote::MONITOR_SCRIPT)},
                          {"process_list", line(kd::remote::process_list_script())}};
    std::printf(
        "%d runs each, interleaved; wall time in ms (the machine is shared: expect noise)\n", runs);
    for (const auto& tool : tools) {
        Stats ours, theirs, ours_cpu, theirs_cpu;
        // Both warm-up runs are discarded so first-run costs stay out of the samples.
        our_run(tool.cmd);  // warm-up
        peer_run(tool.text);
        // Each run measures ours then the peer, with each server's CPU read just before and after
        // its own call.
        for (int i = 0; i < runs; ++i) {
            double c0 = cpu_ms(ours_pid);
            ours.v.push_back(our_run(tool.cmd));
            ours_cpu.v.push_back(cpu_ms(ours_pid) - c0);
            double p0 = cpu_ms(peer_server);
            theirs.v.push_back(peer_run(tool.text));
            theirs_cpu.v.push_back(cpu_ms(peer_server) - p0);
        }
        // Arithmetic mean of the samples, 0 when there are none.
        auto mean = [](const Stats& s) {
            double sum = 0;
            for (double x : s.v) sum += x;
            return s.v.empty() ? 0 : sum / static_cast<double>(s.v.size());
        };
        std::printf(
            "%-16s back end min %7.1f median %7.1f   OpenSSH (control master) min %7.1f median "
            "%7.1f   "
            "median ratio %.2f\n",
            tool.cmd, ours.min(), ours.median(), theirs.min(), theirs.median(),
            theirs.median() > 0 ? ours.median() / theirs.median() : 0.0);
        std::printf("%-16s server CPU per run (mean, ms): back end %.1f   OpenSSH %.1f\n", "",
                    mean(ours_cpu), mean(theirs_cpu));
    }

    // What one remote command costs the server here whatever it runs: the script starts about
    // a dozen processes.
    double c0 = cpu_ms(peer_server);
    // The same per-run server CPU for a command that does nothing, to set against the tools'
    // figures.
    for (int i = 0; i < runs; ++i) peer_run("true");
    std::printf("calibration: server CPU of one empty command (\"true\") over OpenSSH: %.1f ms\n",
                (cpu_ms(peer_server) - c0) / runs);

    // -O exit asks the master over its socket to stop.
    std::system((base + " -O exit" + target + " 2>/dev/null").c_str());
    d.call("disconnect_ssh", {{"tabId", "bench"}});
    rt.wait_idle();
    std::fflush(stdout);
    // std::_Exit skips destructors of main's locals and stdio flushing, hence the fflush just
    // before.
    std::_Exit(0);
}
