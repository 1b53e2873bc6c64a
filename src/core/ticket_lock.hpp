#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace kd {

// A lock that serves its waiters in the order they asked (std::mutex and std::timed_mutex
// promise no order). A timed waiter that gives up hands its turn on, so those behind it are
// not stuck. Meets the TimedLockable requirements, so std::unique_lock works with it.
class TicketLock {
  public:
    TicketLock() = default;
    TicketLock(const TicketLock&) = delete;
    TicketLock& operator=(const TicketLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lk(mu_);
        std::uint64_t mine = next_++;
        if (cv_.wait_until(lk, deadline, [&] { return serving_ == mine; })) return true;
        // The turn may have come just as the wait ended: take it rather than skip it.
        if (serving_ == mine) return true;
        abandoned_.insert(mine);
        return false;
    }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        return try_lock_until(std::chrono::steady_clock::now() + d);
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;             // the ticket the next caller draws
    std::uint64_t serving_ = 0;          // the ticket that holds the lock or may take it now
    std::set<std::uint64_t> abandoned_;  // tickets of waiters that gave up
};

}  // namespace kd
