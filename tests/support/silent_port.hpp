#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kdtest {

// A loopback port whose connections the kernel completes into the backlog and nobody answers:
// a connect to it waits for the server's greeting.
struct SilentPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    SilentPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1024) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    ~SilentPort() { close(); }

    // Resets every connection still waiting in the backlog.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Takes one connection from the backlog and reads it to its end: true when the client
    // closed it (within a bound that only a fault reaches).
    bool next_connection_closed() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return false;
        char buf[512];
        bool closed = false;
        for (;;) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 10000) != 1) break;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) {
                closed = true;
                break;
            }
        }
        ::close(c);
        return closed;
    }
};

}  // namespace kdtest
