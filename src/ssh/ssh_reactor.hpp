#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/c_deleter.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kd {

using SshSessionPtr = std::unique_ptr<ssh_session_struct, CDeleter<&ssh_free>>;
using SshChannelPtr = std::unique_ptr<ssh_channel_struct, CDeleter<&ssh_channel_free>>;
using SshKeyPtr = std::unique_ptr<ssh_key_struct, CDeleter<&ssh_key_free>>;
using SshEventPtr = std::unique_ptr<ssh_event_struct, CDeleter<&ssh_event_free>>;

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds SSH_INACTIVITY_TIMEOUT{3600};
inline constexpr std::chrono::seconds SSH_KEEPALIVE_INTERVAL{30};
inline constexpr unsigned SSH_KEEPALIVE_MAX = 3;
// How soon a client that waits for something outside the connection (the page taking in
// output) is pumped again.
inline constexpr std::chrono::milliseconds REACTOR_RECHECK_INTERVAL{3};
// How long after the last keystroke a connection counts as typed on.
inline constexpr std::chrono::seconds REACTOR_TYPING_HOLD{3};

struct LivenessSettings {
    std::chrono::milliseconds keepalive_interval = SSH_KEEPALIVE_INTERVAL;
    unsigned keepalive_max = SSH_KEEPALIVE_MAX;
    std::chrono::milliseconds inactivity = SSH_INACTIVITY_TIMEOUT;
};

// Keep-alive and inactivity bookkeeping of one connection. libssh has neither, so the
// reactor asks this on every turn; it knows no clock and no socket.
class Liveness {
  public:
    enum class Action { None, SendKeepAlive, GiveUp };

    Liveness(LivenessSettings s, SteadyClock::time_point now)
        : s_(s), last_rx_(now), last_activity_(now) {}

    // Something arrived from the server: the keep-alive count starts again.
    void received(SteadyClock::time_point now) {
        last_rx_ = now;
        unanswered_ = 0;
    }
    // Traffic of a channel in either direction (keep-alives do not count).
    void activity(SteadyClock::time_point now) { last_activity_ = now; }

    Action tick(SteadyClock::time_point now);
    SteadyClock::time_point next_deadline() const;

  private:
    SteadyClock::time_point next_keepalive() const;

    LivenessSettings s_;
    SteadyClock::time_point last_rx_;
    SteadyClock::time_point last_activity_;
    SteadyClock::time_point last_sent_;
    unsigned unanswered_ = 0;
};

class SshReactor;

// Work that lives on a connection's reactor thread: the shell channel now, later SFTP and
// remote commands.
class ReactorClient {
  public:
    virtual ~ReactorClient() = default;
    // One turn of the loop; false once the client is finished and can be dropped.
    virtual bool pump(SshReactor& reactor) = 0;
    // The connection broke (network, keep-alive or inactivity limit).
    virtual void connection_lost(SshReactor& reactor) = 0;
};

// After authentication one thread owns a libssh session: libssh sessions, their channels
// included, may be used by one thread at a time. Other threads post work to it. The thread
// holds the reactor alive until `stop()`; it then drops its clients and frees the session.
//
// The rule: libssh (the session and every channel of it) is touched only on the reactor
// thread. Another thread that needs a channel (SFTP, a remote command) posts a job that opens
// it and adds a client, and waits for its own result with a deadline; the loop never blocks.
class SshReactor : public std::enable_shared_from_this<SshReactor> {
  public:
    // A job gets the reactor on its thread, or null when the reactor has ended and the job
    // never ran there. It may open channels and add clients; it must not block.
    using Job = std::function<void(SshReactor*)>;

    explicit SshReactor(SshSessionPtr session, LivenessSettings liveness = {});
    ~SshReactor();
    SshReactor(const SshReactor&) = delete;
    SshReactor& operator=(const SshReactor&) = delete;

    // Before `start()`, or on the reactor thread (from a job or a client's pump). A client
    // leaves by answering false from `pump`.
    void add_client(std::shared_ptr<ReactorClient> client);
    // Starts the thread; until then nothing is read from the connection.
    void start();
    // Ends the thread soon; safe from any thread, the reactor's own included.
    void stop();
    void wake();
    // False when the reactor has ended (the job is not run).
    bool post(Job job);

    // Runs `fn(reactor)` on the reactor and waits for its value until `deadline`. `fn` gets
    // null when the reactor ended first. Never call it on the reactor thread. The value is
    // dropped when it comes after the deadline.
    template <class R, class F>
    std::optional<R> call(F&& fn, SteadyClock::time_point deadline) {
        struct State {
            std::mutex mu;
            std::condition_variable cv;
            std::optional<R> value;
        };
        auto st = std::make_shared<State>();
        bool posted = post([st, fn = std::forward<F>(fn)](SshReactor* r) mutable {
            R v = fn(r);
            std::lock_guard lk(st->mu);
            st->value = std::move(v);
            st->cv.notify_all();
        });
        if (!posted) return std::nullopt;
        std::unique_lock lk(st->mu);
        st->cv.wait_until(lk, deadline, [&] { return st->value.has_value(); });
        return std::move(st->value);
    }

    // On the reactor thread (or before start).
    ssh_session session() const { return session_.get(); }
    void note_activity();
    // Bytes libssh has taken from the socket so far.
    std::uint64_t socket_bytes_in() const { return socket_counter_.in_bytes; }
    // A keystroke went out: bulk transfers on the connection keep little in flight for a
    // while, so the echo does not queue behind their data at the server.
    void note_typing() { last_typing_ = SteadyClock::now(); }
    bool typing() const {
        return last_typing_ && SteadyClock::now() - *last_typing_ < REACTOR_TYPING_HOLD;
    }
    // From `pump`: pump again within REACTOR_RECHECK_INTERVAL even if nothing arrives.
    void recheck_soon() { recheck_ = true; }
    bool connected() const { return alive_; }
    // SFTP has opened on this connection (from any thread): only then does a tab whose shell
    // the server ended say that Files works.
    void note_sftp_opened() {
        sftp_opened_ = true;
        wake();
    }
    bool sftp_opened() const { return sftp_opened_; }
    // Sends SSH_MSG_DISCONNECT (reason 11, by application) with `description` and closes the
    // connection. The clients go first: libssh frees every channel of a disconnected session.
    // On the reactor thread.
    void disconnect(const char* description);

    // Waits until the thread has ended (tests and orderly shutdown).
    bool wait_ended(SteadyClock::time_point deadline);

  private:
    void run();
    void lose_connection(bool close_socket);
    static int on_wake(socket_t fd, int revents, void* userdata);

    SshSessionPtr session_;
    LivenessSettings settings_;
    UniqueFd wake_fd_;
    std::mutex mu_;
    std::condition_variable ended_cv_;
    std::deque<Job> jobs_;
    bool started_ = false;
    bool stopping_ = false;
    bool ended_ = false;     // takes no more jobs
    bool finished_ = false;  // the session is freed
    std::vector<std::shared_ptr<ReactorClient>> clients_;
    std::atomic<bool> sftp_opened_{false};  // set from any thread
    // Only on the reactor thread:
    bool alive_ = true;
    bool recheck_ = false;
    bool woken_ = false;  // the wake-up descriptor fired during this turn
    std::optional<SteadyClock::time_point> last_typing_;
    SshEventPtr event_;
    // libssh's two counters: bytes through the socket, and packets decoded from it.
    ssh_counter_struct socket_counter_{};
    ssh_counter_struct packet_counter_{};
    std::optional<Liveness> liveness_;
};

}  // namespace kd
