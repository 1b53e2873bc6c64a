#include "ssh/ssh_manager.hpp"

#include "core/base64.hpp"
#include "lib/app.hpp"
#include "session_store/session_store.hpp"
#include "sftp/sftp_manager.hpp"
#include "ssh/ssh_connect.hpp"

namespace kd {

bool CommandQueue::send(ShellCommand cmd) {
    std::function<void()> waker;
    {
        std::unique_lock lk(mu_);
        room_cv_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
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
    room_cv_.notify_one();
    return c;
}

void CommandQueue::close_receiver() {
    std::lock_guard lk(mu_);
    closed_ = true;
    items_.clear();
    room_cv_.notify_all();
}

void CommandQueue::set_waker(std::function<void()> waker) {
    std::lock_guard lk(mu_);
    waker_ = std::move(waker);
}

std::shared_ptr<SshClient> SshManager::get_connection_handle(const std::string& tab_id) {
    std::lock_guard lk(mu);
    auto it = connections.find(tab_id);
    return it == connections.end() ? nullptr : it->second.handle;
}

std::optional<std::pair<std::shared_ptr<SshClient>, Uuid>> SshManager::get_connection_with_attempt(
    const std::string& tab_id) {
    std::lock_guard lk(mu);
    auto it = connections.find(tab_id);
    if (it == connections.end()) return std::nullopt;
    return std::make_pair(it->second.handle, it->second.attempt_id);
}

std::optional<SshConnection> take_connection(SshManager& m, const std::string& tab_id) {
    auto it = m.connections.find(tab_id);
    if (it == m.connections.end()) return std::nullopt;
    SshConnection c = std::move(it->second);
    m.connections.erase(it);
    c.reader_task.abort();
    return c;
}

namespace {

std::shared_ptr<CommandQueue> command_queue_of(SshManager& m, const std::string& tab_id) {
    std::lock_guard lk(m.mu);
    auto it = m.connections.find(tab_id);
    return it == m.connections.end() ? nullptr : it->second.command_tx;
}

Result<std::string> connect_ssh_cmd(CommandContext& c) {
    auto session_id = c.args.text("sessionId");
    auto tab_id = c.args.text("tabId");
    auto override_text = c.args.opt_text("passwordOverride");
    auto cols = c.args.u32("cols");
    auto rows = c.args.u32("rows");
    std::optional<SecretString> password;
    if (override_text) password.emplace(std::move(*override_text));
    return open_ssh_session(c.app, session_id, tab_id, std::move(password), cols, rows);
}

Result<std::string> respond_host_key_cmd(CommandContext& c) {
    auto host = c.args.text("host");
    auto port = c.args.u16("port");
    auto accepted = c.args.boolean("accepted");
    // Optional: the key the user was shown, so one click never accepts another key.
    auto fingerprint = c.args.opt_text("fingerprint");
    c.app.host_keys->respond(host_id(host, port), accepted, fingerprint);
    return json_null();
}

Result<std::string> ssh_write_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto data = c.args.text("data");
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    auto bytes = base64_decode(data);
    if (!bytes) return err("Base64 decode: " + bytes.error());
    auto queue = command_queue_of(*c.app.ssh, tab_id);
    if (!queue) return err("No connection for tab " + tab_id);
    if (!queue->send(ShellCommand{ShellCommand::Kind::Data, std::move(*bytes), 0, 0})) {
        return err("Write channel closed: channel closed");
    }
    return json_null();
}

Result<std::string> ssh_resize_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto cols = c.args.u32("cols");
    auto rows = c.args.u32("rows");
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    auto queue = command_queue_of(*c.app.ssh, tab_id);
    if (!queue) return err("No connection for tab " + tab_id);
    if (!queue->send(ShellCommand{ShellCommand::Kind::Resize, {}, cols, rows})) {
        return err("Command channel closed: channel closed");
    }
    return json_null();
}

// Hands the disconnect to the connection within the limit; the outcome is not reported.
void disconnect_tab(SshClient& client, std::chrono::milliseconds limit) {
    auto deadline = SteadyClock::now() + limit;
    std::unique_lock lk(client.mu, std::defer_lock);
    if (!lk.try_lock_until(deadline)) return;
    client.reactor().call<bool>(
        [](SshReactor* r) {
            if (!r) return false;
            r->disconnect("user closed tab");
            return true;
        },
        deadline);
}

Result<std::string> disconnect_ssh_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    SshManager& mgr = *c.app.ssh;
    SftpManager& sftp = *c.app.sftp;
    std::optional<SshConnection> removed;
    std::chrono::milliseconds limit;
    {
        std::lock_guard lk(mgr.mu);
        {
            std::lock_guard slk(sftp.slots_mu);
            close_sftp_session(sftp.slots, tab_id);
        }
        removed = take_connection(mgr, tab_id);
        limit = mgr.limits.disconnect;
    }
    if (removed) disconnect_tab(*removed->handle, limit);
    return json_null();
}

const CommandDef kSshCommands[] = {
    {"connect_ssh", &connect_ssh_cmd},
    {"respond_host_key", &respond_host_key_cmd},
    {"ssh_write", &ssh_write_cmd, "tabId"},
    {"ssh_resize", &ssh_resize_cmd, "tabId"},
    {"disconnect_ssh", &disconnect_ssh_cmd},
};

}  // namespace

std::span<const CommandDef> ssh_commands() { return kSshCommands; }

}  // namespace kd
