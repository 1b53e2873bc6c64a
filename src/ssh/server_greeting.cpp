#include "ssh/server_greeting.hpp"

// The kernel's own TCP header: its tcp_info counts the bytes received so far.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kd {

Greeting peek_greeting(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    int queued = 0;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received ||
        ::ioctl(fd, SIOCINQ, &queued) != 0 || queued < 0)
        return Greeting::Unknown;
    if (info.tcpi_bytes_received == 0) return Greeting::Unknown;
    // Bytes read already were taken by the library: the start is no longer to be seen.
    if (info.tcpi_bytes_received > static_cast<unsigned>(queued)) return Greeting::Unknown;
    constexpr char kVersion[] = "SSH-";
    char first[sizeof kVersion - 1];
    const auto n =
        ::recv(fd, first, std::min<std::size_t>(sizeof first, queued), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return Greeting::Unknown;
    return std::memcmp(first, kVersion, static_cast<std::size_t>(n)) == 0 ? Greeting::Ssh
                                                                          : Greeting::NotSsh;
}

}  // namespace kd
