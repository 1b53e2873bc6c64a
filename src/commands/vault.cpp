// The master password, the lock state and the remembered key.
#include "commands/app.hpp"
#include "commands/tables.hpp"
#include "crypto/crypto.hpp"
#include "session_store/password_change.hpp"
#include "session_store/remembered_key.hpp"
#include "session_store/session_store.hpp"

namespace kd {

namespace {

Result<std::string> check_master_password_exists(CommandContext& c) {
    // This answers a bare JSON boolean and, unlike most commands, needs no vault check first.
    return json_bool(vault_exists(*c.app.store));
}

Result<std::string> setup_master_password(CommandContext& c) {
    // The password goes straight into a SecretString, and only its view reaches setup_vault; the
    // hint may be absent.
    SecretString password(c.args.text("password"));
    auto hint = c.args.opt_text("hint");
    return null_or_error(setup_vault(*c.app.store, password.view(), hint));
}

Result<std::string> unlock_store(CommandContext& c) {
    SecretString password(c.args.text("password"));
    // This answers true or false from unlock_vault, or unlock_vault's error.
    return bool_or_error(unlock_vault(*c.app.store, password.view()));
}

Result<std::string> is_store_unlocked(CommandContext& c) {
    return json_bool(vault_unlocked(*c.app.store));
}

Result<std::string> change_master_password_cmd(CommandContext& c) {
    // Both passwords are held as SecretStrings and passed only as views; the optional hint goes
    // along with them.
    SecretString old_password(c.args.text("oldPassword"));
    SecretString new_password(c.args.text("newPassword"));
    auto hint = c.args.opt_text("hint");
    return null_or_error(
        change_master_password(*c.app.store, old_password.view(), new_password.view(), hint));
}

Result<std::string> force_reset_master_password_cmd(CommandContext& c) {
    // This takes no arguments at all, not even the old password.
    return null_or_error(force_reset_master_password(*c.app.store));
}

Result<std::string> get_password_hint_cmd(CommandContext& c) {
    auto hint = get_password_hint(*c.app.store);
    if (!hint) return err(hint.error());
    // The outer Result carries errors; the inner optional gives null when no hint is stored,
    // otherwise the hint as a JSON string.
    return *hint ? json_text(**hint) : json_null();
}

Result<std::string> set_password_hint_cmd(CommandContext& c) {
    auto hint = c.args.opt_text("hint");
    return null_or_error(set_password_hint(*c.app.store, hint));
}

Result<std::string> remember_password_cmd(CommandContext& c) {
    // The key is remembered, never the password the page still sends.
    if (auto unused = c.args.opt_text("password")) wipe_string(*unused);
    // remember_vault_key takes only the store, so whatever is remembered comes from the store's
    // own state, not from the wiped argument.
    return null_or_error(remember_vault_key(*c.app.store));
}

Result<std::string> try_auto_unlock_cmd(CommandContext& c) {
    return bool_or_error(try_auto_unlock(*c.app.store));
}

Result<std::string> take_store_notices(CommandContext& c) {
    // The store's set-aside notices are wrapped in a Json and answered compactly.
    return to_compact(Json(take_set_aside_notices(*c.app.store)));
}

// No vault command names an order key or lane, so unlock, setup and password changes do not queue
// behind kStoreWrites.
const CommandDef kVaultCommands[] = {
    {"check_master_password_exists", &check_master_password_exists},
    {"setup_master_password", &setup_master_password},
    {"unlock_store", &unlock_store},
    {"is_store_unlocked", &is_store_unlocked},
    {"change_master_password_cmd", &change_master_password_cmd},
    {"force_reset_master_password_cmd", &force_reset_master_password_cmd},
    {"get_password_hint_cmd", &get_password_hint_cmd},
    {"set_password_hint_cmd", &set_password_hint_cmd},
    {"remember_password_cmd", &remember_password_cmd},
    {"try_auto_unlock", &try_auto_unlock_cmd},
    {"take_store_notices", &take_store_notices},
};

}  // namespace

std::span<const CommandDef> vault_commands() { return kVaultCommands; }

}  // namespace kd
