#include "ssh/ssh_reactor.hpp"

#include <libssh/server.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <stdexcept>
#include <system_error>

namespace kd {

namespace {

// A socket closed with unread bytes in it resets the connection, and a server still writing
// then fails on the reset before it reads our goodbye. Half-close instead, and read on until
// the server closes its side (or the time is up).
void close_gracefully(socket_t fd, std::chrono::milliseconds limit) {
    (void)::shutdown(fd, SHUT_WR);
    const auto deadline = SteadyClock::now() + limit;
    char sink[64 * 1024];
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
    }
    (void)close_fd(fd);
}

}  // namespace

Liveness::Action Liveness::tick(SteadyClock::time_point now) {
    if (now - last_activity_ >= s_.inactivity) return Action::GiveUp;
    if (now < next_keepalive()) return Action::None;
    if (unanswered_ >= s_.keepalive_max) return Action::GiveUp;
    ++unanswered_;
    last_sent_ = now;
    return Action::SendKeepAlive;
}

// Each keep-alive is given a whole interval from when it went out: after a stall of the
// program (or a late turn of the loop) the ones not yet sent are not counted as unanswered.
SteadyClock::time_point Liveness::next_keepalive() const {
    return unanswered_ == 0 ? last_rx_ + s_.keepalive_interval : last_sent_ + s_.keepalive_interval;
}

SteadyClock::time_point Liveness::next_deadline() const {
    return std::min(last_activity_ + s_.inactivity, next_keepalive());
}

SshReactor::SshReactor(SshSessionPtr session, LivenessSettings liveness)
    : session_(std::move(session)),
      settings_(liveness),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!wake_fd_) throw std::runtime_error("eventfd failed");
}

SshReactor::~SshReactor() {
    // Channels first: freeing the session frees them too.
    clients_.clear();
    session_.reset();
}

void SshReactor::add_client(std::shared_ptr<ReactorClient> client) {
    clients_.push_back(std::move(client));
}

void SshReactor::start() {
    {
        std::lock_guard lk(mu_);
        if (started_) return;
        started_ = true;
    }
    try {
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    } catch (const std::system_error&) {
        // Not started after all: the caller's command fails with the reason.
        std::lock_guard lk(mu_);
        started_ = false;
        throw;
    }
}

void SshReactor::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    wake();
}

void SshReactor::wake() {
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
    (void)n;
}

bool SshReactor::post(Job job) {
    {
        std::lock_guard lk(mu_);
        if (ended_ || stopping_ || !started_) return false;
        jobs_.push_back(std::move(job));
    }
    wake();
    return true;
}

bool SshReactor::wait_ended(SteadyClock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (!started_) return true;
    return ended_cv_.wait_until(lk, deadline, [&] { return finished_; });
}

void SshReactor::note_activity() {
    if (liveness_) liveness_->activity(SteadyClock::now());
}

int SshReactor::on_wake(socket_t fd, int, void* userdata) {
    std::uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
    static_cast<SshReactor*>(userdata)->woken_ = true;
    return 0;
}

void SshReactor::lose_connection(bool close_socket) {
    if (!alive_) return;
    alive_ = false;
    ssh_event_remove_session(event_.get(), session_.get());
    // Not ssh_silent_disconnect: it frees the channels that the clients still hold. Shutting
    // the socket down ends the connection for the server; libssh closes it with the session.
    if (close_socket) ::shutdown(ssh_get_fd(session_.get()), SHUT_RDWR);
    for (auto& c : clients_) c->connection_lost(*this);
}

void SshReactor::disconnect(const char* description) {
    ssh_session s = session_.get();
    clients_.clear();
    if (!alive_ || !ssh_is_connected(s)) return;
    // libssh writes a packet at once only when the last poll saw the socket writable, and
    // closes the socket right after queueing the disconnect: flush what the channel close
    // queued, then let one poll report the socket writable.
    ssh_blocking_flush(s, 2000);
    ssh_event_dopoll(event_.get(), 200);
    ssh_session_set_disconnect_message(s, description);
    // libssh leaves a socket it was handed (SSH_OPTIONS_FD) open on ssh_disconnect and then
    // forgets it, so ssh_free no longer closes it either: close it here, unless it is gone
    // already (a libssh that did close it; the number may then name something else).
    const socket_t fd = ssh_get_fd(s);
    struct stat before {};
    const bool known = fd != SSH_INVALID_SOCKET && ::fstat(fd, &before) == 0;
    ssh_disconnect(s);
    struct stat after {};
    if (known && ssh_get_fd(s) != fd && ::fstat(fd, &after) == 0 && after.st_ino == before.st_ino &&
        after.st_dev == before.st_dev)
        close_gracefully(fd, std::chrono::milliseconds(1000));
    alive_ = false;
    ssh_event_remove_session(event_.get(), s);
}

void SshReactor::run() {
    ssh_session s = session_.get();
    ssh_set_blocking(s, 0);
    ssh_set_counters(s, &socket_counter_, &packet_counter_);
    event_.reset(ssh_event_new());
    ssh_event_add_session(event_.get(), s);
    ssh_event_add_fd(event_.get(), wake_fd_.get(), POLLIN, &SshReactor::on_wake, this);
    liveness_.emplace(settings_, SteadyClock::now());
    std::uint64_t seen_packets = packet_counter_.in_packets;

    std::deque<Job> jobs;
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (stopping_) break;
            jobs.swap(jobs_);
        }
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job(this);
        }
        recheck_ = false;
        woken_ = false;
        for (std::size_t i = 0; i < clients_.size();) {
            // A client may add others while it runs; index, do not iterate.
            auto c = clients_[i];
            if (c->pump(*this)) {
                ++i;
            } else {
                clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (alive_ && !ssh_is_connected(s)) lose_connection(false);

        int timeout = -1;
        if (alive_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(liveness_->next_deadline() -
                                                                     SteadyClock::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        }
        if (recheck_) {
            int soon = static_cast<int>(REACTOR_RECHECK_INTERVAL.count());
            timeout = timeout < 0 ? soon : std::min(timeout, soon);
        }
        {
            std::lock_guard lk(mu_);
            if (!jobs_.empty() || stopping_) timeout = 0;
        }
        // libssh polls the whole event, the wake-up descriptor included, inside channel calls:
        // a wake-up it took during the pumps is answered now, not after the next packet.
        if (woken_) timeout = 0;
        if (alive_) {
            ssh_event_dopoll(event_.get(), timeout);
        } else {
            // Only the wake-up descriptor is left to wait on.
            pollfd p{wake_fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, timeout) > 0) on_wake(wake_fd_.get(), p.revents, this);
        }

        if (!alive_) continue;
        auto now = SteadyClock::now();
        if (packet_counter_.in_packets != seen_packets) {
            seen_packets = packet_counter_.in_packets;
            liveness_->received(now);
        }
        if (!ssh_is_connected(s)) {
            lose_connection(false);
            continue;
        }
        switch (liveness_->tick(now)) {
            case Liveness::Action::SendKeepAlive:
                ssh_send_keepalive(s);
                break;
            case Liveness::Action::GiveUp:
                lose_connection(true);
                break;
            case Liveness::Action::None:
                break;
        }
    }

    std::deque<Job> left;
    {
        std::lock_guard lk(mu_);
        ended_ = true;
        left.swap(jobs_);
    }
    for (auto& job : left) job(nullptr);
    clients_.clear();
    if (alive_) ssh_event_remove_session(event_.get(), s);
    ssh_event_remove_fd(event_.get(), wake_fd_.get());
    event_.reset();
    ssh_set_counters(s, nullptr, nullptr);
    session_.reset();
    {
        std::lock_guard lk(mu_);
        finished_ = true;
        ended_cv_.notify_all();
    }
    // The connection's buffers (a flood fills them to their windows) are free now, but the
    // allocator keeps freed pages of its arenas for the process: give them back to the system.
    malloc_trim(0);
}

}  // namespace kd
