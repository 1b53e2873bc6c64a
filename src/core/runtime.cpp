#include "core/runtime.hpp"

#include <system_error>
#include <thread>

namespace kd {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
// Idle workers kept by the short lane; the other lanes let all of theirs go.
constexpr std::size_t kKeepShortThreads = 4;
// How long an ordered runner waits for its key's next task before it ends.
constexpr auto kOrderedLinger = std::chrono::seconds(5);
}  // namespace

Runtime::Runtime() { pools_[static_cast<std::size_t>(Lane::Short)].keep = kKeepShortThreads; }

Runtime::~Runtime() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    for (auto& pool : pools_) pool.work_cv.notify_all();
    for (auto& [key, q] : ordered_) q.more.notify_one();
    idle_cv_.wait(lk, [&] { return threads_ == 0; });
}

void Runtime::enqueue(Pool& pool, Job job) {
    pool.queue.push_back(std::move(job));
    if (pool.idle >= pool.queue.size() || pool.workers >= kMaxWorkers) {
        pool.work_cv.notify_one();
        return;
    }
    try {
        std::thread([this, &pool] { worker_loop(pool); }).detach();
    } catch (const std::system_error&) {
        // The workers the pool has take the job in their turn; without any it cannot run.
        if (pool.workers > 0) return;
        pool.queue.pop_back();
        throw;
    }
    ++threads_;
    ++pool.workers;
}

void Runtime::spawn(Lane lane, std::function<void()> fn) {
    // Beyond the ceiling a connect would wait for another's time-out; failing a thread, it
    // queues.
    if (lane == Lane::Connect && spawn_own_thread(fn)) return;
    std::lock_guard lk(mu_);
    enqueue(pools_[static_cast<std::size_t>(lane)], Job{std::move(fn), {}});
    ++pending_;
}

void Runtime::spawn_serial(Lane lane, const std::string& key, std::function<void()> fn,
                           std::size_t at_once) {
    std::lock_guard lk(mu_);
    Pool& pool = pools_[static_cast<std::size_t>(lane)];
    auto [it, fresh] = pool.serial.try_emplace(key);
    Serial& s = it->second;
    if (fresh) s.at_once = at_once > 0 ? at_once : 1;
    s.tasks.push_back(std::move(fn));
    // Otherwise the key's turns already queued or running take this task when they come.
    if (s.queued + s.running < s.at_once) {
        try {
            enqueue(pool, Job{nullptr, key});
        } catch (const std::system_error&) {
            s.tasks.pop_back();
            if (fresh) pool.serial.erase(it);
            throw;
        }
        ++s.queued;
    }
    ++pending_;
}

void Runtime::spawn_ordered(const std::string& key, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    auto [it, fresh] = ordered_.try_emplace(key);
    it->second.tasks.push_back(std::move(fn));
    if (!fresh) {
        ++pending_;
        // Its runner is draining the key or waiting for this task.
        it->second.more.notify_one();
        return;
    }
    try {
        std::thread([this, key] { run_ordered(key); }).detach();
    } catch (const std::system_error&) {
        ordered_.erase(it);
        throw;
    }
    ++threads_;
    ++pending_;
}

void Runtime::run_task(std::unique_lock<std::mutex>& lk, std::function<void()> fn) {
    lk.unlock();
    fn();
    // Whatever the task held is let go before the count says it is done.
    fn = nullptr;
    lk.lock();
    if (--pending_ == 0) idle_cv_.notify_all();
}

void Runtime::run_job(std::unique_lock<std::mutex>& lk, Pool& pool, Job& job) {
    if (job.serial.empty()) {
        run_task(lk, std::move(job.fn));
        return;
    }
    // The key's entry stays while its turns run, so tasks spawned meanwhile only queue.
    auto it = pool.serial.find(job.serial);
    Serial& s = it->second;
    --s.queued;
    ++s.running;
    auto fn = std::move(s.tasks.front());
    s.tasks.pop_front();
    run_task(lk, std::move(fn));
    --s.running;
    if (s.tasks.size() > s.queued) {
        // The key's next task waits behind what queued meanwhile.
        ++s.queued;
        pool.queue.push_back(std::move(job));
    } else if (s.queued == 0 && s.running == 0) {
        pool.serial.erase(it);
    }
}

bool Runtime::spawn_own_thread(std::function<void()>& fn) {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    // The thread owns the task once it exists; until then it stays the caller's.
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    try {
        std::thread([this, t = task.get()] {
            std::unique_ptr<std::function<void()>> own(t);
            // Waits for the counts below.
            std::unique_lock lk(mu_);
            run_task(lk, std::move(*own));
            --threads_;
            idle_cv_.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        fn = std::move(*task);
        return false;
    }
    (void)task.release();
    ++threads_;
    ++pending_;
    return true;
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
        auto fn = std::move(q.tasks.front());
        q.tasks.pop_front();
        run_task(lk, std::move(fn));
    }
    ordered_.erase(it);
    --threads_;
    idle_cv_.notify_all();
}

void Runtime::worker_loop(Pool& pool) {
    std::unique_lock lk(mu_);
    for (;;) {
        if (pool.queue.empty()) {
            if (stopping_) break;
            ++pool.idle;
            bool got = pool.work_cv.wait_for(lk, kIdleExit,
                                             [&] { return !pool.queue.empty() || stopping_; });
            --pool.idle;
            if (!got && pool.workers > pool.keep) break;
            continue;
        }
        Job job = std::move(pool.queue.front());
        pool.queue.pop_front();
        run_job(lk, pool, job);
    }
    --threads_;
    --pool.workers;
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

std::size_t Runtime::thread_count(Lane lane) const {
    std::lock_guard lk(mu_);
    return pools_[static_cast<std::size_t>(lane)].workers;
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
