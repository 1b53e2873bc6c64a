/*
 * Each caller draws a ticket from next_ and waits until serving_ reaches it; unlock moves serving_
 * on and wakes every waiter to check its own ticket.
 */
#include "core/ticket_lock.hpp"

namespace kd {

void TicketLock::lock() {
    std::unique_lock lk(mu_);
    std::uint64_t mine = next_++;
    cv_.wait(lk, [&] { return serving_ == mine; });
}

bool TicketLock::try_lock() {
    std::lock_guard lk(mu_);
    if (serving_ != next_) return false;
    ++next_;
    return true;
}

void TicketLock::unlock() {
    {
        std::lock_guard lk(mu_);
        ++serving_;
        // Skips tickets whose waiters gave up: serving 5 with 5 and 6 abandoned ends at 7.
        while (!abandoned_.empty() && *abandoned_.begin() == serving_) {
            abandoned_.erase(abandoned_.begin());
            ++serving_;
        }
    }
    cv_.notify_all();
}

}  // namespace kd
