/*
 * Keeps each tab's SSH connection, the connect attempt that may still install one, and a bounded
 * queue of shell commands per connection. A connect gets a cancel from receive_connect, then
 * begin_attempt records a fresh attempt id and displaces the tab's old connection, and
 * install_if_current keeps the new connection only while that id is still the tab's. A close
 * cancels pending connects, and take_tab then removes the entry, guided by the mark
 * cancel_connects returned. One mutex guards all registry state, observers are told under it, and
 * removed connections are let go of, or disconnected, after it is released.
 */
#include "ssh/ssh_manager.hpp"

namespace kd {

// Blocks while the queue holds capacity items (256 by default) unless the receiver closed. The
// waker is copied under the lock but called after it, so a waker that reaches back into the queue
// does not self-deadlock on the non-recursive mutex.
bool CommandQueue::send(ShellCommand cmd) {
    std::function<void()> waker;
    {
        std::unique_lock lk(mu_);
        room_cv_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
        // A closed queue refuses even when it has room.
        if (closed_) return false;
        items_.push_back(std::move(cmd));
        waker = waker_;
    }
    if (waker) waker();
    return true;
}

std::optional<ShellCommand> CommandQueue::try_recv() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    ShellCommand c = std::move(items_.front());
    items_.pop_front();
    // One slot was freed, so one blocked sender may proceed.
    room_cv_.notify_one();
    return c;
}

void CommandQueue::close_receiver() {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Queued commands are dropped, and notify_all wakes every blocked sender so each returns
    // false.
    items_.clear();
    room_cv_.notify_all();
}

void CommandQueue::set_waker(std::function<void()> waker) {
    std::lock_guard lk(mu_);
    waker_ = std::move(waker);
}

SshLimits SshManager::limits() const {
    std::lock_guard lk(mu_);
    return limits_;
}

void SshManager::set_limits(const SshLimits& limits) {
    std::lock_guard lk(mu_);
    limits_ = limits;
}

void SshManager::add_observer(TabObserver observer) {
    std::lock_guard lk(mu_);
    observers_.push_back(std::move(observer));
}

// Reads observers_ without locking: every caller already holds mu_.
void SshManager::tell_closed(const std::string& tab_id, const std::optional<Uuid>& attempt_id) {
    for (const auto& o : observers_)
        if (o.closed) o.closed(tab_id, attempt_id);
}

std::optional<SshConnection> SshManager::take_locked(const std::string& tab_id) {
    auto it = connections_.find(tab_id);
    if (it == connections_.end()) return std::nullopt;
    SshConnection c = std::move(it->second);
    connections_.erase(it);
    // The task is told to stop under the lock; the connection's handle is dropped later by the
    // caller, outside mu_.
    c.reader_task.abort();
    return c;
}

std::shared_ptr<ConnectCancel> SshManager::receive_connect(const std::string& tab_id) {
    auto cancel = std::make_shared<ConnectCancel>();
    std::lock_guard lk(mu_);
    // Numbering is shared across tabs and starts at 1; for example, the third connect received
    // anywhere gets 3.
    cancel->received_as = ++received_;
    auto& list = connecting_[tab_id];
    // Connects that answered are dropped here, so the list holds only those still running.
    std::erase_if(list, [](const std::weak_ptr<ConnectCancel>& w) { return w.expired(); });
    list.push_back(cancel);
    return cancel;
}

void SshManager::connect_answered(const std::string& tab_id, const ConnectCancel* cancel) {
    std::lock_guard lk(mu_);
    auto it = connecting_.find(tab_id);
    if (it == connecting_.end()) return;
    std::erase_if(it->second, [&](const std::weak_ptr<ConnectCancel>& w) {
        auto c = w.lock();
        // Expired entries go too. An emptied list removes the key, so tab_ids stops counting the
        // tab.
        return !c || c.get() == cancel;
    });
    if (it->second.empty()) connecting_.erase(it);
}

std::uint64_t SshManager::cancel_connects(const std::string& tab_id) {
    std::lock_guard lk(mu_);
    auto it = connecting_.find(tab_id);
    // Returns the running count even when the tab has no pending connect, so any connect received
    // afterwards compares higher.
    if (it == connecting_.end()) return received_;
    for (const auto& w : it->second)
        if (auto c = w.lock()) c->cancel();
    connecting_.erase(it);
    return received_;
}

std::optional<Uuid> SshManager::begin_attempt(const std::string& tab_id,
                                              const ConnectCancel& cancel) {
    const Uuid attempt_id = Uuid::random_v4();
    std::optional<SshConnection> old;
    {
        std::lock_guard lk(mu_);
        // The tab's close cancels under this lock, so a cancel not seen here comes after the
        // attempt is recorded, and the install refuses it.
        if (cancel.cancelled()) return std::nullopt;
        // Observers first hear that whatever the tab had is closed, then that the new attempt
        // began.
        tell_closed(tab_id, std::nullopt);
        attempts_.insert_or_assign(tab_id, attempt_id);
        attempt_received_.insert_or_assign(tab_id, cancel.received_as);
        for (const auto& o : observers_)
            if (o.attempt_begun) o.attempt_begun(tab_id, attempt_id);
        // The old entry leaves under the lock, but `old` is destroyed when this function returns,
        // outside mu_.
        old = take_locked(tab_id);
    }
    return attempt_id;
}

bool SshManager::install_if_current(const std::string& tab_id, SshConnection connection,
                                    const ConnectCancel* cancel) {
    std::lock_guard lk(mu_);
    auto it = attempts_.find(tab_id);
    // The close cancels under this lock: it comes either after the install, and then takes
    // the connection, or before it.
    if (it == attempts_.end() || it->second != connection.attempt_id ||
        (cancel && cancel->cancelled())) {
        connection.reader_task.abort();
        return false;
    }
    auto handle = connection.handle;
    connections_.insert_or_assign(tab_id, std::move(connection));
    // Started only once the entry exists, so while_current accepts this attempt's output from its
    // first byte.
    handle->reactor().start();
    return true;
}

std::optional<SshConnection> SshManager::end_attempt(const std::string& tab_id,
                                                     const Uuid& attempt_id,
                                                     const std::function<void()>& last_word) {
    std::lock_guard lk(mu_);
    auto it = connections_.find(tab_id);
    // A stale attempt ending leaves a newer connection of the same tab untouched.
    if (it == connections_.end() || it->second.attempt_id != attempt_id) return std::nullopt;
    std::optional<SshConnection> removed = std::move(it->second);
    connections_.erase(it);
    // attempts_ is cleared only if it still names this attempt; a newer attempt with no connection
    // yet keeps its record.
    if (auto a = attempts_.find(tab_id); a != attempts_.end() && a->second == attempt_id) {
        attempts_.erase(a);
        attempt_received_.erase(tab_id);
    }
    tell_closed(tab_id, attempt_id);
    // Run under the lock, so no while_current output of this attempt can come after it.
    if (last_word) last_word();
    return removed;
}

std::optional<SshConnection> SshManager::take_tab(const std::string& tab_id,
                                                  std::optional<std::uint64_t> received_upto) {
    std::lock_guard lk(mu_);
    // A connect received after the close began its attempt before the close ran: it is the
    // tab's new life, not what the user closed.
    if (auto r = attempt_received_.find(tab_id);
        received_upto && r != attempt_received_.end() && r->second > *received_upto)
        return std::nullopt;
    tell_closed(tab_id, std::nullopt);
    attempts_.erase(tab_id);
    attempt_received_.erase(tab_id);
    return take_locked(tab_id);
}

std::vector<std::string> SshManager::tab_ids() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, c] : connections_) ids.push_back(id);
    // Each id appears once: connected tabs, then attempts not yet installed, then connects that
    // have not begun an attempt.
    for (const auto& [id, a] : attempts_) {
        if (!connections_.contains(id)) ids.push_back(id);
    }
    for (const auto& [id, list] : connecting_) {
        if (!connections_.contains(id) && !attempts_.contains(id)) ids.push_back(id);
    }
    return ids;
}

std::shared_ptr<CommandQueue> SshManager::command_queue(const std::string& tab_id) {
    std::lock_guard lk(mu_);
    auto it = connections_.find(tab_id);
    return it == connections_.end() ? nullptr : it->second.command_tx;
}

std::shared_ptr<SshClient> SshManager::get_connection_handle(const std::string& tab_id) {
    std::lock_guard lk(mu_);
    auto it = connections_.find(tab_id);
    return it == connections_.end() ? nullptr : it->second.handle;
}

std::optional<std::pair<std::shared_ptr<SshClient>, Uuid>> SshManager::get_connection_with_attempt(
    const std::string& tab_id) {
    std::lock_guard lk(mu_);
    auto it = connections_.find(tab_id);
    if (it == connections_.end()) return std::nullopt;
    return std::make_pair(it->second.handle, it->second.attempt_id);
}

void disconnect_tab(SshClient& client, std::chrono::milliseconds limit) {
    // One deadline covers both the wait for the handle lock and the reactor call. If the lock is
    // not won in time, nothing is sent.
    auto deadline = SteadyClock::now() + limit;
    std::unique_lock lk(client.mu, std::defer_lock);
    if (!lk.try_lock_until(deadline)) return;
    client.reactor().call<bool>(
        [](SshReactor* r) {
            // A reactor whose loop has ended runs leftover jobs with no reactor.
            if (!r) return false;
            r->disconnect("user closed tab");
            return true;
        },
        deadline);
}

Result<void> send_shell_input(SshManager& m, const std::string& tab_id, std::string bytes) {
    auto queue = m.command_queue(tab_id);
    if (!queue) return err("No connection for tab " + tab_id);
    // Blocks while the queue is full; it fails only after the receiver closed.
    if (!queue->send(ShellCommand{ShellCommand::Kind::Data, std::move(bytes), 0, 0}))
        return err(std::string("Write channel closed: channel closed"));
    return {};
}

Result<void> send_shell_resize(SshManager& m, const std::string& tab_id, std::uint32_t cols,
                               std::uint32_t rows) {
    auto queue = m.command_queue(tab_id);
    if (!queue) return err("No connection for tab " + tab_id);
    if (!queue->send(ShellCommand{ShellCommand::Kind::Resize, {}, cols, rows}))
        return err(std::string("Command channel closed: channel closed"));
    return {};
}

void close_tab(SshManager& m, const std::string& tab_id,
               std::optional<std::uint64_t> received_upto) {
    // take_tab returned the entry, so the disconnect waits on the handle, not the registry lock.
    if (auto removed = m.take_tab(tab_id, received_upto))
        disconnect_tab(*removed->handle, m.limits().disconnect);
}

}  // namespace kd
