#include "ssh/handshake_gate.hpp"

#include <algorithm>
#include <memory>

namespace kd {

void HandshakeGate::Turn::give_back(Outcome how) {
    if (!held_) return;
    gate_->give_back(server_, how);
    held_ = false;
}

bool HandshakeGate::Turn::refused(std::uint64_t since) {
    if (!gate_) return false;
    const bool was_held = held_;
    HandshakeGate* gate = gate_;
    held_ = false;
    gate_ = nullptr;  // told once
    return gate->refused(server_, was_held, since);
}

std::uint64_t HandshakeGate::mark() {
    std::lock_guard lk(mu_);
    return next_ticket_++;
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
    if (how == Turn::Outcome::LoggedIn) {
        e.lone_refusals.clear();
        // A narrowed server that logged a full round in without refusing may take one more.
        if (e.width < per_server_ && ++e.logins_at_width >= per_server_) {
            ++e.width;
            e.logins_at_width = 0;
        }
    }
    --e.in_flight;
    forget_if_idle(server);
    cv_.notify_all();
}

bool HandshakeGate::refused(const std::string& server, bool held, std::uint64_t since) {
    std::lock_guard lk(mu_);
    Server& e = entry(server);
    const bool alone = e.in_flight == (held ? 1u : 0u);
    if (held) {
        // The server had room for the others logging in there, not for this one.
        e.width = std::clamp<std::size_t>(e.in_flight - 1, 1, e.width);
        e.logins_at_width = 0;
        --e.in_flight;
    }
    if (alone) {
        e.lone_refusals.push_back(next_ticket_++);
        if (e.lone_refusals.size() > REFUSALS_FOR_GOOD) e.lone_refusals.pop_front();
    }
    const auto seen = std::count_if(e.lone_refusals.begin(), e.lone_refusals.end(),
                                    [since](std::uint64_t at) { return at > since; });
    forget_if_idle(server);
    cv_.notify_all();
    return static_cast<std::size_t>(seen) >= REFUSALS_FOR_GOOD;
}

// A narrowed server, or one that refused lone connections, is remembered, so the tabs that
// retry after its refusals find it so.
void HandshakeGate::forget_if_idle(const std::string& server) {
    auto it = servers_.find(server);
    if (it != servers_.end() && it->second.in_flight == 0 && it->second.line.empty() &&
        it->second.width >= per_server_ && it->second.lone_refusals.empty())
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
