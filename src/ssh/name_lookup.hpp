#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ssh/connect_cancel.hpp"

namespace kd {

// Look-ups of names that may run at once. A look-up cannot be interrupted (it ends at the
// system resolver's own time-out), so a connect that stops waiting leaves it running: the
// bound keeps cancelled connects from piling up threads and sockets.
inline constexpr std::size_t MAX_NAME_LOOKUPS = 8;

struct ResolvedAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = 0;
    int socktype = 0;
    int protocol = 0;
};

struct Resolved {
    std::vector<ResolvedAddress> addresses;  // with the port asked for
    bool timed_out = false;
    // Timed out having spent most of its time waiting for a place among the look-ups.
    bool waited_for_others = false;
    bool cancelled = false;
    std::string error;  // "Failed to resolve hostname {name} ({cause})"
};

// The name look-ups of the process: one per name at a time, shared by every connect that
// needs it while it runs, and at most `max_running` running; the others wait their turn.
class NameLookups {
  public:
    explicit NameLookups(std::size_t max_running = MAX_NAME_LOOKUPS);
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // The addresses of `host` with `port`, until `deadline` or the cancel. An address written
    // as one needs no look-up.
    Resolved resolve(const std::string& host, std::uint16_t port,
                     std::chrono::steady_clock::time_point deadline, const ConnectCancel& cancel);

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kd
