#include "ssh/shell_task.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "lib/dispatch.hpp"
#include "sftp/sftp_manager.hpp"

namespace kd {

ShellTask::ShellTask(ShellTaskContext ctx, SshChannelPtr channel, std::shared_ptr<CommandQueue> commands,
                     std::shared_ptr<std::atomic<bool>> aborted)
    : ctx_(std::move(ctx)), channel_(std::move(channel)), commands_(std::move(commands)), aborted_(std::move(aborted)) {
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

int ShellTask::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* self) {
    auto* t = static_cast<ShellTask*>(self);
    if (t->ended_ || t->aborted_->load()) return static_cast<int>(len);
    if (!t->started_) {
        t->held_.emplace_back(static_cast<const char*>(data), len);
    } else {
        t->forward(static_cast<const char*>(data), len);
    }
    return static_cast<int>(len);
}

void ShellTask::on_eof(ssh_session, ssh_channel, void* self) { static_cast<ShellTask*>(self)->channel_done_ = true; }
void ShellTask::on_close(ssh_session, ssh_channel, void* self) { static_cast<ShellTask*>(self)->channel_done_ = true; }

void ShellTask::forward(const char* data, std::size_t len) {
    if (reactor_) reactor_->note_activity();
    // Encoded before the registry lock, which every tab shares, is taken.
    std::string payload = "\"" + base64_encode(std::string_view(data, len)) + "\"";
    std::lock_guard lk(ctx_.ssh->mu);
    auto it = ctx_.ssh->connections.find(ctx_.tab_id);
    if (it == ctx_.ssh->connections.end() || it->second.attempt_id != ctx_.attempt_id) {
        silent_ = true;
        ended_ = true;
        return;
    }
    if (!ctx_.events.emit(ctx_.data_event, payload)) ended_ = true;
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
            if (n > 0 && reactor_) reactor_->note_activity();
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
            pending_write_ = std::move(cmd->data);
            written_ = 0;
            writing_ = true;
            continue;
        }
        int cols = static_cast<int>(std::max<std::uint32_t>(cmd->cols, 2));
        int rows = static_cast<int>(std::max<std::uint32_t>(cmd->rows, 1));
        if (ssh_channel_change_pty_size(channel_.get(), cols, rows) == SSH_ERROR) {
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
    if (!started_) {
        started_ = true;
        auto held = std::move(held_);
        held_.clear();
        for (const auto& chunk : held) {
            if (ended_) break;
            forward(chunk.data(), chunk.size());
        }
    }
    // The end of the channel counts only after what came before it has gone out: a shell that
    // is done before the start must still deliver its output.
    if (channel_done_) ended_ = true;
    if (!ended_) drive_commands(reactor.session());
    if (!ended_) return true;
    if (!silent_ && !aborted_->load()) finish();
    release_channel();
    return false;
}

void ShellTask::connection_lost(SshReactor&) { channel_done_ = true; }

void ShellTask::finish() {
    std::optional<SshConnection> removed;
    {
        std::lock_guard lk(ctx_.ssh->mu);
        auto it = ctx_.ssh->connections.find(ctx_.tab_id);
        if (it == ctx_.ssh->connections.end() || it->second.attempt_id != ctx_.attempt_id) return;
        removed = std::move(it->second);
        ctx_.ssh->connections.erase(it);
        {
            std::lock_guard slk(ctx_.sftp->slots_mu);
            close_sftp_session(ctx_.sftp->slots, ctx_.tab_id, ctx_.attempt_id);
        }
        if (end_error_) {
            ctx_.events.emit("ssh-error-" + ctx_.tab_id, json_text(*end_error_));
        } else {
            ctx_.events.emit("ssh-close-" + ctx_.tab_id, json_null());
        }
    }
    // The entry goes here, outside the lock; if it held the last reference to the connection
    // handle, that only asks this reactor to stop.
}

}  // namespace kd
