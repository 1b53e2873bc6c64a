#include "core/runtime.hpp"

#include <thread>

namespace kd {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
constexpr std::size_t kKeepThreads = 4;
// How long an ordered runner waits for its key's next task before it ends.
constexpr auto kOrderedLinger = std::chrono::seconds(5);
}  // namespace

Runtime::Runtime() = default;

Runtime::~Runtime() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    for (auto& [key, q] : ordered_) q.more.notify_one();
    idle_cv_.wait(lk, [&] { return threads_ == 0; });
}

void Runtime::spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    ++pending_;
    queue_.push_back(std::move(fn));
    if (idle_ >= queue_.size() || workers_ >= kMaxWorkers) {
        work_cv_.notify_one();
        return;
    }
    ++threads_;
    ++workers_;
    std::thread([this] { worker_loop(); }).detach();
}

void Runtime::spawn_ordered(const std::string& key, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    ++pending_;
    auto [it, fresh] = ordered_.try_emplace(key);
    it->second.tasks.push_back(std::move(fn));
    if (!fresh) {
        // Its runner is draining the key or waiting for this task.
        it->second.more.notify_one();
        return;
    }
    ++threads_;
    std::thread([this, key] { run_ordered(key); }).detach();
}

void Runtime::run_front(std::unique_lock<std::mutex>& lk,
                        std::deque<std::function<void()>>& tasks) {
    auto fn = std::move(tasks.front());
    tasks.pop_front();
    lk.unlock();
    fn();
    // Whatever the task held is let go before the count says it is done.
    fn = nullptr;
    lk.lock();
    if (--pending_ == 0) idle_cv_.notify_all();
}

void Runtime::run_ordered(const std::string& key) {
    std::unique_lock lk(mu_);
    // The node stays until this runner erases it, whatever else the map gains or loses.
    auto it = ordered_.find(key);
    OrderedQueue& q = it->second;
    for (;;) {
        if (q.tasks.empty()) {
            q.more.wait_for(lk, kOrderedLinger, [&] { return !q.tasks.empty() || stopping_; });
            if (q.tasks.empty()) break;
        }
        run_front(lk, q.tasks);
    }
    ordered_.erase(it);
    --threads_;
    idle_cv_.notify_all();
}

void Runtime::worker_loop() {
    std::unique_lock lk(mu_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool got =
                work_cv_.wait_for(lk, kIdleExit, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!got && workers_ > kKeepThreads) break;
            continue;
        }
        run_front(lk, queue_);
    }
    --threads_;
    --workers_;
    idle_cv_.notify_all();
}

void Runtime::wait_idle() {
    std::unique_lock lk(mu_);
    idle_cv_.wait(lk, [&] { return pending_ == 0; });
}

std::size_t Runtime::thread_count() const {
    std::lock_guard lk(mu_);
    return threads_;
}

void CancelFlag::cancel() {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    cv_.notify_all();
}

bool CancelFlag::cancelled() const {
    std::lock_guard lk(mu_);
    return cancelled_;
}

bool CancelFlag::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return cancelled_; });
}

}  // namespace kd
