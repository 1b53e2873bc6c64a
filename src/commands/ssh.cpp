// Terminal tabs over SSH.
#include <mutex>
#include <optional>

#include "commands/app.hpp"
#include "commands/tables.hpp"
#include "core/base64.hpp"
#include "session_store/session_store.hpp"
#include "ssh/host_key.hpp"
#include "ssh/ssh_connect.hpp"
#include "ssh/ssh_manager.hpp"

namespace kd {

namespace {

Result<std::string> connect_ssh_cmd(CommandContext& c) {
    ConnectRequest req;
    req.session_id = c.args.text("sessionId");
    req.tab_id = c.args.text("tabId");
    auto override_text = c.args.opt_text("passwordOverride");
    req.cols = c.args.u32("cols");
    req.rows = c.args.u32("rows");
    if (override_text) req.password_override.emplace(std::move(*override_text));
    req.cancel = std::static_pointer_cast<ConnectCancel>(std::move(c.receipt));
    ConnectContext ctx{c.app.events, c.app.output, *c.app.store, c.app.ssh, *c.app.host_keys};
    return null_or_error(open_ssh_session(ctx, std::move(req)));
}

// The connect is the tab's from its arrival: a close of the tab that arrives after it, while
// it still waits for its turn, cancels it.
std::shared_ptr<void> receive_connect(AppState& app, const std::optional<Json>& args) {
    if (!args || !args->is_object()) return nullptr;
    auto tab = args->find("tabId");
    if (tab == args->end() || !tab->is_string()) return nullptr;
    return app.ssh->receive_connect(tab->get<std::string>());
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
    return null_or_error(send_shell_input(*c.app.ssh, tab_id, std::move(*bytes)));
}

Result<std::string> ssh_resize_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto cols = c.args.u32("cols");
    auto rows = c.args.u32("rows");
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    return null_or_error(send_shell_resize(*c.app.ssh, tab_id, cols, rows));
}

// The close cancels the connects received before it as it arrives: they stop at once, and a
// connect received after it is not touched.
std::shared_ptr<void> receive_disconnect(AppState& app, const std::optional<Json>& args) {
    if (!args || !args->is_object()) return nullptr;
    auto tab = args->find("tabId");
    if (tab == args->end() || !tab->is_string()) return nullptr;
    return std::make_shared<std::uint64_t>(app.ssh->cancel_connects(tab->get<std::string>()));
}

Result<std::string> disconnect_ssh_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    std::optional<std::uint64_t> received_upto;
    if (c.receipt) received_upto = *std::static_pointer_cast<std::uint64_t>(c.receipt);
    close_tab(*c.app.ssh, tab_id, received_upto);
    return json_null();
}

// The session dialog's warning about a key file that a connect could not use; null when fine.
Result<std::string> check_key_file_cmd(CommandContext& c) {
    auto path = c.args.text("path");
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    auto problem = key_file_problem(path);
    return problem ? json_text(*problem) : json_null();
}

// Whether the vault is unlocked, found without waiting: nullopt while the store's lock is
// held elsewhere (an unlock's key derivation can hold it for a second).
std::optional<bool> vault_unlocked_now(StoreHandle& h) {
    std::unique_lock lk(h.mu, std::try_to_lock);
    if (!lk) return std::nullopt;
    check_auto_lock(h.store);
    return h.store.unlocked();
}

// Input for a tab that has no connection is answered where it arrives, with the answer its
// task would give in the same order of checks: each tab id has a runner of its own, so a flood
// of unknown ids would otherwise start a thread apiece.
std::optional<Result<std::string>> refuse_input_without_connection(CommandContext& c,
                                                                   bool with_data) {
    auto tab_id = c.args.text("tabId");
    std::optional<std::string> data;
    if (with_data) {
        data = c.args.text("data");
    } else {
        c.args.u32("cols");
        c.args.u32("rows");
    }
    if (c.app.ssh->command_queue(tab_id)) return std::nullopt;
    auto unlocked = vault_unlocked_now(*c.app.store);
    if (!unlocked) return std::nullopt;
    if (!*unlocked) return err(std::string("vault is locked"));
    if (data) {
        if (auto bytes = base64_decode(*data); !bytes)
            return err("Base64 decode: " + bytes.error());
    }
    return err("No connection for tab " + tab_id);
}

std::optional<Result<std::string>> admit_write(CommandContext& c) {
    return refuse_input_without_connection(c, true);
}

std::optional<Result<std::string>> admit_resize(CommandContext& c) {
    return refuse_input_without_connection(c, false);
}

// Keystrokes and resizes of one tab keep their order.
constexpr OrderKey kTerminalInput{"tabId", "input"};

const CommandDef kSshCommands[] = {
    {"connect_ssh", &connect_ssh_cmd, {}, Lane::Connect, &receive_connect},
    {"respond_host_key", &respond_host_key_cmd},
    {"ssh_write", &ssh_write_cmd, kTerminalInput, Lane::Short, nullptr, &admit_write},
    {"ssh_resize", &ssh_resize_cmd, kTerminalInput, Lane::Short, nullptr, &admit_resize},
    {"disconnect_ssh", &disconnect_ssh_cmd, {}, Lane::Short, &receive_disconnect},
    {"check_key_file", &check_key_file_cmd},
};

}  // namespace

std::span<const CommandDef> ssh_commands() { return kSshCommands; }

}  // namespace kd
