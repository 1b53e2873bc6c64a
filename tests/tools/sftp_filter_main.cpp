// Runs an SFTP server between sshd and the client, changing what a test needs:
//   kd-test-sftp-filter [--drop EXT,...] [--cut-on-remove NAME] [--hold-rename NAME,FLAG]
//                       SERVER [ARGS...]
// --drop leaves the named extensions out of the server's version reply; --cut-on-remove ends
// the session (server and filter) once the server has answered the removal of a path whose
// last part is NAME, before that answer reaches the client; --hold-rename keeps a rename onto
// a path whose last part is NAME from the server, unanswered for good, while the file FLAG
// exists, and removes FLAG then (so the test knows).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint8_t kVersion = 2, kRemove = 13, kRename = 18, kStatus = 101;

bool read_all(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    for (std::size_t at = 0; at < n;) {
        ssize_t r = ::read(fd, out.data() + at, n - at);
        if (r <= 0) return false;
        at += static_cast<std::size_t>(r);
    }
    return true;
}

bool write_all(int fd, const std::string& s) {
    for (std::size_t at = 0; at < s.size();) {
        ssize_t r = ::write(fd, s.data() + at, s.size() - at);
        if (r <= 0) return false;
        at += static_cast<std::size_t>(r);
    }
    return true;
}

std::uint32_t u32(const std::string& s, std::size_t at) {
    if (at + 4 > s.size()) return 0;
    return (std::uint32_t(std::uint8_t(s[at])) << 24) |
           (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// One whole packet (length included), or false at the end.
bool next_packet(int fd, std::string& packet) {
    std::string len, body;
    if (!read_all(fd, len, 4) || !read_all(fd, body, u32(len, 0))) return false;
    packet = len + body;
    return true;
}

// The last part of the path at `at` (a string: length, then bytes); `at` moves past it.
std::string base_name_at(const std::string& packet, std::size_t& at) {
    std::uint32_t n = u32(packet, at);
    std::string path = packet.substr(std::min(at + 4, packet.size()), n);
    at += 4 + n;
    return path.substr(path.rfind('/') + 1);
}

std::string without_extensions(const std::string& packet, const std::set<std::string>& drop) {
    std::string body = packet.substr(4, 5);  // type and version
    for (std::size_t at = 9; at + 4 <= packet.size();) {
        std::uint32_t nl = u32(packet, at);
        std::string name = packet.substr(at + 4, nl);
        at += 4 + nl;
        std::uint32_t dl = u32(packet, at);
        std::string pair = be32(nl) + name + be32(dl) + packet.substr(at + 4, dl);
        at += 4 + dl;
        if (!drop.count(name)) body += pair;
    }
    return be32(static_cast<std::uint32_t>(body.size())) + body;
}

}  // namespace

int main(int argc, char** argv) {
    std::set<std::string> drop;
    std::string cut_name, hold_name, hold_flag;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        std::string opt = argv[i];
        if (opt == "--drop") {
            std::stringstream ss(argv[i + 1]);
            for (std::string e; std::getline(ss, e, ',');) drop.insert(e);
        } else if (opt == "--cut-on-remove") {
            cut_name = argv[i + 1];
        } else if (opt == "--hold-rename") {
            std::string v = argv[i + 1];
            hold_name = v.substr(0, v.find(','));
            hold_flag = v.substr(v.find(',') + 1);
        }
    }
    if (i >= argc) {
        std::fprintf(stderr,
                     "usage: kd-test-sftp-filter [--drop E,..] [--cut-on-remove N] "
                     "[--hold-rename N,FLAG] SERVER\n");
        return 2;
    }
    int to_server[2], from_server[2];
    if (pipe(to_server) != 0 || pipe(from_server) != 0) return 1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        dup2(to_server[0], 0);
        dup2(from_server[1], 1);
        for (int fd : {to_server[0], to_server[1], from_server[0], from_server[1]}) close(fd);
        execv(argv[i], argv + i);
        _exit(127);
    }
    close(to_server[0]);
    close(from_server[1]);
    std::atomic<std::uint64_t> cut_id{UINT64_MAX};

    std::thread upstream([&] {
        std::string p;
        while (next_packet(0, p)) {
            if (!cut_name.empty() && p.size() > 13 && std::uint8_t(p[4]) == kRemove) {
                std::size_t at = 9;
                if (base_name_at(p, at) == cut_name) cut_id = u32(p, 5);
            }
            if (!hold_name.empty() && p.size() > 13 && std::uint8_t(p[4]) == kRename) {
                std::size_t at = 9;
                base_name_at(p, at);
                if (base_name_at(p, at) == hold_name && ::unlink(hold_flag.c_str()) == 0) continue;
            }
            if (!write_all(to_server[1], p)) break;
        }
        close(to_server[1]);
    });

    std::string p;
    bool first = true;
    while (next_packet(from_server[0], p)) {
        if (first && p.size() > 4 && std::uint8_t(p[4]) == kVersion)
            p = without_extensions(p, drop);
        first = false;
        if (p.size() > 8 && std::uint8_t(p[4]) == kStatus && u32(p, 5) == cut_id.load()) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            _exit(0);  // the answer never reaches the client
        }
        if (!write_all(1, p)) break;
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    _exit(0);
}
