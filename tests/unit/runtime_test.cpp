#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Runtime, ABurstOfBlockingTasksRunsOnABoundedPool) {
    kd::Runtime rt;
    std::atomic<int> done{0};
    std::size_t peak = 0;
    for (int i = 0; i < 3000; ++i) {
        rt.spawn([&] {
            std::this_thread::sleep_for(1ms);
            ++done;
        });
        peak = std::max(peak, rt.thread_count());
    }
    rt.wait_idle();
    EXPECT_EQ(done.load(), 3000);
    EXPECT_LE(peak, kd::Runtime::kMaxWorkers);
}

TEST(Runtime, KeystrokesRunInOrderWhileEveryWorkerIsBlocked) {
    kd::Runtime rt;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    for (std::size_t i = 0; i < kd::Runtime::kMaxWorkers + 10; ++i) {
        rt.spawn([&] {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return release; });
        });
    }
    std::string typed;
    std::atomic<int> left{100};
    for (int i = 0; i < 100; ++i) {
        rt.spawn_ordered("tab", [&, i] {
            typed += static_cast<char>('0' + i % 10);
            --left;
        });
    }
    for (int i = 0; i < 500 && left > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(left.load(), 0);
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    rt.wait_idle();
    std::string want;
    for (int i = 0; i < 100; ++i) want += static_cast<char>('0' + i % 10);
    EXPECT_EQ(typed, want);
}

}  // namespace
