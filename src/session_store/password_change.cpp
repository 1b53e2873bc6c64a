#include "session_store/password_change.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/base64.hpp"
#include "core/private_files.hpp"
#include "crypto/crypto.hpp"
#include "lib/app.hpp"
#include "session_store/keychain.hpp"
#include "session_store/session_store.hpp"
#include "session_store/sessions.hpp"

namespace kd {

namespace {

bool path_exists(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Replaces "credentials.json" and then "master.json". When the second replacement fails, the
// previous "credentials.json" is put back so that the pair on disk still opens with the old
// password and its stored passwords still decrypt.
Result<void> replace_vault_files(SessionStore& s, const std::string& credentials_text,
                                 const std::string& master_text) {
    std::optional<std::string> previous;
    if (path_exists(s.credentials_path)) {
        auto old = read_file_text(s.credentials_path);
        if (!old) return err(old.error());
        previous = std::move(*old);
    }
    if (auto r = s.write_store_file_atomic(s.credentials_path, credentials_text); !r) return r;
    if (auto r = s.write_store_file_atomic(s.master_path, master_text); !r) {
        if (previous) {
            (void)s.write_store_file_atomic(s.credentials_path, *previous);
        } else {
            std::error_code ec;
            std::filesystem::remove(s.credentials_path, ec);
        }
        return r;
    }
    return {};
}

Result<std::string> change_master_password_cmd(CommandContext& c) {
    SecretString old_password(c.args.text("oldPassword"));
    SecretString new_password(c.args.text("newPassword"));
    auto hint_arg = c.args.opt_text("hint");

    std::lock_guard lk(c.app.store->mu);
    auto& s = c.app.store->store;
    check_auto_lock(s);
    auto checked = check_master_password(s, old_password.view());
    if (!checked) return err(checked.error());
    if (!checked->check.matched) return err("Current password is incorrect.");
    // The old key is the one the check derived under the file's own scheme, so a legacy
    // vault is upgraded by the change too.
    const VaultKey& old_key = checked->check.key;

    auto salt = new_salt();
    if (!salt) return err(salt.error());
    auto new_key = derive_key_async(new_password.view(), *salt);
    if (!new_key) return err(new_key.error());

    auto carried = carry_forward_credentials(s.credential_map, old_key, *new_key);
    if (!carried) return err(carried.error());
    auto token = encrypt(kVerificationMarker, *new_key);
    if (!token) return err(token.error().text());

    MasterFile next;
    next.salt = base64_encode(std::span<const std::uint8_t>(*salt));
    next.verification_token = std::move(*token);
    next.kdf_version = 2;
    next.hint = hint_arg ? normalize_hint(hint_arg) : checked->master.hint;

    if (auto r = replace_vault_files(s, credentials_to_json_pretty(*carried), to_json_pretty(next)); !r)
        return err(r.error());

    s.credential_map = std::move(*carried);
    s.set_vault_key(*new_key);
    if (auto r = s.persist(); !r) return err(r.error());
    s.mark_activity();
    return json_null();
}

Result<std::string> force_reset_master_password_cmd(CommandContext& c) {
    std::lock_guard lk(c.app.store->mu);
    auto& s = c.app.store->store;
    if (path_exists(s.master_path)) {
        std::error_code ec;
        std::filesystem::remove(s.master_path, ec);
        if (ec) return err(os_error_text(ec.value()));
    }
    keychain_clear_vault_key(*current_credential_store());
    if (path_exists(s.session_key_path)) {
        std::error_code ec;
        std::filesystem::remove(s.session_key_path, ec);
    }
    s.credential_map.clear();
    s.clear_vault_key();
    reset_failed_attempts(s);
    if (auto r = s.persist(); !r) return err(r.error());
    return json_null();
}

Result<std::string> get_password_hint_cmd(CommandContext& c) {
    std::lock_guard lk(c.app.store->mu);
    auto& s = c.app.store->store;
    if (!path_exists(s.master_path)) return json_null();
    auto master = s.read_master_file();
    if (!master) return err(master.error());
    return master->hint ? json_text(*master->hint) : json_null();
}

Result<std::string> set_password_hint_cmd(CommandContext& c) {
    auto hint = c.args.opt_text("hint");
    std::lock_guard lk(c.app.store->mu);
    auto& s = c.app.store->store;
    check_auto_lock(s);
    if (!s.unlocked()) return err(std::string(kStoreLockedText));
    auto master = s.read_master_file();
    if (!master) return err(master.error());
    master->hint = normalize_hint(hint);
    if (auto r = s.write_store_file(s.master_path, to_json_pretty(*master)); !r) return err(r.error());
    s.mark_activity();
    return json_null();
}

const CommandDef kPasswordCommands[] = {
    {"change_master_password_cmd", &change_master_password_cmd},
    {"force_reset_master_password_cmd", &force_reset_master_password_cmd},
    {"get_password_hint_cmd", &get_password_hint_cmd},
    {"set_password_hint_cmd", &set_password_hint_cmd},
};

}  // namespace

std::span<const CommandDef> password_commands() { return kPasswordCommands; }

}  // namespace kd
