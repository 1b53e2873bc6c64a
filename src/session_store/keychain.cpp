/*
 * Wraps libsecret's blocking password calls in a CredentialStore that reads, writes and deletes
 * one entry, found by its "service" and "account" attributes. A mutex-guarded process-wide store
 * is created on first use and can be replaced, and the free functions forward to whatever store
 * they are given. Storing the vault key wipes the caller's text on every path out.
 */
#include "session_store/keychain.hpp"

#include <libsecret/secret.h>

#include <mutex>

#include "core/c_deleter.hpp"
#include "crypto/crypto.hpp"

namespace kd {

namespace {

using GErrorPtr = std::unique_ptr<GError, CDeleter<&g_error_free>>;

// The schema is built once, on the first call, as a function-local static, so the pointer handed
// to libsecret stays valid for the whole process.
const SecretSchema* vault_key_schema() {
    // Matched by attributes only, so the entry is found whatever schema name wrote it.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.keldarion.app.VaultKey";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// A null error or an error without a message yields the fallback text.
std::string error_text(GError* e, const char* fallback) {
    return e && e->message ? std::string(e->message) : std::string(fallback);
}

// The service's own words for a missing keyring ("Object does not exist at path
// "/org/freedesktop/secrets/collection/login"") tell the user nothing.
std::string store_error_text(GError* e) {
    std::string text = error_text(e, "Secret Service refused to store the item");
    if (text.find("Object does not exist at path") != std::string::npos &&
        text.find("/collection/") != std::string::npos)
        return "the system keyring has no login collection to keep it in, so the password was "
               "not remembered";
    return text;
}

class SecretServiceStore final : public CredentialStore {
  public:
    // An error wins even if a value came back, and that value is still freed. No value and no
    // error means there is no entry, which gives an empty optional rather than an error.
    Result<std::optional<std::string>> read() override {
        GError* raw = nullptr;
        gchar* value =
            secret_password_lookup_sync(vault_key_schema(), nullptr, &raw, "service",
                                        kKeychainService, "account", kKeychainAccount, nullptr);
        GErrorPtr e(raw);
        if (e) {
            if (value) secret_password_free(value);
            return err(error_text(e.get(), "Secret Service lookup failed"));
        }
        if (!value) return std::optional<std::string>{};
        std::string out(value);
        secret_password_free(value);  // wipes libsecret's copy
        return std::optional<std::string>(std::move(out));
    }

    Result<void> write(const std::string& value) override {
        GError* raw = nullptr;
        // Goes to the default collection under the label shown. Either a false return or a set
        // error counts as failure, and a null error then falls back to the generic text.
        gboolean ok = secret_password_store_sync(
            vault_key_schema(), SECRET_COLLECTION_DEFAULT, "Keldarion vault key", value.c_str(),
            nullptr, &raw, "service", kKeychainService, "account", kKeychainAccount, nullptr);
        GErrorPtr e(raw);
        if (!ok || e) return err(store_error_text(e.get()));
        return {};
    }

    Result<void> remove() override {
        GError* raw = nullptr;
        // The return value is ignored and only a set GError fails, so clearing an entry that does
        // not exist succeeds.
        secret_password_clear_sync(vault_key_schema(), nullptr, &raw, "service", kKeychainService,
                                   "account", kKeychainAccount, nullptr);
        GErrorPtr e(raw);
        if (e) return err(error_text(e.get(), "Secret Service delete failed"));
        return {};
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

namespace {
std::mutex installed_mu;
std::shared_ptr<CredentialStore> installed;
}  // namespace

std::shared_ptr<CredentialStore> current_credential_store() {
    std::lock_guard lk(installed_mu);
    // Created lazily under the lock. After set_credential_store(nullptr), the next call builds a
    // fresh Secret Service store.
    if (!installed) installed = make_secret_service_store();
    return installed;
}

void set_credential_store(std::shared_ptr<CredentialStore> cs) {
    std::lock_guard lk(installed_mu);
    installed = std::move(cs);
}

Result<std::optional<std::string>> keychain_read_vault_key(CredentialStore& cs) {
    return cs.read();
}

Result<void> keychain_store_vault_key(CredentialStore& cs, std::string& key_text) {
    // The guard's destructor runs after write returns or throws, so key_text is wiped on success,
    // on failure and on exception alike.
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe_string(s); }
    } wipe{key_text};
    return cs.write(key_text);
}

// The Result is discarded and std::exception is swallowed; an exception of any other type still
// propagates.
void keychain_clear_vault_key(CredentialStore& cs) {
    try {
        (void)cs.remove();
    } catch (const std::exception&) {
        // The reset goes on without the credential store.
    }
}

}  // namespace kd
