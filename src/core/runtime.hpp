#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kd {

// Where a task runs. Each lane is a pool of its own that grows while no idle thread is free,
// up to Runtime::kMaxWorkers; beyond that its tasks queue. A task that waits long keeps its
// thread, so long waits go to lanes of their own: however many of them wait, the short lane
// (store, vault, typing, answers to questions) still has its workers.
enum class Lane : std::uint8_t {
    Short,  // the default: local work and quick hand-offs
    // Connects, which may wait 90 s for a silent host and 60 s for a host-key answer: each has
    // a thread of its own, so however many wait on the network a new one starts at once.
    Connect,
    Remote,    // waits on a server or long local work: remote tools, SFTP requests, AI checks
    Transfer,  // uploads and downloads, which keep their thread until the file is through
};
inline constexpr std::size_t kLaneCount = 4;

// Command tasks run on the lanes' pools. Ordered tasks (a tab's keystrokes) run on a thread
// of their key's own, outside the bounds, so no number of blocked commands holds up typing;
// that thread waits a few seconds for the key's next task, since starting one per key press
// adds to the echo's delay on a busy machine. Serial tasks (a tab's remote tools) take turns
// on their lane's workers: one waiting for its turn holds no thread. Blocking work (key
// derivation, credential store, file I/O) simply runs on the task's own thread.
class Runtime {
  public:
    // Per lane.
    static constexpr std::size_t kMaxWorkers = 64;

    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Each spawn throws std::system_error when the task would need a thread and none can be
    // made; the task is then dropped and nothing else changes.
    void spawn(std::function<void()> fn) { spawn(Lane::Short, std::move(fn)); }
    void spawn(Lane lane, std::function<void()> fn);

    // Tasks with the same key run one after another, in the order they were spawned
    // (terminal input and resize of one tab must not overtake each other).
    void spawn_ordered(const std::string& key, std::function<void()> fn);

    // Tasks with the same key start in the order they were spawned, at most `at_once` of them
    // at a time, on the workers of `lane`; keys take turns task by task, so one busy key does
    // not starve others, and a key whose server hangs holds no more than `at_once` workers.
    // A task waiting for its key's turn holds no thread.
    void spawn_serial(Lane lane, const std::string& key, std::function<void()> fn,
                      std::size_t at_once = 1);

    // Blocks until no spawned task is queued or running.
    void wait_idle();

    std::size_t thread_count() const;
    std::size_t thread_count(Lane lane) const;

  private:
    // A queued item: a task, or (when `serial` is set) a turn of that serial key.
    struct Job {
        std::function<void()> fn;
        std::string serial;
    };

    // A serial key's tasks not yet started and its turns; each queued turn has a task waiting.
    struct Serial {
        std::deque<std::function<void()>> tasks;
        std::size_t queued = 0;   // turns in the pool's queue
        std::size_t running = 0;  // turns running a task
        std::size_t at_once = 1;
    };

    struct Pool {
        std::deque<Job> queue;
        // Present while the key has a turn queued or running.
        std::map<std::string, Serial> serial;
        std::condition_variable work_cv;
        std::size_t workers = 0;
        std::size_t idle = 0;
        std::size_t keep = 0;  // workers that stay when idle
    };

    // One key's tasks and the wait of its runner for the next one.
    struct OrderedQueue {
        std::deque<std::function<void()>> tasks;
        std::condition_variable more;
    };

    // Queues `job`, starting a worker when none is free. Throws std::system_error, with the
    // job taken back out, when the pool has no worker at all and cannot make one.
    void enqueue(Pool& pool, Job job);
    void worker_loop(Pool& pool);
    void run_job(std::unique_lock<std::mutex>& lk, Pool& pool, Job& job);
    void run_ordered(const std::string& key);
    // A thread for this task alone; false when none could be made (the task is left as it was).
    bool spawn_own_thread(std::function<void()>& fn);
    // Runs `fn` with the lock let go, then counts it done.
    void run_task(std::unique_lock<std::mutex>& lk, std::function<void()> fn);

    mutable std::mutex mu_;
    std::condition_variable idle_cv_;
    std::array<Pool, kLaneCount> pools_;
    std::map<std::string, OrderedQueue> ordered_;
    std::size_t threads_ = 0;  // pool workers and ordered runners, busy or waiting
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
