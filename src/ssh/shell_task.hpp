#pragma once

#include <libssh/callbacks.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "ssh/output_sink.hpp"
#include "ssh/ssh_manager.hpp"
#include "ssh/ssh_reactor.hpp"

namespace kd {

// An interrupt key (Ctrl-C, Ctrl-\, Ctrl-Z) typed while output is held back drops that output
// and, until the shell goes quiet, all but the newest INTERRUPT_TAIL_BYTES of what follows, as a
// terminal flushes its output queue: the server's backlog then drains at network speed instead of
// the page's, and the shell's answer to the key comes at once. A program that ignores the key
// gets its output shown again after INTERRUPT_HOLD_LIMIT.
inline constexpr std::size_t INTERRUPT_TAIL_BYTES = 4 * 1024;
inline constexpr std::chrono::milliseconds INTERRUPT_QUIET{10};
inline constexpr std::chrono::milliseconds INTERRUPT_HOLD_LIMIT{500};

struct ShellTaskContext {
    OutputSink& output;
    std::string tab_id;
    std::shared_ptr<SshManager> ssh;
    Uuid attempt_id;
};

// The only reader and writer of a tab's shell channel. It forwards each data and extended
// data message (one stream, in arrival order) while the tab's registry entry belongs to its
// attempt, carries out the queued input and resizes, and at the end removes the entry (the
// registry tells the tab's other users) and reports the shell's end to the sink. A shell the
// server ends before anything was typed into it (an account without a shell) does not end the
// connection: the terminal says so, and the task stays until the connection ends, so Files
// goes on working. It runs on
// the connection's reactor; nothing is emitted before the reactor starts (the start signal). Output
// goes out only while the page's backlog of it is below the sink's output window; input and resizes
// never wait for it.
class ShellTask : public ReactorClient {
  public:
    // Installs the channel's callbacks at once: output that arrives before the start is held
    // and forwarded first, in order.
    ShellTask(ShellTaskContext ctx, SshChannelPtr channel, std::shared_ptr<CommandQueue> commands,
              std::shared_ptr<std::atomic<bool>> aborted);
    ~ShellTask() override;

    bool pump(SshReactor& reactor) override;
    void connection_lost(SshReactor& reactor) override;

  private:
    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                       void* self);
    static void on_eof(ssh_session, ssh_channel, void* self);
    static void on_close(ssh_session, ssh_channel, void* self);

    // The page's backlog of this tab's output has reached the sink's window.
    bool page_full() const;
    void forward(const char* data, std::size_t len);
    void take_interrupt(const std::string& typed);
    void end_interrupt_when_quiet(SshReactor& reactor);
    void flush_output();
    void reopen_window();
    void drive_commands(ssh_session session);
    void finish();
    void release_channel();
    void keep_connection(SshReactor& reactor);

    ShellTaskContext ctx_;
    SshChannelPtr channel_;
    std::shared_ptr<CommandQueue> commands_;
    std::shared_ptr<std::atomic<bool>> aborted_;
    ssh_channel_callbacks_struct callbacks_{};
    SshReactor* reactor_ = nullptr;

    bool started_ = false;
    // Output in arrival order not yet emitted: before the start, or while the page is behind.
    std::deque<std::string> output_;
    // Per stream (data, extended data): bytes already copied into `output_` but left in
    // libssh's channel buffer. libssh does not widen the channel window over buffered bytes,
    // so leaving them there is what makes the server stop; they are let go once `output_` is
    // empty.
    std::array<std::size_t, 2> unreleased_{0, 0};
    // After an interrupt: output is dropped but for this newest part until the shell is quiet.
    bool interrupted_ = false;
    std::string tail_;
    SteadyClock::time_point interrupted_at_{};
    SteadyClock::time_point last_arrival_{};
    bool channel_done_ = false;  // EOF, close or a lost connection
    bool connection_lost_ = false;
    bool typed_ = false;       // input went to the shell
    bool shell_gone_ = false;  // the server ended the shell; the connection stays
    bool files_said_ = false;  // the terminal said that Files works
    bool ended_ = false;
    bool silent_ = false;  // the tab belongs to another attempt: end without a word
    std::optional<std::string> end_error_;
    std::string pending_write_;
    std::size_t written_ = 0;
    bool writing_ = false;
};

}  // namespace kd
