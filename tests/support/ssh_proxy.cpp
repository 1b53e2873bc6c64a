/*
 * Runs the relay and the fake web server on background threads. The constructor opens a loopback
 * listener and starts an acceptor thread, which sends each new connection down the first path
 * whose counter is still positive: reset, silence, refuse, or else a relay thread that writes the
 * first words and then pipes bytes both ways. Every thread polls in 50 ms steps, so setting stop_
 * or bumping cuts_ ends it soon after; the destructor relies on this to join them.
 */
#include "support/ssh_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kdtest {

namespace {

// A listening socket on a free loopback port.
int listen_loopback(std::uint16_t& port) {
    // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads the
    // choice back; on any failure the result is -1 and `port` is left as it was.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The next connection, or -1 once `stop` is set.
int accept_until(int listen_fd, const std::atomic<bool>& stop) {
    // The 50 ms poll means a set `stop` is seen within about that long.
    while (!stop) {
        pollfd p{listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
}

bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE; the loop
        // covers partial sends.
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The SSH message number of NEWKEYS; after it, each client packet carries a 16-byte AES-GCM tag
// that its length field does not count.
constexpr unsigned char kNewKeys = 21;
constexpr std::size_t kGcmTag = 16;

}  // namespace

SshProxy::SshProxy(std::uint16_t server_port) : server_port_(server_port) {
    listen_fd_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

SshProxy::~SshProxy() {
    // stop_ is set first so every thread leaves its poll loop; the acceptor is joined before the
    // relays because it is the thread that appends to relays_.
    stop_ = true;
    acceptor_.join();
    for (auto& t : relays_) t.join();
    for (int fd : silent_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void SshProxy::refuse_next(int n, const std::string& words) {
    std::lock_guard lk(mu_);
    refuse_next_ = n;
    refusal_ = words;
}

void SshProxy::say_first(const std::string& text) {
    std::lock_guard lk(mu_);
    first_words_ = text;
}

void SshProxy::accept_loop() {
    for (;;) {
        int client = accept_until(listen_fd_, stop_);
        if (client < 0) return;
        ++accepted_;
        if (reset_next_ > 0) {
            --reset_next_;
            // Closing with a zero linger sends a reset instead of an orderly end.
            linger l{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(client);
            continue;
        }
        // mu_ guards the strings and vectors; the lambdas copy the strings, so later refuse_next
        // or say_first calls leave started connections alone.
        std::lock_guard lk(mu_);
        if (silence_next_ > 0) {
            --silence_next_;
            silent_.push_back(client);
            continue;
        }
        if (refuse_next_ > 0) {
            --refuse_next_;
            relays_.emplace_back([this, client, words = refusal_] { refuse(client, words); });
            continue;
        }
        relays_.emplace_back([this, client, first = first_words_] {
            // The first words go out before the server is dialled, so they reach the client ahead
            // of the server's version line; empty words send nothing.
            if (!write_all(client, first.data(), first.size())) {
                ::close(client);
                return;
            }
            relay(client);
        });
    }
}

// Closing a socket with unread bytes resets the connection: the client's version is read
// until the client, which has seen the end, closes its side.
void SshProxy::refuse(int client, const std::string& words) {
    write_all(client, words.data(), words.size());
    ::shutdown(client, SHUT_WR);
    char buf[4096];
    while (!stop_) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1 && ::read(client, buf, sizeof buf) <= 0) break;
    }
    ::close(client);
}

void SshProxy::relay(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        return;
    }
    std::string pending;  // the client's bytes not yet forwarded
    bool version_sent = false;
    bool encrypted = false;
    int forwarded = 0;
    bool open = true;
    // cut_all bumps cuts_, so this relay ends once the value differs from its snapshot; relays
    // started after a cut take the new value.
    const int cuts = cuts_;
    // Packets are read only to hold one: their lengths are readable with AES-GCM alone.
    const bool by_packet = hold_from_ > 0;
    while (open && !stop_ && cuts_ == cuts) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        char buf[16384];
        if (p[1].revents) {
            ssize_t n = ::read(server, buf, sizeof buf);
            if (n <= 0 || !write_all(client, buf, static_cast<std::size_t>(n))) open = false;
        }
        if (p[0].revents) {
            ssize_t n = ::read(client, buf, sizeof buf);
            if (n <= 0)
                open = false;
            else
                pending.append(buf, static_cast<std::size_t>(n));
        }
        // Whole packets go through, in order, until the one to hold.
        for (;;) {
            std::size_t size = 0;
            if (!by_packet) {
                size = pending.size();
                if (size == 0) break;
            } else if (!version_sent) {
                auto eol = pending.find('\n');
                if (eol == std::string::npos) break;
                size = eol + 1;
            } else {
                if (pending.size() < 4) break;
                const auto* b = reinterpret_cast<const unsigned char*>(pending.data());
                // Big-endian length: bytes 00 00 00 1c give 28, so 32 bytes pass before the keys
                // change and 48, with the tag, after.
                const std::size_t len = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                                        (std::size_t{b[2]} << 8) | b[3];
                size = 4 + len + (encrypted ? kGcmTag : 0);
                if (pending.size() < size) break;
                const int hold = hold_from_;
                // With hold_from 1 and nothing forwarded, 0 + 1 >= 1 holds the first binary
                // packet, the key-exchange init; it and everything after it stay in pending.
                if (hold > 0 && forwarded + 1 >= hold) break;
                // Byte 5 is the message code after the length and the padding-length byte; NEWKEYS
                // itself is still sized without a tag, only later packets with one.
                if (!encrypted && pending.size() > 5 && b[5] == kNewKeys) encrypted = true;
                ++forwarded;
            }
            if (!write_all(server, pending.data(), size)) open = false;
            pending.erase(0, size);
            version_sent = true;
            if (!open) break;
        }
    }
    ::close(server);
    ::close(client);
}

// Reads once, waiting up to 5 s, answers only if bytes came, and keeps every connection open until
// stop so the client sees no close; sizeof answer - 1 leaves out the terminating zero.
WebLikeServer::WebLikeServer() {
    listen_fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
        std::vector<int> open;
        for (;;) {
            int c = accept_until(listen_fd_, stop_);
            if (c < 0) break;
            pollfd p{c, POLLIN, 0};
            char buf[512];
            if (::poll(&p, 1, 5000) == 1 && ::read(c, buf, sizeof buf) > 0) {
                const char answer[] =
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                    "Content-Length: 11\r\n\r\nBad Request";
                write_all(c, answer, sizeof answer - 1);
            }
            open.push_back(c);
        }
        for (int c : open) ::close(c);
    });
}

WebLikeServer::~WebLikeServer() {
    stop_ = true;
    thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace kdtest
