#include "session_store/password_change.hpp"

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

    auto carried = carry_forward_credentials(s.credential_map(), old_key, *new_key);
    if (!carried) return err(carried.error());
    auto token = encrypt(kVerificationMarker, *new_key);
    if (!token) return err(token.error().text());

    MasterFile next;
    next.salt = base64_encode(std::span<const std::uint8_t>(*salt));
    next.verification_token = std::move(*token);
    next.kdf_version = 2;
    next.hint = hint_arg ? normalize_hint(hint_arg) : checked->master.hint;

    StoreChange change;
    change.kind = ChangeKind::PasswordChange;
    change.credentials = std::move(*carried);
    change.master = std::move(next);
    if (auto r = s.commit(std::move(change)); !r) return r;
    // The credentials in memory are the re-keyed ones now: the key follows them.
    s.set_vault_key(*new_key);
    return {};
}

// The master file, the remembered key's marker and every stored credential go as one change:
// a reset cut short must not leave sessions naming passwords no new master password opens.
Result<void> force_reset(SessionStore& s) {
    StoreChange change;
    change.kind = ChangeKind::Reset;
    change.credentials.emplace();
    change.remove_master = true;
    change.remove_session_key = true;
    if (auto r = s.commit(std::move(change)); !r) return r;
    // Without "session.key" the entry is never read again; its removal may fail unsaid.
    keychain_clear_vault_key(*current_credential_store());
    s.clear_vault_key();
    reset_failed_attempts(s);
    return {};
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
                          if (!entry_exists(s.master_path())) return std::nullopt;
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
        StoreChange change;
        change.master = std::move(*master);
        return s.commit(std::move(change));
    });
}

}  // namespace kd
