/*
 * Checks the master password and throttles repeated tries. The salt from the master file is
 * decoded, a key is derived by the file's KDF version and tested against its verification token,
 * and the store's failed-attempt count and time, which check_backoff reads, are reset on a match
 * or advanced on a miss. The file also vets password hints, locks an idle vault by dropping its
 * key, and re-encrypts a credential map from one key to another.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "session_store/session_store.hpp"

namespace kd {

std::optional<std::string> normalize_hint(const std::optional<std::string>& hint) {
    if (!hint) return std::nullopt;
    std::string_view trimmed = trim_white_space(*hint);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool hint_reveals_password(const std::optional<std::string>& hint, std::string_view password) {
    // An empty password is refused first because std::search finds an empty pattern at the start
    // of any hint. Only ASCII letters fold; other bytes must match exactly.
    if (!hint || password.empty()) return false;
    auto fold = [](unsigned char c) { return c < 0x80 ? std::tolower(c) : c; };
    auto it = std::search(
        hint->begin(), hint->end(), password.begin(), password.end(), [&](char a, char b) {
            return fold(static_cast<unsigned char>(a)) == fold(static_cast<unsigned char>(b));
        });
    return it != hint->end();
}

Result<void> check_backoff(const SessionStore& s) {
    if (s.failed_attempts() == 0 || !s.last_failed_attempt()) return {};
    // The wait doubles with each failure and is capped: one failure waits 2 s, three wait 8 s, and
    // five or more would reach 32 s but get 30. The shift is bounded at 5 before it is taken.
    const std::int64_t wait = std::min<std::int64_t>(
        std::int64_t{1} << std::min<std::uint32_t>(s.failed_attempts(), 5), 30);
    auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(s.now() - *s.last_failed_attempt())
            .count();
    // A clock that moved back counts as no time elapsed, so the full wait applies. For example,
    // three failures with 3 s elapsed ask for 5 more seconds.
    if (elapsed < 0) elapsed = 0;
    if (wait > elapsed)
        return err("Too many failed attempts. Please wait " + std::to_string(wait - elapsed) +
                   " seconds.");
    return {};
}

void SessionStore::count_failed_attempt() {
    // The count saturates rather than wrapping to zero, which would end the backoff.
    if (failed_attempts_ < UINT32_MAX) ++failed_attempts_;
    last_failed_attempt_ = now();
}

void SessionStore::clear_failed_attempts() {
    failed_attempts_ = 0;
    last_failed_attempt_.reset();
}

bool SessionStore::lock_if_idle() {
    if (!vault_key_ || !last_activity_) return false;
    // Resetting last_activity_ below keeps the next call from locking or reporting again.
    if (now() - *last_activity_ <= AUTO_LOCK_TIMEOUT) return false;
    clear_vault_key();
    last_activity_.reset();
    return true;
}

void record_failed_attempt(SessionStore& s) { s.count_failed_attempt(); }

void reset_failed_attempts(SessionStore& s) { s.clear_failed_attempts(); }

bool key_opens(const MasterFile& master, const VaultKey& key) {
    // Files below KDF version 2 carry a legacy token, which is compared in constant time.
    if (master.kdf_version < 2)
        return constant_time_equals(legacy_verification_token(key), master.verification_token);
    return verify_token(master.verification_token, key);
}

Result<PasswordCheck> verify_password(std::string_view password, const MasterFile& master) {
    auto salt = base64_decode_bytes(master.salt);
    if (!salt) return err("Invalid salt: " + salt.error());
    auto key = master.kdf_version < 2 ? legacy_derive_key_async(password, *salt)
                                      : derive_key_async(password, *salt);
    if (!key) return err(key.error());
    PasswordCheck out;
    out.matched = key_opens(master, *key);
    // The derived key is returned whether or not it matched.
    out.key = std::move(*key);
    return out;
}

Result<MasterPasswordCheck> check_master_password(SessionStore& s, std::string_view password) {
    // The backoff is checked before the file is read or a key is derived. An error from either
    // step neither counts as a failure nor resets the count.
    if (auto r = check_backoff(s); !r) return err(r.error());
    auto master = s.read_master_file();
    if (!master) return err(master.error());
    auto check = verify_password(password, *master);
    if (!check) return err(check.error());
    if (check->matched)
        reset_failed_attempts(s);
    else
        record_failed_attempt(s);
    return MasterPasswordCheck{std::move(*master), std::move(*check)};
}

void check_auto_lock(SessionStore& s) {
    if (s.lock_if_idle()) std::fputs("Auto-locked after inactivity timeout\n", stderr);
}

Result<void> require_unlocked(StoreHandle& h) {
    return with_store(h, StoreUse::Check, [](SessionStore& s) -> Result<void> {
        if (!s.unlocked()) return err(std::string("vault is locked"));
        return {};
    });
}

Result<CredentialMap> carry_forward_credentials(const CredentialMap& credentials,
                                                const VaultKey& old_key, const VaultKey& new_key,
                                                std::vector<std::string>* warnings) {
    CredentialMap out;
    out.reserve(credentials.size());
    for (const auto& [name, token] : credentials) {
        auto plain = decrypt(token, old_key);
        if (!plain) {
            // Kept as it is: it may still open under whatever key made it.
            if (warnings)
                warnings->push_back("carry-forward: could not decrypt credential '" + name +
                                    "' during re-encryption (" + plain.error().text() +
                                    "); preserving original ciphertext unchanged");
            out.emplace(name, token);
            continue;
        }
        auto sealed = encrypt(plain->view(), new_key);
        // A failure to encrypt aborts the whole carry-forward with no partial map, unlike a
        // failure to decrypt.
        if (!sealed) return err(sealed.error().text());
        out.emplace(name, std::move(*sealed));
    }
    return out;
}

}  // namespace kd
