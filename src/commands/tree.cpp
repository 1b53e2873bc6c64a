// Folders, saved commands and their categories.
#include "session_store/tree.hpp"

#include "commands/app.hpp"
#include "commands/tables.hpp"
#include "session_store/session_store.hpp"

namespace kd {

namespace {

// Tree edits work the same locked or unlocked: they touch no credential.
template <class F>
Result<std::string> edit_tree(CommandContext& c, F&& edit) {
    // Every tree command ends here. The edit runs inside with_store under StoreUse::Plain, and its
    // Result<void> becomes null or the error.
    return null_or_error(with_store(*c.app.store, StoreUse::Plain, std::forward<F>(edit)));
}

Result<std::string> save_folder_cmd(CommandContext& c) {
    // The record is parsed from the argument before the store is entered, then moved into
    // save_folder inside the callback.
    auto folder = c.args.record("folder", folder_from_value);
    return edit_tree(c, [&](SessionStore& s) { return save_folder(s, std::move(folder)); });
}

Result<std::string> delete_folder_cmd(CommandContext& c) {
    auto id = c.args.text("id");
    // deleteSessions is read with boolean(), not opt_boolean(), and passed unchanged to
    // delete_folder along with the id.
    auto delete_sessions = c.args.boolean("deleteSessions");
    return edit_tree(c, [&](SessionStore& s) { return delete_folder(s, id, delete_sessions); });
}

Result<std::string> save_command_cmd(CommandContext& c) {
    // Commands and categories follow the folder pattern: parse the record, then move it into the
    // module's save.
    auto command = c.args.record("command", saved_command_from_value);
    return edit_tree(c, [&](SessionStore& s) { return save_command(s, std::move(command)); });
}

Result<std::string> delete_command_cmd(CommandContext& c) {
    auto id = c.args.text("id");
    return edit_tree(c, [&](SessionStore& s) { return delete_command(s, id); });
}

Result<std::string> save_category_cmd(CommandContext& c) {
    auto category = c.args.record("category", category_from_value);
    return edit_tree(c, [&](SessionStore& s) { return save_category(s, std::move(category)); });
}

Result<std::string> delete_category_cmd(CommandContext& c) {
    auto id = c.args.text("id");
    return edit_tree(c, [&](SessionStore& s) { return delete_category(s, id); });
}

// All six carry kStoreWrites, the same key as the session writes and import_execute, so these
// edits reach the store one at a time in call order.
const CommandDef kTreeCommands[] = {
    {"save_folder_cmd", &save_folder_cmd, kStoreWrites},
    {"delete_folder_cmd", &delete_folder_cmd, kStoreWrites},
    {"save_command_cmd", &save_command_cmd, kStoreWrites},
    {"delete_command_cmd", &delete_command_cmd, kStoreWrites},
    {"save_category_cmd", &save_category_cmd, kStoreWrites},
    {"delete_category_cmd", &delete_category_cmd, kStoreWrites},
};

}  // namespace

std::span<const CommandDef> tree_commands() { return kTreeCommands; }

}  // namespace kd
