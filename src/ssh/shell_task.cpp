#include "ssh/shell_task.hpp"

#include <algorithm>
#include <utility>

namespace kd {

namespace {

// Said in the terminal of a tab whose shell the server ended while the connection stays; that
// Files works is said only once SFTP has opened on it (an account whose shell prints, or that
// has none, may have no working SFTP either).
constexpr std::string_view kShellEnded =
    "\r\n\x1b[33m--- The server ended the shell ---\x1b[0m\r\n";
constexpr std::string_view kShellEndedFilesWorks =
    "\r\n\x1b[33m--- The server ended the shell; Files still works on this connection "
    "---\x1b[0m\r\n";
constexpr std::string_view kFilesWorks =
    "\x1b[33m--- Files still works on this connection ---\x1b[0m\r\n";

}  // namespace

ShellTask::ShellTask(ShellTaskContext ctx, SshChannelPtr channel,
                     std::shared_ptr<CommandQueue> commands,
                     std::shared_ptr<std::atomic<bool>> aborted)
    : ctx_(std::move(ctx)),
      channel_(std::move(channel)),
      commands_(std::move(commands)),
      aborted_(std::move(aborted)) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = &ShellTask::on_data;
    callbacks_.channel_eof_function = &ShellTask::on_eof;
    callbacks_.channel_close_function = &ShellTask::on_close;
    ssh_set_channel_callbacks(channel_.get(), &callbacks_);
}

ShellTask::~ShellTask() { release_channel(); }

void ShellTask::release_channel() {
    if (commands_) commands_->close_receiver();
    if (channel_) {
        ssh_remove_channel_callbacks(channel_.get(), &callbacks_);
        channel_.reset();
    }
}

int ShellTask::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                       void* self) {
    auto* t = static_cast<ShellTask*>(self);
    std::size_t& kept = t->unreleased_[is_stderr ? 1 : 0];
    if (t->ended_ || t->aborted_->load()) {
        kept = 0;
        return static_cast<int>(len);
    }
    // libssh hands over its whole buffer of the stream each time: what was kept comes first.
    std::size_t seen = std::min<std::size_t>(kept, len);
    if (len > seen) {
        if (t->reactor_) t->reactor_->note_activity();
        const char* fresh = static_cast<const char*>(data) + seen;
        if (t->interrupted_) {
            t->last_arrival_ = SteadyClock::now();
            t->tail_.append(fresh, len - seen);
            if (t->tail_.size() > INTERRUPT_TAIL_BYTES) {
                t->tail_.erase(0, t->tail_.size() - INTERRUPT_TAIL_BYTES);
            }
        } else if (t->started_ && t->output_.empty() && !t->page_full()) {
            t->forward(fresh, len - seen);
        } else {
            t->output_.emplace_back(fresh, len - seen);
        }
    }
    t->flush_output();
    if (t->output_.empty() || t->ended_) {
        kept = 0;
        return static_cast<int>(len);
    }
    kept = len;
    return 0;
}

void ShellTask::on_eof(ssh_session, ssh_channel, void* self) {
    static_cast<ShellTask*>(self)->channel_done_ = true;
}
void ShellTask::on_close(ssh_session, ssh_channel, void* self) {
    static_cast<ShellTask*>(self)->channel_done_ = true;
}

bool ShellTask::page_full() const {
    return ctx_.output.pending_bytes(ctx_.tab_id) >= ctx_.output.output_window(ctx_.tab_id);
}

void ShellTask::forward(const char* data, std::size_t len) {
    bool current = ctx_.ssh->while_current(ctx_.tab_id, ctx_.attempt_id, [&] {
        if (!ctx_.output.emit_output(ctx_.tab_id, std::string_view(data, len))) ended_ = true;
    });
    if (!current) {
        silent_ = true;
        ended_ = true;
    }
}

void ShellTask::take_interrupt(const std::string& typed) {
    if (typed.find_first_of("\x03\x1c\x1a") == std::string::npos) return;
    ctx_.output.mark_interrupt(ctx_.tab_id);
    // At rest the answer to the key must not wait for the quiet.
    bool behind =
        !output_.empty() || ctx_.output.pending_bytes(ctx_.tab_id) >= INTERRUPT_TAIL_BYTES;
    if (!behind && !interrupted_) return;
    output_.clear();
    interrupted_ = true;
    interrupted_at_ = last_arrival_ = SteadyClock::now();
}

void ShellTask::end_interrupt_when_quiet(SshReactor& reactor) {
    if (!interrupted_) return;
    auto now = SteadyClock::now();
    // The end of the channel ends the wait: the tail is the last of the shell's output.
    if (!channel_done_ && now - last_arrival_ < INTERRUPT_QUIET &&
        now - interrupted_at_ < INTERRUPT_HOLD_LIMIT) {
        reactor.recheck_soon();
        return;
    }
    interrupted_ = false;
    if (!tail_.empty()) output_.push_back(std::exchange(tail_, {}));
}

void ShellTask::flush_output() {
    // Chunks waiting together go out as one event: fewer, larger scripts for the page.
    constexpr std::size_t kEventBytes = 128 * 1024;
    if (!started_) return;
    while (!output_.empty() && !ended_) {
        if (page_full()) return;
        std::string chunk = std::move(output_.front());
        output_.pop_front();
        while (!output_.empty() && chunk.size() + output_.front().size() <= kEventBytes) {
            chunk += output_.front();
            output_.pop_front();
        }
        forward(chunk.data(), chunk.size());
    }
    if (ended_) output_.clear();
}

void ShellTask::reopen_window() {
    // Reading the kept bytes out of libssh (they are in `output_` already) lets it widen the
    // window again. All of them at once: a partial read widens the window while bytes are
    // still buffered, and the buffer would grow without bound.
    char scratch[16 * 1024];
    for (int stream = 0; stream < 2; ++stream) {
        std::size_t& kept = unreleased_[static_cast<std::size_t>(stream)];
        while (kept > 0) {
            auto want = static_cast<uint32_t>(std::min(kept, sizeof scratch));
            int n = ssh_channel_read_nonblocking(channel_.get(), scratch, want, stream);
            if (n <= 0) {
                kept = 0;
                break;
            }
            kept -= std::min(kept, static_cast<std::size_t>(n));
        }
    }
}

void ShellTask::drive_commands(ssh_session session) {
    for (;;) {
        if (writing_) {
            std::size_t left = pending_write_.size() - written_;
            auto chunk = static_cast<uint32_t>(std::min<std::size_t>(left, 1u << 20));
            int n = ssh_channel_write(channel_.get(), pending_write_.data() + written_, chunk);
            if (n < 0) {
                end_error_ = ssh_get_error(session);
                ended_ = true;
                return;
            }
            if (n > 0 && reactor_) {
                reactor_->note_activity();
                reactor_->note_typing();
            }
            written_ += static_cast<std::size_t>(n);
            // A full window: the rest goes once the server opens it again.
            if (written_ < pending_write_.size()) return;
            writing_ = false;
            pending_write_.clear();
        }
        auto cmd = commands_->try_recv();
        if (!cmd) return;
        if (cmd->kind == ShellCommand::Kind::Data) {
            if (cmd->data.empty()) continue;
            typed_ = true;
            take_interrupt(cmd->data);
            pending_write_ = std::move(cmd->data);
            written_ = 0;
            writing_ = true;
            continue;
        }
        if (ssh_channel_change_pty_size(channel_.get(), pty_cols(cmd->cols), pty_rows(cmd->rows)) ==
            SSH_ERROR) {
            end_error_ = ssh_get_error(session);
            ended_ = true;
            return;
        }
        if (reactor_) reactor_->note_activity();
    }
}

bool ShellTask::pump(SshReactor& reactor) {
    reactor_ = &reactor;
    if (aborted_->load()) {
        release_channel();
        return false;
    }
    if (shell_gone_) {
        if (!files_said_ && reactor.sftp_opened()) {
            files_said_ = true;
            forward(kFilesWorks.data(), kFilesWorks.size());
        }
        if (!connection_lost_) return true;
        finish();
        return false;
    }
    started_ = true;
    end_interrupt_when_quiet(reactor);
    flush_output();
    // Input and resizes go out at once, whatever output is waiting.
    if (!ended_ && !channel_done_) drive_commands(reactor.session());
    if (!ended_ && output_.empty() && !channel_done_) reopen_window();
    // The end of the channel counts only after what came before it has gone out: a shell that
    // is done before the start, or while the page is behind, must still deliver its output.
    if (channel_done_ && output_.empty() && !ended_) {
        // Nobody typed the shell away: the server ended it, and the connection is still of use.
        if (!typed_ && !connection_lost_ && reactor.connected() &&
            ssh_is_connected(reactor.session())) {
            keep_connection(reactor);
            if (!ended_) return true;
        }
        ended_ = true;
    }
    if (!ended_) {
        if (!output_.empty()) reactor.recheck_soon();
        return true;
    }
    if (!silent_ && !aborted_->load()) finish();
    release_channel();
    return false;
}

void ShellTask::connection_lost(SshReactor&) {
    channel_done_ = true;
    connection_lost_ = true;
}

void ShellTask::keep_connection(SshReactor& reactor) {
    files_said_ = reactor.sftp_opened();
    const std::string_view said = files_said_ ? kShellEndedFilesWorks : kShellEnded;
    // Input is refused before the page is told: a key typed on reading the line must not be
    // taken and lost.
    release_channel();
    shell_gone_ = true;
    forward(said.data(), said.size());
}

void ShellTask::finish() {
    // The entry is let go here, outside the lock; if it held the last reference to the
    // connection handle, that only asks this reactor to stop.
    auto removed = ctx_.ssh->end_attempt(ctx_.tab_id, ctx_.attempt_id,
                                         [&] { ctx_.output.emit_end(ctx_.tab_id, end_error_); });
}

}  // namespace kd
