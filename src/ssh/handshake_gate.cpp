#include "ssh/handshake_gate.hpp"

#include <algorithm>
#include <memory>

namespace kd {

void HandshakeGate::Turn::release() {
    if (!gate_) return;
    gate_->give_back(server_);
    gate_ = nullptr;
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
    Server& entry = servers_[server];
    const std::uint64_t ticket = next_ticket_++;
    entry.line.push_back(ticket);
    std::optional<Turn> out;
    const bool turn = cv_.wait_until(lk, deadline, [&] {
        if (*cancelled) return true;
        Server& e = servers_[server];
        return e.in_flight < per_server_ && e.line.front() == ticket;
    });
    Server& e = servers_[server];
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

void HandshakeGate::give_back(const std::string& server) {
    std::lock_guard lk(mu_);
    auto it = servers_.find(server);
    if (it == servers_.end()) return;
    --it->second.in_flight;
    forget_if_idle(server);
    cv_.notify_all();
}

void HandshakeGate::forget_if_idle(const std::string& server) {
    auto it = servers_.find(server);
    if (it != servers_.end() && it->second.in_flight == 0 && it->second.line.empty())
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

std::size_t HandshakeGate::waiting(const std::string& server) const {
    std::lock_guard lk(mu_);
    auto it = servers_.find(server);
    return it == servers_.end() ? 0 : it->second.line.size();
}

}  // namespace kd
