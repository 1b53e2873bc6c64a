// Set-up, unlock and the lock state of the vault.
#include <cstdio>
#include <system_error>

#include "core/base64.hpp"
#include "core/private_files.hpp"
#include "session_store/session_store.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

// Any entry counts, a dangling link included: offering set-up over it would leave
// credentials that no password decrypts.
bool master_exists(const SessionStore& s) { return entry_exists(s.master_path()); }

// Replaces a legacy vault (SHA-256 key) by an Argon2id one under the same password: new
// salt, every credential re-keyed, both files replaced as one change. Where that cannot be
// saved (a full disk) the vault opens under its old key and the upgrade rides along with the
// next save. Runs under the store lock.
Result<void> upgrade_legacy_vault(SessionStore& s, std::string_view password, const MasterFile& old,
                                  const VaultKey& old_key) {
    auto salt = new_salt();
    if (!salt) return err(salt.error());
    auto new_key = derive_key_async(password, *salt);
    if (!new_key) return err(new_key.error());
    auto rekeyed = carry_forward_credentials(s.credential_map(), old_key, *new_key);
    if (!rekeyed) return err(rekeyed.error());
    auto token = encrypt(kVerificationMarker, *new_key);
    if (!token) return err("Failed to create verification token: " + token.error().text());
    MasterFile upgraded{base64_encode(std::span<const std::uint8_t>(*salt)), std::move(*token), 2,
                        old.hint};

    StoreChange change;
    change.kind = ChangeKind::VaultUpgrade;
    change.credentials = std::move(*rekeyed);
    change.master = upgraded;
    if (auto r = s.commit(std::move(change)); r) {
        s.set_vault_key(*new_key);
    } else {
        // A folder another process holds has nothing of ours to unlock; a read-only one opens
        // under the old key, its upgrade waiting as where a save fails.
        if (s.writes_refused() && !s.folder_read_only()) return r;
        std::fprintf(stderr, "The vault is upgraded with the next save: %s\n", r.error().c_str());
        s.set_vault_key(old_key);
        s.set_pending_upgrade(
            SessionStore::PendingUpgrade{*new_key, upgraded.salt, upgraded.verification_token});
    }
    s.mark_activity();
    return {};
}

}  // namespace

bool vault_exists(StoreHandle& h) {
    return with_store(h, StoreUse::Plain, [](SessionStore& s) { return master_exists(s); });
}

Result<void> setup_vault(StoreHandle& h, std::string_view password,
                         const std::optional<std::string>& hint) {
    return with_store(h, StoreUse::Plain, [&](SessionStore& s) -> Result<void> {
        // A new salt would orphan every credential stored under the existing master password.
        if (master_exists(s))
            return err(std::string(
                "A master password is already set up. Reset it before setting up a new one."));

        if (hint_reveals_password(normalize_hint(hint), password))
            return err(std::string(kHintHoldsPasswordText));
        auto salt = new_salt();
        if (!salt) return err(salt.error());
        auto key = derive_key_async(password, *salt);
        if (!key) return err(key.error());
        auto token = encrypt(kVerificationMarker, *key);
        if (!token) return err(token.error().text());
        MasterFile m{base64_encode(std::span<const std::uint8_t>(*salt)), std::move(*token), 2,
                     normalize_hint(hint)};
        StoreChange change;
        change.master = std::move(m);
        if (auto r = s.commit(std::move(change)); !r) return r;
        s.set_vault_key(*key);
        s.mark_activity();
        return {};
    });
}

Result<bool> unlock_vault(StoreHandle& h, std::string_view password) {
    return with_store(h, StoreUse::Plain, [&](SessionStore& s) -> Result<bool> {
        auto checked = check_master_password(s, password);
        if (!checked) return err(checked.error());
        if (!checked->check.matched) return false;
        if (checked->master.kdf_version >= 2) {
            s.set_vault_key(checked->check.key);
            s.mark_activity();
            return true;
        }
        if (auto r = upgrade_legacy_vault(s, password, checked->master, checked->check.key); !r)
            return err(r.error());
        return true;
    });
}

bool vault_unlocked(StoreHandle& h) {
    return with_store(h, StoreUse::Check, [](SessionStore& s) { return s.unlocked(); });
}

std::vector<std::string> take_set_aside_notices(StoreHandle& h) {
    return with_store(h, StoreUse::Plain, [](SessionStore& s) { return s.take_notices(); });
}

}  // namespace kd
