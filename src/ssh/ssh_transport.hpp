#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ssh/connect_cancel.hpp"
#include "ssh/handshake_gate.hpp"
#include "ssh/ssh_reactor.hpp"

namespace kd {

class NameLookups;

// What every wait of a connect for the server watches: its deadline, its cancel, and the turn
// it holds at the server, which passes on when the server stays silent.
struct ConnectWaits {
    SteadyClock::time_point deadline;
    const ConnectCancel* cancel = nullptr;
    PacedTurn* turn = nullptr;
    int socket = -1;  // the connection whose received bytes count as progress

    bool cancelled() const { return cancel && cancel->cancelled(); }
    // Waits a short while for `events` on `fd`, the cancel or the deadline (`fd` -1: only for
    // them); then tells the turn how far the connection got.
    void wait(int fd, short events) const;
};

// What a non-blocking libssh step driven to its end came to. A cancelled step answers
// SSH_ERROR; the caller then reports the cancel.
struct Driven {
    int rc = -1;
    bool timed_out = false;  // the deadline passed before the server answered
};
Driven drive_nonblocking(ssh_session s, const std::function<int()>& step, const ConnectWaits& w);

// The server has ended the connection.
bool peer_gone(ssh_session s);
std::string session_error(ssh_session s);

// The way to one server, up to its key exchange: its name looked up (shared, bounded), a turn
// at the address connected to, the TCP connection, what the server says before its version,
// the key exchange.
struct TransportTarget {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    HandshakeGate& gate;
    NameLookups& lookups;
    std::chrono::milliseconds stall = HANDSHAKE_STALL;
    // The gate's mark when the connect began: the refusals after it tell whether the server
    // refuses for good.
    std::uint64_t since = 0;
};

// How a server ended a connection before its version, as one over its limit of logins in
// progress does.
enum class EarlyEnd {
    None,
    Closed,   // at once, without a word
    Reset,    // with a reset
    Refused,  // after a line saying why
};

struct Transport {
    // Before the session: a failed connection is closed before its turn passes on.
    std::optional<PacedTurn> turn;
    SshSessionPtr session;
    std::string error;
    // An early end is worth another try after a while, unless the server refuses for good.
    // The turn has gone back as refused.
    EarlyEnd early_end = EarlyEnd::None;
    bool refuses_for_good = false;
};

Transport connect_transport(const TransportTarget& target, SteadyClock::time_point deadline,
                            const ConnectCancel& cancel);

}  // namespace kd
