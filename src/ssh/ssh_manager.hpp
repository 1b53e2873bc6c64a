#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/ticket_lock.hpp"
#include "core/uuid.hpp"
#include "ssh/connect_cancel.hpp"
#include "ssh/handshake_gate.hpp"
#include "ssh/host_key.hpp"
#include "ssh/name_lookup.hpp"
#include "ssh/ssh_reactor.hpp"

namespace kd {

inline constexpr std::size_t COMMAND_QUEUE_CAPACITY = 256;
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{90};
inline constexpr std::chrono::seconds DISCONNECT_TIMEOUT{5};

// Input and resize requests for a tab's shell, carried out in queue order by its session task.
struct ShellCommand {
    enum class Kind { Data, Resize };
    Kind kind = Kind::Data;
    std::string data;                  // Data: the bytes to send
    std::uint32_t cols = 0, rows = 0;  // Resize: as received; the task applies the minimums
};

// A terminal size as a pseudo-terminal takes it: at least 2 columns and 1 row, at most what
// its 16-bit fields hold.
inline constexpr std::uint32_t PTY_MAX_SIZE = 65535;
inline int pty_cols(std::uint32_t cols) {
    return static_cast<int>(std::clamp<std::uint32_t>(cols, 2, PTY_MAX_SIZE));
}
inline int pty_rows(std::uint32_t rows) {
    return static_cast<int>(std::clamp<std::uint32_t>(rows, 1, PTY_MAX_SIZE));
}

// A bounded queue from the commands to a tab's session task. Senders wait for room; once the
// receiving side is closed every send fails.
class CommandQueue {
  public:
    explicit CommandQueue(std::size_t capacity = COMMAND_QUEUE_CAPACITY) : capacity_(capacity) {}

    bool send(ShellCommand cmd);
    std::optional<ShellCommand> try_recv();
    void close_receiver();
    // Called after each send so the receiver's thread looks at the queue.
    void set_waker(std::function<void()> waker);

  private:
    std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable room_cv_;
    std::deque<ShellCommand> items_;
    std::function<void()> waker_;
    bool closed_ = false;
};

// A tab's connection, shared by the registry and the borrowers (remote tools, SFTP open).
// The connection lives while any reference does; the last one lets the reactor end it.
class SshClient {
  public:
    // `server` names where it is logged in: "user@host:port".
    explicit SshClient(std::shared_ptr<SshReactor> reactor, std::string server = {})
        : reactor_(std::move(reactor)), server_(std::move(server)) {}
    ~SshClient() { reactor_->stop(); }
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    // The handle lock: a remote tool holds it for its whole command, the SFTP open while it
    // opens its channel, disconnect while it hands over the disconnect. It guards no libssh
    // I/O (the reactor does), so holding it never stalls the terminal. First come, first
    // served, so the tools of a tab run in the order they were asked for.
    TicketLock mu;

    SshReactor& reactor() { return *reactor_; }
    const std::string& server() const { return server_; }

  private:
    std::shared_ptr<SshReactor> reactor_;
    std::string server_;
};

// Lets the registry abort a session task that runs on a reactor thread.
struct TaskHandle {
    std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<SshReactor> reactor;

    void abort() const {
        aborted->store(true);
        if (auto r = reactor.lock()) r->wake();
    }
};

struct SshConnection {
    std::shared_ptr<CommandQueue> command_tx;
    std::shared_ptr<SshClient> handle;
    TaskHandle reader_task;
    Uuid attempt_id;
};

// The time limits of the connections; tests shorten them.
struct SshLimits {
    std::chrono::milliseconds connect = CONNECT_TIMEOUT;
    std::chrono::milliseconds host_key_answer = HOST_KEY_ANSWER_TIMEOUT;
    std::chrono::milliseconds disconnect = DISCONNECT_TIMEOUT;
    std::chrono::milliseconds handshake_stall = HANDSHAKE_STALL;
    LivenessSettings liveness;
};

// What a layer above keeps per tab follows the connections through these hooks. They run
// under the registry's lock, so they must neither take it nor wait.
struct TabObserver {
    // A connect attempt for the tab began; whatever belonged to its earlier attempt is gone.
    std::function<void(const std::string& tab_id, const Uuid& attempt_id)> attempt_begun;
    // The tab's connection closed: only if it was of `attempt_id`, or whatever it was (nullopt).
    std::function<void(const std::string& tab_id, const std::optional<Uuid>& attempt_id)> closed;
};

// The registry of tab connections, at most one per tab id (compared byte for byte), and of
// the attempt that may still install one. It owns the lock order: its lock first, then the
// observers' own locks. Nobody waits for the network or a handle's lock while holding it.
class SshManager {
  public:
    SshLimits limits() const;
    void set_limits(const SshLimits& limits);
    void add_observer(TabObserver observer);

    // A connect of the tab was received: its cancel, which the tab's disconnect triggers from
    // now until the connect answers (the connect holds the only reference).
    std::shared_ptr<ConnectCancel> receive_connect(const std::string& tab_id);
    // The connect of `cancel` answered.
    void connect_answered(const std::string& tab_id, const ConnectCancel* cancel);
    // The tab is being closed: every connect of it received so far is cancelled. Returns the
    // mark that `take_tab` is given, so the close leaves alone what a later connect made.
    std::uint64_t cancel_connects(const std::string& tab_id);

    // A new connect attempt for the tab: the observers are told, the tab's connection is
    // taken and let go after the lock. Nothing when `cancel` has come: the tab was closed
    // since the connect was received.
    std::optional<Uuid> begin_attempt(const std::string& tab_id, const ConnectCancel& cancel);
    // Installs the connection and starts its reactor when `attempt_id` is still the tab's
    // attempt and `cancel` has not come; otherwise aborts its task and returns false.
    bool install_if_current(const std::string& tab_id, SshConnection connection,
                            const ConnectCancel* cancel = nullptr);
    // The connection of `attempt_id` ended by itself: its entry is removed, the observers are
    // told and `last_word` runs, all under the lock (so nothing of a newer attempt is touched
    // and no output of the tab can follow). Nothing happens for another attempt's entry. The
    // entry is returned so the caller lets go of it outside the lock.
    std::optional<SshConnection> end_attempt(const std::string& tab_id, const Uuid& attempt_id,
                                             const std::function<void()>& last_word);
    // The user closed the tab: the observers are told, the entry is removed and its task
    // aborted. Returned for the caller to let go of outside the lock.
    // With `received_upto`, an attempt of a connect received after that mark stays.
    std::optional<SshConnection> take_tab(const std::string& tab_id,
                                          std::optional<std::uint64_t> received_upto = {});
    // Every tab with a connection or a connect in progress.
    std::vector<std::string> tab_ids() const;

    // Runs `fn` under the lock while the tab's connection belongs to `attempt_id`; false when
    // it does not. Output of a tab goes out through here, so it stops the moment the tab is
    // taken or reconnected.
    template <class F>
    bool while_current(const std::string& tab_id, const Uuid& attempt_id, F&& fn) {
        std::lock_guard lk(mu_);
        auto it = connections_.find(tab_id);
        if (it == connections_.end() || it->second.attempt_id != attempt_id) return false;
        fn();
        return true;
    }

    std::shared_ptr<CommandQueue> command_queue(const std::string& tab_id);
    std::shared_ptr<SshClient> get_connection_handle(const std::string& tab_id);
    std::optional<std::pair<std::shared_ptr<SshClient>, Uuid>> get_connection_with_attempt(
        const std::string& tab_id);

    // The turns of the connects to each server until they have logged in.
    HandshakeGate handshakes;
    // The name look-ups of the connects.
    NameLookups lookups;

  private:
    // Removes the tab's entry and aborts its task; the caller holds `mu_`.
    std::optional<SshConnection> take_locked(const std::string& tab_id);
    void tell_closed(const std::string& tab_id, const std::optional<Uuid>& attempt_id);

    mutable std::mutex mu_;
    std::unordered_map<std::string, SshConnection> connections_;
    // The attempt that may still install the tab's connection.
    std::unordered_map<std::string, Uuid> attempts_;
    // The `received_as` of the connect behind each tab's attempt, and the count so far.
    std::unordered_map<std::string, std::uint64_t> attempt_received_;
    std::uint64_t received_ = 0;
    // The connects of each tab not yet answered.
    std::unordered_map<std::string, std::vector<std::weak_ptr<ConnectCancel>>> connecting_;
    std::vector<TabObserver> observers_;
    SshLimits limits_;
};

// Hands the disconnect to the connection within the limit; the outcome is not reported.
void disconnect_tab(SshClient& client, std::chrono::milliseconds limit);

// Queue keystrokes or a resize for the tab's shell, in call order ("No connection for tab {}").
Result<void> send_shell_input(SshManager& m, const std::string& tab_id, std::string bytes);
Result<void> send_shell_resize(SshManager& m, const std::string& tab_id, std::uint32_t cols,
                               std::uint32_t rows);
// The user closed the tab: its entry goes at once, the disconnect is handed over within the
// limit, and the outcome is not reported.
void close_tab(SshManager& m, const std::string& tab_id,
               std::optional<std::uint64_t> received_upto = {});

}  // namespace kd
