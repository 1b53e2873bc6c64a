#include "commands/app.hpp"
#include "commands/tables.hpp"
#include "session_store/session_store.hpp"
#include "sftp/remote_tree.hpp"
#include "sftp/sftp_open.hpp"
#include "sftp/sftp_ops.hpp"

namespace kd {

namespace {

// Keys in the order the front end's type lists them.
std::string entry_json(const SftpEntry& e) {
    std::string j = "{\"name\":" + json_text(e.name) + ",\"path\":" + json_text(e.path) +
                    ",\"is_dir\":" + json_bool(e.is_dir) + ",\"size\":" + std::to_string(e.size) +
                    ",\"modified\":";
    j += e.modified ? "\"" + std::to_string(*e.modified) + "\"" : json_null();
    j += ",\"permissions\":";
    j += e.permissions ? json_text(*e.permissions) : json_null();
    return j + "}";
}

// The vault check, then the tab's session.
Result<std::shared_ptr<SftpClient>> session_for(CommandContext& c, const std::string& tab_id) {
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    return get_sftp_client(*c.app.sftp, tab_id);
}

Result<std::string> null_or_error(const Result<void>& r) {
    if (!r) return err(r.error());
    return json_null();
}

Result<std::string> sftp_open_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto deadline = SftpClock::now() + SFTP_OPEN_TIMEOUT;
    if (auto u = require_unlocked(*c.app.store); !u) return err(u.error());
    auto id = open_sftp_session(*c.app.ssh, *c.app.sftp, tab_id, deadline);
    if (!id) return err(id.error());
    return json_text(*id);
}

Result<std::string> sftp_list_dir_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto path = c.args.text("path");
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    auto entries = list_remote_dir(**client, path);
    if (!entries) return err(entries.error());
    std::string out = "[";
    for (const auto& e : *entries) {
        if (out.size() > 1) out += ',';
        out += entry_json(e);
    }
    return out + "]";
}

Result<std::string> sftp_read_file_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto path = c.args.text("path");
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    auto text = read_remote_text(**client, path, MAX_READ_FILE_BYTES);
    if (!text) return err(text.error());
    return json_text(*text);
}

Result<std::string> sftp_write_file_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto path = c.args.text("path");
    auto content = c.args.text("content");
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    return null_or_error(write_remote_text(**client, path, content));
}

Result<std::string> sftp_mkdir_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto path = c.args.text("path");
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    return null_or_error(make_remote_dir(**client, path));
}

Result<std::string> sftp_rename_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto old_path = c.args.text("oldPath");
    auto new_path = c.args.text("newPath");
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    return null_or_error(rename_remote(**client, old_path, new_path));
}

Result<std::string> sftp_delete_cmd(CommandContext& c) {
    auto tab_id = c.args.text("tabId");
    auto path = c.args.text("path");
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    return null_or_error(delete_remote(**client, path));
}

// Copy and move take the same arguments and differ only in the operation.
Result<std::string> copy_or_move(CommandContext& c,
                                 Result<void> (*op)(SftpClient&, const std::string&,
                                                    const std::string&)) {
    auto tab_id = c.args.text("tabId");
    auto source = c.args.text("sourcePath");
    auto dest_dir = c.args.text("destDir");
    auto client = session_for(c, tab_id);
    if (!client) return err(client.error());
    return null_or_error(op(**client, source, dest_dir));
}

Result<std::string> sftp_copy_cmd(CommandContext& c) { return copy_or_move(c, &copy_remote); }
Result<std::string> sftp_move_cmd(CommandContext& c) { return copy_or_move(c, &move_remote); }

const CommandDef kSftpCommands[] = {
    {"sftp_open", &sftp_open_cmd},           {"sftp_list_dir", &sftp_list_dir_cmd},
    {"sftp_read_file", &sftp_read_file_cmd}, {"sftp_write_file", &sftp_write_file_cmd},
    {"sftp_mkdir", &sftp_mkdir_cmd},         {"sftp_rename", &sftp_rename_cmd},
    {"sftp_delete", &sftp_delete_cmd},       {"sftp_copy", &sftp_copy_cmd},
    {"sftp_move", &sftp_move_cmd},
};

}  // namespace

std::span<const CommandDef> sftp_commands() { return kSftpCommands; }

}  // namespace kd
