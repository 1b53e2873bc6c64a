#include "session_store/remembered_key.hpp"

#include <openssl/crypto.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/base64.hpp"
#include "core/private_files.hpp"
#include "core/utf8.hpp"
#include "crypto/crypto.hpp"
#include "session_store/keychain.hpp"
#include "session_store/session_store.hpp"

namespace kd {

namespace {

std::string task_failed(const std::exception& e) {
    return std::string("keychain task failed: ") + e.what();
}

// Through the one way of change, so a folder whose writes are refused keeps it.
void delete_session_key(SessionStore& s) {
    StoreChange change;
    change.remove_session_key = true;
    (void)s.commit(std::move(change));
}

// A key that outlived the idle limit must not reach the credential store: the caller runs the
// idle check first.
Result<void> remember_key(SessionStore& s) {
    if (!s.unlocked()) return err("Store is not unlocked");

    std::string key_text = base64_encode(s.vault_key()->bytes());
    Result<void> stored;
    try {
        stored = keychain_store_vault_key(*current_credential_store(), key_text);
    } catch (const std::exception& e) {
        wipe_string(key_text);
        return err(task_failed(e));
    }
    wipe_string(key_text);
    if (!stored) return err(stored.error());
    StoreChange change;
    change.session_key = std::string(kSessionKeyMarker);
    return s.commit(std::move(change));
}

// Moves a key found in the clear in "session.key" into the credential store and leaves only
// the marker behind; when the credential store will not take it, the file goes, so the key
// never stays on disk.
void move_plain_key_to_keychain(SessionStore& s, const std::string& key_text) {
    std::string copy = key_text;
    Result<void> stored = err(std::string());
    try {
        stored = keychain_store_vault_key(*current_credential_store(), copy);
    } catch (const std::exception&) {
        wipe_string(copy);
    }
    StoreChange change;
    change.session_key = std::string(kSessionKeyMarker);
    if (stored && s.commit(std::move(change))) return;
    delete_session_key(s);
}

Result<bool> auto_unlock(SessionStore& s) {
    if (!entry_exists(s.session_key_path()) || !entry_exists(s.master_path())) return false;
    // A marker that cannot be read now is kept: it may read next time.
    auto file = read_store_file(s.session_key_path());
    if (!file || !*file || utf8_error(**file)) {
        if (file && *file) wipe_string(**file);
        return false;
    }
    SecretString file_text(std::move(**file));
    std::string_view content = trim_white_space(file_text.view());

    SecretString key_text;
    bool plain_form = false;
    if (content == kSessionKeyMarker) {
        Result<std::optional<std::string>> read;
        try {
            read = keychain_read_vault_key(*current_credential_store());
        } catch (const std::exception& e) {
            return err(task_failed(e));
        }
        if (!read) return false;  // kept: the keyring may answer next time
        if (!*read) {
            delete_session_key(s);
            return false;
        }
        key_text = SecretString(std::move(**read));
    } else if (content == "keychain") {
        delete_session_key(s);
        return false;
    } else {
        key_text = SecretString(std::string(content));
        plain_form = true;
    }

    auto decoded = base64_decode_bytes(key_text.view());
    if (!decoded || decoded->size() != kKeyLen) {
        if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
        delete_session_key(s);
        return false;
    }
    VaultKey key(std::span<const std::uint8_t, kKeyLen>(decoded->data(), kKeyLen));
    OPENSSL_cleanse(decoded->data(), decoded->size());

    auto master = s.read_master_file();
    if (!master) return err(master.error());
    if (master->kdf_version < 2 || !verify_token(master->verification_token, key)) {
        delete_session_key(s);
        return false;
    }
    s.set_vault_key(key);
    s.mark_activity();
    if (plain_form) move_plain_key_to_keychain(s, key_text.str());
    return true;
}

}  // namespace

Result<void> remember_vault_key(StoreHandle& h) {
    return with_store(h, StoreUse::Check, remember_key);
}

Result<bool> try_auto_unlock(StoreHandle& h) { return with_store(h, StoreUse::Plain, auto_unlock); }

}  // namespace kd
