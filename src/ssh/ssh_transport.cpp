#include "ssh/ssh_transport.hpp"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/private_files.hpp"
#include "core/unique_fd.hpp"
#include "ssh/name_lookup.hpp"
#include "ssh/server_greeting.hpp"
#include "ssh/ssh_connect.hpp"

namespace kd {

namespace {

// The longest a wait sleeps before it looks at the clock and the turn again.
constexpr std::chrono::milliseconds kWaitSlice{100};

constexpr std::string_view kTurnTimedOut =
    "Connection timed out waiting for other connections to the same server.";
constexpr std::string_view kLookupsTimedOut =
    "Connection timed out waiting for other name look-ups to finish.";
constexpr std::string_view kHandshakeTimedOut = "Connection timed out during the SSH handshake.";
constexpr std::string_view kClosedEarly =
    "SSH connection failed: The server closed the connection before the SSH handshake";
constexpr std::string_view kResetEarly =
    "SSH connection failed: The server reset the connection before the SSH handshake";

// Bytes the kernel has received on the TCP socket `fd` so far, whoever read them.
std::uint64_t received_bytes(int fd) {
    if (fd < 0) return 0;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return 0;
    return info.tcpi_bytes_received;
}

// "address:port", an IPv6 address in brackets: what the turns count by.
std::string address_key(const ResolvedAddress& a, std::string* numeric) {
    char name[NI_MAXHOST] = "";
    getnameinfo(reinterpret_cast<const sockaddr*>(&a.addr), a.len, name, sizeof name, nullptr, 0,
                NI_NUMERICHOST);
    std::uint16_t port = a.family == AF_INET
                             ? ntohs(reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_port)
                             : ntohs(reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_port);
    *numeric = name;
    const std::string shown = a.family == AF_INET6 ? "[" + *numeric + "]" : *numeric;
    return shown + ":" + std::to_string(port);
}

// One address's TCP connection, with TCP_NODELAY.
struct TcpConnect {
    UniqueFd fd;
    bool timed_out = false;
    bool reset = false;  // the server reset the connection as soon as it was made
    std::string error;
};

TcpConnect tcp_connect(const ResolvedAddress& a, ConnectWaits w) {
    TcpConnect out;
    UniqueFd fd(::socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol));
    if (!fd) {
        out.error = os_error_text(errno);
        return out;
    }
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    if (rc != 0 && errno == EINPROGRESS) {
        w.socket = fd.get();
        for (;;) {
            if (w.cancelled()) return out;
            pollfd p{fd.get(), POLLOUT, 0};
            if (::poll(&p, 1, 0) > 0 && p.revents) break;
            if (SteadyClock::now() >= w.deadline) {
                out.timed_out = true;
                return out;
            }
            w.wait(fd.get(), POLLOUT);
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
        rc = soerr == 0 ? 0 : -1;
        errno = soerr;
    }
    if (rc != 0) {
        out.reset = errno == ECONNRESET;
        out.error = os_error_text(errno);
        return out;
    }
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out.fd = std::move(fd);
    return out;
}

// 0 when all went out, else why not (ECANCELED, ETIMEDOUT: the connect's own).
int send_all(int fd, std::string_view bytes, const ConnectWaits& w) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errno;
        if (w.cancelled()) return ECANCELED;
        if (SteadyClock::now() >= w.deadline) return ETIMEDOUT;
        w.wait(fd, POLLOUT);
    }
    return 0;
}

// libssh speaks first, into a socket pair: its version line is passed on to the server, then
// the server's socket takes the pair's descriptor number, which libssh keeps reading. So
// libssh reads nothing of the server before the connect has looked at it. Gives that
// descriptor, libssh's from now on, and whether the server had reset the connection.
struct OurVersion {
    int fd = -1;
    bool reset = false;
};

Result<OurVersion> pass_our_version(ssh_session s, UniqueFd server, const ConnectWaits& w) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return err(os_error_text(errno));
    UniqueFd ours(pair[0]), theirs(pair[1]);
    socket_t fd = ours.get();
    ssh_options_set(s, SSH_OPTIONS_FD, &fd);
    ssh_set_blocking(s, 0);
    std::string version;
    // It goes out in the library's first step or two.
    for (int step = 0; step < 4 && version.find('\n') == std::string::npos; ++step) {
        const int rc = ssh_connect(s);
        // libssh closes only a socket its handshake has taken in.
        if (ours && ssh_get_fd(s) == fd) (void)ours.release();
        if (rc == SSH_ERROR) return err(session_error(s));
        char buf[256];
        const ssize_t n = ::recv(theirs.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) version.append(buf, static_cast<std::size_t>(n));
    }
    if (ours || version.find('\n') == std::string::npos)
        return err(std::string("the SSH library did not start the handshake"));
    // A server that has ended the connection may still have said why before it did, and a
    // deadline or a cancel is the greeting's read to tell: both go on to that read. Linux
    // answers ECONNRESET to a reset that came alone and EPIPE to one that followed the
    // server's close (the answer to bytes sent after it).
    const int sent = send_all(server.get(), version, w);
    if (sent != 0 && sent != ECONNRESET && sent != EPIPE && sent != ECANCELED && sent != ETIMEDOUT)
        return err(os_error_text(sent));
    if (::dup2(server.get(), fd) < 0) return err(os_error_text(errno));
    return OurVersion{fd, sent == ECONNRESET};
}

// What the server said before its version line, once that line is next to read.
struct GreetingRead {
    enum class Kind {
        Version,
        Closed,
        Reset,
        Refused,  // a line, then the end: `last` is the server's words
        NotSsh,
        LineTooLong,
        TooManyLines,
        TimedOut,
        Cancelled,
    };
    Kind kind = Kind::Cancelled;
    std::string first;  // the first and the last line of text it said
    std::string last;
};

GreetingRead await_version(int fd, const ConnectWaits& w, bool reset) {
    using Step = GreetingStep::Kind;
    using Kind = GreetingRead::Kind;
    GreetingRead out;
    std::size_t lines = 0;
    bool binary = false;  // a line that is no text was read past
    const auto said = [&](const GreetingStep& step) {
        if (!step.text) binary = true;
        if (step.line.empty()) return;
        if (out.first.empty()) out.first = step.line;
        out.last = step.line;
    };
    const auto ends = [&](Kind kind) {
        out.kind = kind;
        return out;
    };
    // A whole line and its end, so that one of the longest lines is seen whole.
    std::vector<char> buf(GREETING_MAX_LINE + 2);
    for (;;) {
        if (w.cancelled()) return ends(Kind::Cancelled);
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        ::poll(&p, 1, 0);
        bool at_end = (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) {
            // A reset with nothing left to read.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                at_end = true;
                reset = reset || errno == ECONNRESET;
            }
            n = 0;
        }
        const GreetingStep step =
            scan_greeting(std::string_view(buf.data(), static_cast<std::size_t>(n)), at_end);
        switch (step.kind) {
            case Step::SkipLine: {
                said(step);
                std::size_t taken = 0;
                while (taken < step.length) {
                    const ssize_t got = ::recv(fd, buf.data(), step.length - taken, MSG_DONTWAIT);
                    if (got <= 0) break;
                    taken += static_cast<std::size_t>(got);
                }
                if (++lines > GREETING_MAX_LINES) return ends(Kind::TooManyLines);
                continue;
            }
            case Step::NeedMore:
                if (SteadyClock::now() >= w.deadline) {
                    if (out.first.empty()) out.first = step.line;
                    return ends(Kind::TimedOut);
                }
                // With part of a line waiting, the socket stays readable: sleep a little.
                w.wait(n > 0 ? -1 : fd, POLLIN | POLLRDHUP);
                continue;
            case Step::Closed:
                // The last words before the end are the refusal.
                if (!out.last.empty()) return ends(Kind::Refused);
                if (binary) return ends(Kind::NotSsh);
                return ends(reset ? Kind::Reset : Kind::Closed);
            case Step::Refused:
                said(step);
                return ends(Kind::Refused);
            case Step::TooLong:
                out.last = step.line;
                return ends(Kind::LineTooLong);
            case Step::NotSsh:
                return ends(Kind::NotSsh);
            case Step::Version:
                return ends(Kind::Version);
        }
    }
}

// The server and this program have no method of one kind in common: libssh says "kex error :
// no match for method {kind}: server [{methods}], client [{methods}]".
std::optional<std::string> no_common_method(const std::string& error) {
    constexpr std::string_view kMarker = "no match for method ";
    constexpr std::string_view kServer = ": server [";
    const auto at = error.find(kMarker);
    if (at == std::string::npos) return std::nullopt;
    const auto kind_at = at + kMarker.size();
    const auto server_at = error.find(kServer, kind_at);
    if (server_at == std::string::npos) return std::nullopt;
    const std::string kind = error.substr(kind_at, server_at - kind_at);
    const auto list_at = server_at + kServer.size();
    const auto list_end = std::min(error.find(']', list_at), error.size());
    // Without the markers of protocol extensions, which are no methods.
    std::string offered;
    std::string_view list(error.data() + list_at, list_end - list_at);
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        if (name.starts_with("kex-strict-") || name.starts_with("ext-info-")) continue;
        if (!offered.empty()) offered += ", ";
        offered += name;
    }
    constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
        {"kex algos", "key exchange methods"},
        {"server host key algo", "host key types"},
        {"encryption", "ciphers"},
        {"mac algo", "MAC methods"},
        {"compression algo", "compression methods"},
    };
    std::string named = kind;
    for (const auto& [prefix, name] : kKinds) {
        if (kind.starts_with(prefix)) named = name;
    }
    return "SSH connection failed: The server offers only " + named +
           " that Keldarion does not use (" + offered + ")";
}

}  // namespace

void ConnectWaits::wait(int fd, short events) const {
    auto until = std::min(deadline, SteadyClock::now() + kWaitSlice);
    if (turn) until = std::min(until, turn->next_check());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
    pollfd fds[2] = {{fd, events, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (turn) turn->check(received_bytes(socket), SteadyClock::now());
}

bool peer_gone(ssh_session s) { return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0; }

std::string session_error(ssh_session s) {
    const char* e = ssh_get_error(s);
    return e && *e ? e : "unknown error";
}

Driven drive_nonblocking(ssh_session s, const std::function<int()>& step, const ConnectWaits& w) {
    for (;;) {
        if (w.cancelled()) return {};
        const int rc = step();
        if (rc != SSH_AGAIN && rc != SSH_AUTH_AGAIN) return {rc};
        // A peer that has gone leaves libssh answering "again" until the deadline.
        if (peer_gone(s)) return {};
        if (SteadyClock::now() >= w.deadline) return {rc, true};
        const short events = POLLIN | ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ? POLLOUT : 0);
        w.wait(ssh_get_fd(s), events);
    }
}

namespace {

// The key exchange, once the server's version is next to read. The turn may be gone by now.
void finish_handshake(Transport& out, SshSessionPtr s, const std::string& host, std::uint16_t port,
                      const OurVersion& ours, const ConnectWaits& w,
                      const std::function<std::string(std::string_view)>& timed_out) {
    using Kind = GreetingRead::Kind;
    const GreetingRead greeting = await_version(ours.fd, w, ours.reset);
    const std::string before = " before its SSH version";
    switch (greeting.kind) {
        case Kind::Version:
            break;
        case Kind::Cancelled:
            return;
        case Kind::TimedOut:
            out.error = greeting.first.empty()
                            ? timed_out(kHandshakeTimedOut)
                            : "Connection timed out: the server sent text but no SSH version: " +
                                  greeting.first;
            return;
        case Kind::Closed:
            out.error = kClosedEarly;
            out.early_end = EarlyEnd::Closed;
            return;
        case Kind::Reset:
            out.error = kResetEarly;
            out.early_end = EarlyEnd::Reset;
            return;
        case Kind::Refused:
            out.error =
                "SSH connection failed: The server refused the connection: " + greeting.last;
            out.early_end = EarlyEnd::Refused;
            return;
        case Kind::NotSsh:
            out.error = "SSH connection failed: port " + std::to_string(port) + " of " + host +
                        " did not answer as an SSH server";
            return;
        case Kind::LineTooLong:
            out.error = "SSH connection failed: The server sends a line longer than " +
                        std::to_string(GREETING_MAX_LINE) + " bytes" + before +
                        (greeting.last.empty() ? "" : ": " + greeting.last);
            return;
        case Kind::TooManyLines:
            out.error = "SSH connection failed: The server sends more than " +
                        std::to_string(GREETING_MAX_LINES) + " lines" + before +
                        (greeting.first.empty() ? "" : ": " + greeting.first);
            return;
    }
    auto done = drive_nonblocking(
        s.get(), [&] { return ssh_connect(s.get()); }, w);
    if (w.cancelled()) return;
    if (done.timed_out) {
        out.error = timed_out(kHandshakeTimedOut);
    } else if (done.rc != SSH_OK) {
        const std::string cause = session_error(s.get());
        out.error = no_common_method(cause).value_or("SSH connection failed: " + cause);
    } else {
        out.session = std::move(s);
    }
}

}  // namespace

Transport connect_transport(const TransportTarget& target, SteadyClock::time_point deadline,
                            const ConnectCancel& cancel) {
    Transport out;
    const Resolved resolved = target.lookups.resolve(target.host, target.port, deadline, cancel);
    if (resolved.cancelled || resolved.timed_out) {
        out.error = resolved.waited_for_others ? std::string(kLookupsTimedOut)
                                               : std::string("Connection timed out.");
        return out;
    }
    if (!resolved.error.empty()) {
        out.error = "SSH connection failed: " + resolved.error;
        return out;
    }

    // A connect that spent its time in line says so when its time runs out.
    auto in_line = SteadyClock::duration::zero();
    auto turn_at = SteadyClock::now();
    const auto timed_out = [&](std::string_view step) {
        return std::string(in_line > SteadyClock::now() - turn_at ? kTurnTimedOut : step);
    };
    std::string last_error = "no address";
    bool reset = false;
    for (const auto& address : resolved.addresses) {
        std::string numeric;
        const std::string server = address_key(address, &numeric);
        const auto asked = SteadyClock::now();
        auto waited = target.gate.wait_turn(server, deadline, cancel);
        turn_at = SteadyClock::now();
        in_line += turn_at - asked;
        if (!waited) {
            out.error = kTurnTimedOut;
            return out;
        }
        out.turn.emplace(std::move(*waited), target.stall, turn_at);
        ConnectWaits w{deadline, &cancel, &*out.turn};
        TcpConnect tcp = tcp_connect(address, w);
        if (cancel.cancelled()) return out;
        if (tcp.timed_out) {
            out.error = timed_out("Connection timed out.");
            return out;
        }
        if (!tcp.fd) {
            if (tcp.reset) out.refuses_for_good = out.turn->refused(target.since);
            out.turn.reset();
            reset = reset || tcp.reset;
            last_error = tcp.error;
            continue;
        }
        out.turn->restart(SteadyClock::now());

        auto made = new_client_session();
        if (!made) {
            out.error = "SSH connection failed: " + made.error();
            return out;
        }
        SshSessionPtr s = std::move(*made);
        ssh_options_set(s.get(), SSH_OPTIONS_HOST, numeric.c_str());
        unsigned int port = target.port;
        ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port);
        if (!target.username.empty())
            ssh_options_set(s.get(), SSH_OPTIONS_USER, target.username.c_str());
        w.socket = tcp.fd.get();
        auto ours = pass_our_version(s.get(), std::move(tcp.fd), w);
        if (cancel.cancelled()) return out;
        if (!ours) {
            out.error = "SSH connection failed: " + ours.error();
            return out;
        }
        w.socket = ours->fd;
        finish_handshake(out, std::move(s), target.host, target.port, *ours, w, timed_out);
        if (out.early_end != EarlyEnd::None) out.refuses_for_good = out.turn->refused(target.since);
        return out;
    }
    // A reset as the connection was made: the server dropped it before its version.
    if (reset) {
        out.error = kResetEarly;
        out.early_end = EarlyEnd::Reset;
    } else {
        out.error = "SSH connection failed: Failed to connect: " + last_error;
    }
    return out;
}

}  // namespace kd
