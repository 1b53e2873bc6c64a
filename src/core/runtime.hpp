#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kd {

// Command tasks run on a pool that grows while no idle thread is free, up to kMaxWorkers;
// beyond that they queue. A task that blocks (a connect waiting 90 s, a host-key question,
// a transfer) keeps its thread. Ordered tasks (a tab's keystrokes) run on a thread of their
// key's own, outside the bound, so no number of blocked commands holds up typing; that thread
// waits a few seconds for the key's next task, since starting one per key press adds to the
// echo's delay on a busy machine. Blocking work (key derivation, credential store, file I/O)
// simply runs on the task's own thread.
class Runtime {
  public:
    static constexpr std::size_t kMaxWorkers = 64;

    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> fn);

    // Tasks with the same key run one after another, in the order they were spawned
    // (terminal input and resize of one tab must not overtake each other).
    void spawn_ordered(const std::string& key, std::function<void()> fn);

    // Blocks until no spawned task is queued or running.
    void wait_idle();

    std::size_t thread_count() const;

  private:
    void worker_loop();
    void run_ordered(const std::string& key);
    // Runs the first of `tasks` with the lock let go, then counts it done.
    void run_front(std::unique_lock<std::mutex>& lk, std::deque<std::function<void()>>& tasks);

    // One key's tasks and the wait of its runner for the next one.
    struct OrderedQueue {
        std::deque<std::function<void()>> tasks;
        std::condition_variable more;
    };

    mutable std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable idle_cv_;
    std::deque<std::function<void()>> queue_;
    std::map<std::string, OrderedQueue> ordered_;
    std::size_t threads_ = 0;  // pool workers and ordered runners, busy or waiting
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
    std::size_t pending_ = 0;  // spawned and not yet finished
    bool stopping_ = false;
};

// A flag that a long task checks at each of its waits; cancel() wakes those waits.
class CancelFlag {
  public:
    void cancel();
    bool cancelled() const;
    // Sleeps up to `d`; returns true when cancelled before or during the wait.
    bool wait_for(std::chrono::milliseconds d);

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool cancelled_ = false;
};

}  // namespace kd
