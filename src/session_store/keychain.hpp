#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace kd {

inline constexpr const char* kKeychainService = "com.keldarion.app";
inline constexpr const char* kKeychainAccount = "vault-key";

// The one text entry (service "com.keldarion.app", account "vault-key") in the OS credential
// store that holds the remembered vault key. Calls block in the OS; callers run them off the
// event loop. An implementation that cannot run a job at all throws, and the caller reports
// "keychain task failed: {}".
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The entry's value, or nullopt when there is no entry; other failures are errors.
    virtual Result<std::optional<std::string>> read() = 0;
    // Creates or replaces the entry.
    virtual Result<void> write(const std::string& value) = 0;
    // Deletes the entry; a missing entry is no error.
    virtual Result<void> remove() = 0;
};

// The Secret Service (libsecret) on the session bus.
std::shared_ptr<CredentialStore> make_secret_service_store();

// The process's credential store: the Secret Service unless one was installed (tests install
// stores that fail on demand). There is one OS credential store per user session, so one per
// process here.
std::shared_ptr<CredentialStore> current_credential_store();
// nullptr goes back to the Secret Service.
void set_credential_store(std::shared_ptr<CredentialStore> cs);

// Reads the remembered key text. The result holds nullopt for a missing entry.
Result<std::optional<std::string>> keychain_read_vault_key(CredentialStore& cs);
// Writes `key_text` and wipes the caller's copy, whether or not the write succeeded.
Result<void> keychain_store_vault_key(CredentialStore& cs, std::string& key_text);
// Deletes the entry; failures are dropped (a reset must go on without the keyring).
void keychain_clear_vault_key(CredentialStore& cs);

}  // namespace kd
