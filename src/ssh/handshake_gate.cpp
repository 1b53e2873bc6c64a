#include "ssh/handshake_gate.hpp"

#include <algorithm>
#include <memory>

namespace kd {

void HandshakeGate::Turn::give_back(Outcome how) {
    if (!gate_) return;
    gate_->give_back(server_, how);
    gate_ = nullptr;
}

HandshakeGate::Server& HandshakeGate::entry(const std::string& server) {
    Server& e = servers_[server];
    if (e.width == 0) e.width = per_server_;
    return e;
}

std::optional<HandshakeGate::Turn> HandshakeGate::wait_turn(
    const std::string& server, std::chrono::steady_clock::time_point deadline,
    const ConnectCancel& cancel) {
    // Set under `mu_` by the cancel's hook, which is registered outside it (the cancel runs
    // its hooks under its own lock).
    auto cancelled = std::make_shared<bool>(false);
    auto hook = cancel.on_cancel([this, cancelled] {
        std::lock_guard lk(mu_);
        *cancelled = true;
        cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    const std::uint64_t ticket = next_ticket_++;
    entry(server).line.push_back(ticket);
    std::optional<Turn> out;
    const bool turn = cv_.wait_until(lk, deadline, [&] {
        if (*cancelled) return true;
        Server& e = entry(server);
        return e.in_flight < e.width && e.line.front() == ticket;
    });
    Server& e = entry(server);
    std::erase(e.line, ticket);
    if (turn && !*cancelled) {
        ++e.in_flight;
        out.emplace(Turn(this, server));
    } else {
        forget_if_idle(server);
    }
    // The next in line may go now, or take this one's place in the line.
    cv_.notify_all();
    return out;
}

void HandshakeGate::give_back(const std::string& server, Turn::Outcome how) {
    std::lock_guard lk(mu_);
    auto it = servers_.find(server);
    if (it == servers_.end()) return;
    Server& e = it->second;
    switch (how) {
        case Turn::Outcome::Refused:
            // The server had room for the others logging in there, not for this one.
            e.width = std::clamp<std::size_t>(e.in_flight - 1, 1, e.width);
            e.logins_at_width = 0;
            break;
        case Turn::Outcome::LoggedIn:
            // A narrowed server that logged a full round in without refusing may take one more.
            if (e.width < per_server_ && ++e.logins_at_width >= per_server_) {
                ++e.width;
                e.logins_at_width = 0;
            }
            break;
        case Turn::Outcome::Released:
            break;
    }
    --e.in_flight;
    forget_if_idle(server);
    cv_.notify_all();
}

// A narrowed server is remembered, so the tabs that retry after its refusals find it so.
void HandshakeGate::forget_if_idle(const std::string& server) {
    auto it = servers_.find(server);
    if (it != servers_.end() && it->second.in_flight == 0 && it->second.line.empty() &&
        it->second.width >= per_server_)
        servers_.erase(it);
}

void PacedTurn::check(std::uint64_t received, std::chrono::steady_clock::time_point now) {
    if (received != received_) {
        received_ = received;
        last_progress_ = now;
    } else if (now - last_progress_ >= stall_) {
        turn_.release();
    }
}

std::size_t HandshakeGate::in_flight(const std::string& server) const {
    std::lock_guard lk(mu_);
    auto it = servers_.find(server);
    return it == servers_.end() ? 0 : it->second.in_flight;
}

std::size_t HandshakeGate::width(const std::string& server) const {
    std::lock_guard lk(mu_);
    auto it = servers_.find(server);
    return it == servers_.end() ? per_server_ : it->second.width;
}

std::size_t HandshakeGate::waiting(const std::string& server) const {
    std::lock_guard lk(mu_);
    auto it = servers_.find(server);
    return it == servers_.end() ? 0 : it->second.line.size();
}

}  // namespace kd
