#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// Typing after a short pause goes on the same thread; neither wait_idle nor the end of the
// runtime waits for a runner that only waits for its key's next task.
TEST(Runtime, OrderedRunnerStaysForTheNextKeyWithoutHoldingUpIdleOrShutdown) {
    auto rt = std::make_unique<kd::Runtime>();
    auto thread_of = [&](const std::string& key) {
        std::thread::id id;
        rt->spawn_ordered(key, [&] { id = std::this_thread::get_id(); });
        rt->wait_idle();
        return id;
    };
    auto first = thread_of("tab");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(thread_of("tab"), first);
    EXPECT_NE(thread_of("other tab"), first);
    EXPECT_EQ(rt->thread_count(), 2u);  // both runners wait, and wait_idle returned
    auto t0 = std::chrono::steady_clock::now();
    rt.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A tab's tools: one key's tasks run in order and one at a time, those waiting for their turn
// hold no thread, and another key's tasks are not held up.
TEST(Runtime, SerialTasksTakeTurnsWithoutHoldingWorkers) {
    kd::Runtime rt;
    kd::CancelFlag release;
    std::promise<void> first_running;
    rt.spawn_serial(kd::Lane::Remote, "tab", [&] {
        first_running.set_value();
        release.wait_for(30s);
    });
    first_running.get_future().wait();
    std::vector<int> ran;  // only the key's own tasks touch it, one at a time
    for (int i = 0; i < 200; ++i)
        rt.spawn_serial(kd::Lane::Remote, "tab", [&, i] { ran.push_back(i); });
    std::promise<void> other;
    rt.spawn_serial(kd::Lane::Remote, "other tab", [&] { other.set_value(); });
    EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_LE(rt.thread_count(kd::Lane::Remote), 2u);
    EXPECT_TRUE(ran.empty());
    release.cancel();
    rt.wait_idle();
    ASSERT_EQ(ran.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[i], i);
}

// A key whose every task hangs (a frozen server) holds only its share of the lane's workers:
// its other tasks wait without a thread and start in call order once it moves again, and
// another key's task starts at once.
TEST(Runtime, SideBySideSerialKeyHoldsOnlyItsShareOfTheLane) {
    kd::Runtime rt;
    kd::CancelFlag release;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> started;
    constexpr int kTasks = 100;
    constexpr std::size_t kAtOnce = 4;
    for (int i = 0; i < kTasks; ++i) {
        rt.spawn_serial(
            kd::Lane::Remote, "frozen",
            [&, i] {
                {
                    std::lock_guard lk(mu);
                    started.push_back(i);
                }
                cv.notify_all();
                release.wait_for(60s);
            },
            kAtOnce);
    }
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started.size() == kAtOnce; }));
    }
    std::promise<void> other;
    rt.spawn_serial(
        kd::Lane::Remote, "healthy", [&] { other.set_value(); }, kAtOnce);
    EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(started.size(), kAtOnce);
    }
    EXPECT_LE(rt.thread_count(kd::Lane::Remote), kAtOnce + 1);
    release.cancel();
    rt.wait_idle();
    ASSERT_EQ(started.size(), static_cast<std::size_t>(kTasks));
    // Call order, give or take the few that start side by side.
    for (std::size_t pos = 0; pos < started.size(); ++pos)
        EXPECT_LT(static_cast<std::size_t>(started[pos]), pos + kAtOnce) << pos;
}

}  // namespace
