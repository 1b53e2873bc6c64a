#pragma once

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

#include "core/ticket_lock.hpp"
#include "lib/dispatch.hpp"
#include "ssh/host_key.hpp"
#include "ssh/ssh_reactor.hpp"
#include "ssh/uuid.hpp"

namespace kd {

inline constexpr std::size_t COMMAND_QUEUE_CAPACITY = 256;
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{90};
inline constexpr std::chrono::seconds DISCONNECT_TIMEOUT{5};

// Input and resize requests for a tab's shell, carried out in queue order by its session task.
struct ShellCommand {
    enum class Kind { Data, Resize };
    Kind kind = Kind::Data;
    std::string data;  // Data: the bytes to send
    std::uint32_t cols = 0, rows = 0;  // Resize: as received; the task applies the minimums
};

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
    explicit SshClient(std::shared_ptr<SshReactor> reactor) : reactor_(std::move(reactor)) {}
    ~SshClient() { reactor_->stop(); }
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    // The handle lock: a remote tool holds it for its whole command, the SFTP open while it
    // opens its channel, disconnect while it hands over the disconnect. It guards no libssh
    // I/O (the reactor does), so holding it never stalls the terminal. First come, first
    // served, so the tools of a tab run in the order they were asked for.
    TicketLock mu;

    SshReactor& reactor() { return *reactor_; }

private:
    std::shared_ptr<SshReactor> reactor_;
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
    LivenessSettings liveness;
};

// The registry of tab connections, at most one per tab id (compared byte for byte).
class SshManager {
public:
    // Lock order: this before SftpManager::slots_mu. Never wait for the network or for a
    // handle's lock while holding it.
    std::mutex mu;
    std::unordered_map<std::string, SshConnection> connections;

    SshLimits limits;

    std::shared_ptr<SshClient> get_connection_handle(const std::string& tab_id);
    std::optional<std::pair<std::shared_ptr<SshClient>, Uuid>> get_connection_with_attempt(const std::string& tab_id);
};

// Removes the tab's entry (caller holds `mu`) and aborts its session task. The entry is
// returned so the caller lets go of it after unlocking.
std::optional<SshConnection> take_connection(SshManager& m, const std::string& tab_id);

// connect_ssh, respond_host_key, ssh_write, ssh_resize, disconnect_ssh.
std::span<const CommandDef> ssh_commands();

}  // namespace kd
