#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "ssh/connect_cancel.hpp"

namespace kd {

// A server counts the connections that have not logged in yet and drops those past its limit
// (OpenSSH: 10 by default). Keeping fewer than that in flight from here lets a dozen restored
// tabs to one server all come up.
inline constexpr std::size_t MAX_HANDSHAKES_PER_SERVER = 4;

// How long a connect may hear nothing from the server (no TCP answer, no greeting, no answer
// to its login) before it stops holding its turn there.
inline constexpr std::chrono::seconds HANDSHAKE_STALL{5};

// A server that has refused this many connections, each the only one from here logging in
// there and none logged in between, refuses for good: the connects that saw it stop trying.
// Refusals while others from here were logging in there are this program's own crowding.
inline constexpr std::size_t REFUSALS_FOR_GOOD = 4;

// Turns to open a connection to a server, by the address connected to ("address:port"): at
// most a few at a time, the others waiting in the order they came. Servers do not wait for
// each other. A server that refuses a connection for being busy gets fewer turns at once:
// as many as it was logging in besides the refused one (at least one); a run of logins that
// it finished gives it one more again, up to the usual number. The gate also keeps the
// server's recent refusals of lone connections, which tell a server that refuses for good.
class HandshakeGate {
  public:
    explicit HandshakeGate(std::size_t per_server = MAX_HANDSHAKES_PER_SERVER)
        : per_server_(per_server) {}
    HandshakeGate(const HandshakeGate&) = delete;
    HandshakeGate& operator=(const HandshakeGate&) = delete;

    // A turn, given back when it goes (or at one of the calls below, which say how it went).
    class Turn {
      public:
        Turn() = default;
        Turn(Turn&& o) noexcept : gate_(o.gate_), server_(std::move(o.server_)), held_(o.held_) {
            o.gate_ = nullptr;
            o.held_ = false;
        }
        Turn& operator=(Turn&&) = delete;
        ~Turn() { release(); }
        // Given back, telling nothing about the server.
        void release() { give_back(Outcome::Released); }
        // The server refused the connection before its version (also after the turn was given
        // back). True when it has now refused REFUSALS_FOR_GOOD lone connections since
        // `since` (a mark()) with no login between: it refuses for good.
        bool refused(std::uint64_t since);
        // The server finished the login.
        void logged_in() { give_back(Outcome::LoggedIn); }
        bool held() const { return held_; }

      private:
        friend class HandshakeGate;
        enum class Outcome { Released, LoggedIn };
        Turn(HandshakeGate* gate, std::string server)
            : gate_(gate), server_(std::move(server)), held_(true) {}
        void give_back(Outcome how);
        HandshakeGate* gate_ = nullptr;
        std::string server_;
        bool held_ = false;
    };

    // A point in the gate's order of events: the refusals after it count for a connect that
    // took it when it began.
    std::uint64_t mark();

    // Waits for a turn at `server` until `deadline`; a cancel leaves the line at once. Nothing
    // at the deadline or the cancel.
    std::optional<Turn> wait_turn(const std::string& server,
                                  std::chrono::steady_clock::time_point deadline,
                                  const ConnectCancel& cancel);

    // Connections to `server` holding a turn, those waiting for one, and how many may hold one
    // at once.
    std::size_t in_flight(const std::string& server) const;
    std::size_t waiting(const std::string& server) const;
    std::size_t width(const std::string& server) const;

  private:
    struct Server {
        std::size_t in_flight = 0;
        std::size_t width = 0;            // turns at once
        std::size_t logins_at_width = 0;  // logins finished since the width last changed
        std::deque<std::uint64_t> line;   // tickets of the waiting connects, oldest first
        // Marks of the latest refusals of connections alone there, since the last login.
        std::deque<std::uint64_t> lone_refusals;
    };
    Server& entry(const std::string& server);
    void give_back(const std::string& server, Turn::Outcome how);
    bool refused(const std::string& server, bool held, std::uint64_t since);
    void forget_if_idle(const std::string& server);

    const std::size_t per_server_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::string, Server> servers_;
    std::uint64_t next_ticket_ = 0;
};

// A turn held while its connect gets somewhere. Turns pace connects, they must not block
// them: one that has heard nothing from the server for the stall time gives its turn to the
// next in line and goes on without it (its own deadline stays). It knows no clock and no
// socket: the connect tells it the bytes received so far at each wake of its waits.
class PacedTurn {
  public:
    PacedTurn(HandshakeGate::Turn turn, std::chrono::milliseconds stall,
              std::chrono::steady_clock::time_point now)
        : turn_(std::move(turn)), stall_(stall), last_progress_(now) {}

    // `received`: the bytes the connection has had from the server so far.
    void check(std::uint64_t received, std::chrono::steady_clock::time_point now);
    // How the connection ended its use of the turn (see HandshakeGate::Turn).
    bool refused(std::uint64_t since) { return turn_.refused(since); }
    void logged_in() { turn_.logged_in(); }
    // Time spent on something else than the server (the user's answer about its key) is no
    // stall.
    void restart(std::chrono::steady_clock::time_point now) { last_progress_ = now; }
    // When `check` should be called at the latest.
    std::chrono::steady_clock::time_point next_check() const {
        return turn_.held() ? last_progress_ + stall_
                            : std::chrono::steady_clock::time_point::max();
    }

  private:
    HandshakeGate::Turn turn_;
    std::chrono::milliseconds stall_;
    std::chrono::steady_clock::time_point last_progress_;
    std::uint64_t received_ = 0;
};

}  // namespace kd
