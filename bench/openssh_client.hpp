#pragma once

// The OpenSSH client as the benchmarks' yardstick: its arguments for the sshd fixture and the
// keystroke echo through an interactive `ssh` running a remote `cat`.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/sshd_fixture.hpp"

extern char** environ;

namespace kdbench {

// `ssh` with a pseudo-terminal, the fixture's key and no configuration or host-key prompts.
inline std::vector<std::string> ssh_args(const kdtest::SshdFixture& s) {
    return {"ssh",
            "-tt",
            "-q",
            "-i",
            s.key_path().string(),
            "-p",
            std::to_string(s.port()),
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "BatchMode=yes",
            "-F",
            "/dev/null",
            s.user() + "@" + s.host()};
}

// Round trips (seconds) of single keystrokes through an interactive OpenSSH client.
inline std::vector<double> openssh_echo(const kdtest::SshdFixture& s, int keys) {
    using Clock = std::chrono::steady_clock;
    int in[2], out[2];
    if (pipe(in) != 0) return {};
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return {};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    auto args = ssh_args(s);
    args.push_back("cat");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "ssh", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    char buf[4096];
    auto read_until = [&](char c) {
        for (;;) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) return false;
            if (std::memchr(buf, c, static_cast<size_t>(n))) return true;
        }
    };
    std::vector<double> rtt;
    // Wait until the remote cat runs: its echo of a first key proves it.
    if (spawned == 0 && write(in[1], "!", 1) == 1 && read_until('!')) {
        for (int i = 0; i < keys; ++i) {
            char c = static_cast<char>('a' + i % 26);
            auto t0 = Clock::now();
            if (write(in[1], &c, 1) != 1 || !read_until(c)) break;
            rtt.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
    }
    close(in[1]);
    if (spawned == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    close(out[0]);
    return rtt;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Stats {
    double min = 0, median = 0, max = 0;
};
// Minimum, median and maximum of `v`, each times `scale`.
inline Stats stats(std::vector<double> v, double scale = 1) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front() * scale, v[v.size() / 2] * scale, v.back() * scale};
}

// Options of OpenSSH's ssh and sftp for the fixture's server, ending in a space.
inline std::string ssh_opts(const kdtest::SshdFixture& s) {
    return "-q -i '" + s.key_path().string() +
           "' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -F "
           "/dev/null ";
}

}  // namespace kdbench
