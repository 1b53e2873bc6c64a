/*
 * Reads and writes sessions and their encrypted credentials in a SessionStore. Secrets are
 * encrypted under the vault key before s.update is called, so a locked vault or an encryption
 * failure returns an error and leaves the store unchanged. Reads go through read_credential, which
 * keeps three outcomes apart: an absent entry, a locked vault and a failed decryption. Session
 * passwords are keyed by session id, and AI keys by kAiKeyPrefix followed by the provider name.
 */
#include "session_store/sessions.hpp"

#include "core/json_describe.hpp"
#include "session_store/session_store.hpp"
#include "session_store/tree.hpp"

namespace kd {

namespace {

Result<std::optional<SecretString>> read_credential(const SessionStore& s,
                                                    const std::string& name) {
    // The lookup comes before the lock check, so an absent name answers an empty optional even
    // while the vault is locked.
    auto it = s.credential_map().find(name);
    if (it == s.credential_map().end()) return std::optional<SecretString>{};
    // This is reached only when an entry exists and there is no key to open it.
    if (!s.vault_key()) return err(std::string(kStoreLockedText));
    auto plain = decrypt(it->second, *s.vault_key());
    if (!plain) return err(plain.error().text());
    return std::optional<SecretString>(std::move(*plain));
}

}  // namespace

std::optional<Session> find_session(const SessionStore& s, std::string_view id) {
    for (const auto& session : s.app_data().sessions)
        if (session.id == id) return session;
    return std::nullopt;
}

Result<std::optional<SecretString>> get_password(const SessionStore& s,
                                                 std::string_view session_id) {
    return read_credential(s, std::string(session_id));
}

Result<std::optional<SecretString>> get_ai_api_key(const SessionStore& s,
                                                   std::string_view provider) {
    // The provider name is used as given, so provider "x" reads the entry "__ai_api_key__x".
    return read_credential(s, std::string(kAiKeyPrefix) + std::string(provider));
}

Result<void> set_ai_api_key(SessionStore& s, std::string_view provider, std::string_view key) {
    if (!s.vault_key()) return err(std::string(kStoreLockedText));
    // Encrypting before update means a failure here leaves both memory and files untouched.
    auto token = encrypt(key, *s.vault_key());
    if (!token) return err(token.error().text());
    return s.update([&](AppData&, CredentialMap& credentials) {
        credentials[std::string(kAiKeyPrefix) + std::string(provider)] = std::move(*token);
    });
}

Result<void> check_session_for_save(const Session& session) {
    // Port 0 cannot be connected to; the reader takes it (old files may hold it), a save not.
    if (session.port == 0) return err(std::string("Port must be an integer between 1 and 65535."));
    return {};
}

Result<void> save_session(SessionStore& s, Session session,
                          const std::optional<std::string_view>& password) {
    // Validation runs first, so a port of 0 fails before any encryption or write.
    if (auto r = check_session_for_save(session); !r) return r;
    std::optional<std::string> token;
    // An engaged optional holding empty text still stores an encrypted empty password, while
    // nullopt keeps whatever password is already stored.
    if (password) {
        if (!s.vault_key()) return err(std::string(kStoreLockedText));
        auto sealed = encrypt(*password, *s.vault_key());
        if (!sealed) return err(sealed.error().text());
        token = std::move(*sealed);
    }
    return s.update([&](AppData& data, CredentialMap& credentials) {
        // The credential is keyed by the session id, which is the same name get_password looks up.
        if (token) credentials[session.id] = std::move(*token);
        upsert_by_id(data.sessions, std::move(session));
    });
}

Result<void> delete_session(SessionStore& s, std::string_view id) {
    // No vault key is checked, because removal needs no decryption.
    return s.update([&](AppData& data, CredentialMap& credentials) {
        remove_session(data, id);
        credentials.erase(std::string(id));
    });
}

}  // namespace kd
