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
#include "session_store/keychain.hpp"
#include "session_store/session_store.hpp"
#include "session_store/sessions.hpp"

namespace kd {

namespace {

bool path_exists(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

Result<void> change_master_password(SessionStore& s, std::string_view old_password,
                                    std::string_view new_password,
                                    const std::optional<std::string>& hint_arg) {
    auto checked = check_master_password(s, old_password);
    if (!checked) return err(checked.error());
    if (!checked->check.matched) return err("Current password is incorrect.");
    if (hint_reveals_password(hint_arg ? normalize_hint(hint_arg) : checked->master.hint,
                              new_password))
        return err(std::string(kHintHoldsPasswordText));
    // The old key is the one the check derived under the file's own scheme, so a legacy
    // vault is upgraded by the change too.
    const VaultKey& old_key = checked->check.key;

    auto salt = new_salt();
    if (!salt) return err(salt.error());
    auto new_key = derive_key_async(new_password, *salt);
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

    bool committed = false;
    auto replaced = replace_vault_files(s, credentials_to_json_pretty(*carried),
                                        to_json_pretty(next), committed);
    if (!replaced && !committed) return err(replaced.error());

    // Once committed, memory follows the files, or a later save would write credentials under
    // the old key beside the new master file.
    s.credential_map = std::move(*carried);
    s.set_vault_key(*new_key);
    if (!replaced) return err(replaced.error());
    return s.persist();
}

Result<void> force_reset(SessionStore& s) {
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
    return s.persist();
}

}  // namespace

Result<void> change_master_password(StoreHandle& h, std::string_view old_password,
                                    std::string_view new_password,
                                    const std::optional<std::string>& hint) {
    return with_store(h, StoreUse::Active, [&](SessionStore& s) {
        return change_master_password(s, old_password, new_password, hint);
    });
}

Result<void> force_reset_master_password(StoreHandle& h) {
    return with_store(h, StoreUse::Plain, force_reset);
}

Result<std::optional<std::string>> get_password_hint(StoreHandle& h) {
    return with_store(h, StoreUse::Plain,
                      [](SessionStore& s) -> Result<std::optional<std::string>> {
                          if (!path_exists(s.master_path)) return std::nullopt;
                          auto master = s.read_master_file();
                          if (!master) return err(master.error());
                          return master->hint;
                      });
}

Result<void> set_password_hint(StoreHandle& h, const std::optional<std::string>& hint) {
    return with_store(h, StoreUse::Active, [&](SessionStore& s) -> Result<void> {
        if (!s.unlocked()) return err(std::string(kStoreLockedText));
        auto master = s.read_master_file();
        if (!master) return err(master.error());
        master->hint = normalize_hint(hint);
        // Only the key is at hand, not the password: refuse a hint that unlocks the vault.
        if (master->hint) {
            auto check = verify_password(*master->hint, *master);
            if (!check) return err(check.error());
            if (check->matched) return err(std::string(kHintHoldsPasswordText));
        }
        return s.write_store_file(s.master_path, to_json_pretty(*master));
    });
}

}  // namespace kd
