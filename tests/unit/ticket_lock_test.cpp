// The handle lock: waiters are served in the order they asked, and a timed waiter that gives
// up passes its turn on.
#include "core/ticket_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Starts a waiter and returns once it has drawn its ticket (it is then blocked on the lock).
void wait_until_queued(std::atomic<int>& queued, int n) {
    while (queued.load() < n) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
}

TEST(TicketLock, ServesWaitersInTheOrderTheyAsked) {
    kd::TicketLock lock;
    lock.lock();
    std::mutex order_mu;
    std::vector<int> order;
    std::atomic<int> queued{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([&, i] {
            ++queued;
            std::lock_guard held(lock);
            std::lock_guard lk(order_mu);
            order.push_back(i);
        });
        // One at a time, so each has its ticket before the next one asks.
        wait_until_queued(queued, i + 1);
    }
    lock.unlock();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(TicketLock, TimedWaitGivesUpAndPassesItsTurnOn) {
    kd::TicketLock lock;
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.try_lock_for(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

    // One waiter without a limit behind one that gives up: the second still gets the lock.
    std::atomic<int> queued{0};
    std::atomic<bool> timed_out{false}, got{false};
    std::thread impatient([&] {
        ++queued;
        timed_out = !lock.try_lock_for(200ms);
    });
    wait_until_queued(queued, 1);
    std::thread patient([&] {
        ++queued;
        std::lock_guard held(lock);
        got = true;
    });
    wait_until_queued(queued, 2);
    impatient.join();
    EXPECT_TRUE(timed_out);
    lock.unlock();
    patient.join();
    EXPECT_TRUE(got);
    // Free again, and nothing left queued.
    EXPECT_TRUE(lock.try_lock_for(10ms));
    lock.unlock();
}

}  // namespace
