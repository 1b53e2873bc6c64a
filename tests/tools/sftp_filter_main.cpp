// Runs an SFTP server between sshd and the client, changing what a test needs:
//   kd-test-sftp-filter [--drop EXT,...] [--cut-on-remove NAME] [--hold-rename NAME,FLAG]
//                       [--swap-at-open NAME,FROM] [--fail-stat-after-rename NAME]
//                       SERVER [ARGS...]
// --drop leaves the named extensions out of the server's version reply; --cut-on-remove ends
// the session (server and filter) once the server has answered the removal of a path whose
// last part is NAME, before that answer reaches the client; --hold-rename keeps a rename onto
// a path whose last part is NAME from the server, unanswered for good, while the file FLAG
// exists, and removes FLAG then (so the test knows); --swap-at-open renames FROM, while it
// exists, over a path whose last part is NAME once the server has opened that path for reading,
// before the client has the handle (as another writer replacing the file while it is read);
// --fail-stat-after-rename answers the first stat of a path whose last part is NAME after a
// rename onto it with a failure, without the server.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint8_t kVersion = 2, kOpen = 3, kRemove = 13, kStat = 17, kRename = 18,
                       kStatus = 101, kHandle = 102, kExtended = 200;
constexpr std::uint32_t kRead = 1, kFailure = 4;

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

// The string at `at` (length, then bytes); `at` moves past it.
std::string string_at(const std::string& packet, std::size_t& at) {
    std::uint32_t n = u32(packet, at);
    std::string out = packet.substr(std::min(at + 4, packet.size()), n);
    at += 4 + n;
    return out;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The last part of the path at `at`; `at` moves past it.
std::string base_name_at(const std::string& packet, std::size_t& at) {
    return base_name(string_at(packet, at));
}

// The last part of the new name of a rename (plain or posix-rename@openssh.com); "" for any
// other packet.
std::string renamed_onto(const std::string& p) {
    std::size_t at = 9;
    if (p.size() <= 13) return "";
    if (std::uint8_t(p[4]) == kExtended && string_at(p, at) != "posix-rename@openssh.com")
        return "";
    if (std::uint8_t(p[4]) != kRename && std::uint8_t(p[4]) != kExtended) return "";
    string_at(p, at);
    return base_name_at(p, at);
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
    std::string cut_name, hold_name, hold_flag, swap_name, swap_from, stat_name;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        std::string opt = argv[i];
        if (opt == "--drop") {
            std::stringstream ss(argv[i + 1]);
            for (std::string e; std::getline(ss, e, ',');) drop.insert(e);
        } else if (opt == "--cut-on-remove") {
            cut_name = argv[i + 1];
        } else if (opt == "--hold-rename" || opt == "--swap-at-open") {
            std::string v = argv[i + 1];
            (opt == "--hold-rename" ? hold_name : swap_name) = v.substr(0, v.find(','));
            (opt == "--hold-rename" ? hold_flag : swap_from) = v.substr(v.find(',') + 1);
        } else if (opt == "--fail-stat-after-rename") {
            stat_name = argv[i + 1];
        }
    }
    if (i >= argc) {
        std::fprintf(stderr,
                     "usage: kd-test-sftp-filter [--drop E,..] [--cut-on-remove N] "
                     "[--hold-rename N,FLAG] [--swap-at-open N,FROM] "
                     "[--fail-stat-after-rename N] SERVER\n");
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
    std::mutex mu;  // the client's side of the pipe, and the opens to swap
    std::map<std::uint32_t, std::string> swap_at;
    bool stat_armed = false;
    auto to_client = [&](const std::string& packet) {
        std::lock_guard lk(mu);
        return write_all(1, packet);
    };

    std::thread upstream([&] {
        std::string p;
        while (next_packet(0, p)) {
            const std::uint8_t type = p.size() > 4 ? std::uint8_t(p[4]) : 0;
            if (!swap_name.empty() && type == kOpen && p.size() > 13) {
                std::size_t at = 9;
                std::string path = string_at(p, at);
                if (base_name(path) == swap_name && u32(p, at) == kRead) {
                    std::lock_guard lk(mu);
                    swap_at[u32(p, 5)] = path;
                }
            }
            if (!stat_name.empty()) {
                if (renamed_onto(p) == stat_name) stat_armed = true;
                std::size_t at = 9;
                if (stat_armed && type == kStat && p.size() > 13 &&
                    base_name_at(p, at) == stat_name) {
                    stat_armed = false;
                    std::string body = std::string(1, char(kStatus)) + p.substr(5, 4) +
                                       be32(kFailure) + be32(4) + "held" + be32(0);
                    if (!to_client(be32(static_cast<std::uint32_t>(body.size())) + body)) break;
                    continue;
                }
            }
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
        if (p.size() > 8 && std::uint8_t(p[4]) == kHandle) {
            std::string path;
            {
                std::lock_guard lk(mu);
                if (auto it = swap_at.find(u32(p, 5)); it != swap_at.end()) {
                    path = it->second;
                    swap_at.erase(it);
                }
            }
            if (!path.empty()) ::rename(swap_from.c_str(), path.c_str());
        }
        if (!to_client(p)) break;
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    _exit(0);
}
