/*
 * Turns a settings form into a working assistant client, and runs the connection test those
 * settings would give. apply_ai_config moves any given key out of the configuration into a
 * SecretString and checks the limits. It then either saves a non-empty key to the vault or loads
 * the stored one, and only once a client is built does it install the client and the key-less
 * configuration in the AiManager. test_ai_config picks the key the same way but never writes to
 * the vault. Vault failures whose cause mentions "locked" become a fixed request for the master
 * password.
 */
#include "ai/ai_config.hpp"

#include "ai/ai_manager.hpp"
#include "session_store/session_store.hpp"
#include "session_store/sessions.hpp"

namespace kd {

namespace {

// Returns the first rule that fails, in this order: token budget (256 to 2,000,000 inclusive),
// base URL, then temperature. For example, 255 tokens fails before the URL is looked at.
Result<void> check_config(const AiConfig& c) {
    if (c.max_context_tokens < MIN_CONTEXT_TOKENS || c.max_context_tokens > MAX_CONTEXT_TOKENS)
        return err(std::string(kContextTokensText));
    if (auto v = validate_base_url(c.base_url); !v) return v;
    if (!temperature_in_range(c.temperature)) return err(std::string(kTemperatureText));
    return {};
}

// Any cause containing "locked" gets the fixed password text; any other cause is appended as is.
// For example, cause "disk full" while saving gives "Failed to save API key: disk full".
std::string key_failure(std::string_view cause, bool saving) {
    if (cause.find("locked") != std::string_view::npos) {
        return saving ? "Cannot save API key: store is locked. Please enter your master password "
                        "first."
                      : "Cannot load API key: store is locked. Please enter your master password "
                        "first.";
    }
    return (saving ? "Failed to save API key: " : "Failed to load API key: ") + std::string(cause);
}

Result<void> save_key(StoreHandle& store, std::string_view provider, const SecretString& key) {
    // A key that outlived the idle limit must not encrypt anything.
    return with_store(store, StoreUse::Check, [&](SessionStore& s) {
        // Activity is marked only on an unlocked store; a locked one goes straight to
        // set_ai_api_key, whose failure text then decides the message.
        if (s.unlocked()) s.mark_activity();
        return set_ai_api_key(s, provider, key.view());
    });
}

Result<std::optional<SecretString>> load_key(StoreHandle& store, std::string_view provider) {
    return with_store(store, StoreUse::Check,
                      [&](SessionStore& s) { return get_ai_api_key(s, provider); });
}

}  // namespace

Result<void> apply_ai_config(StoreHandle& store, AiManager& ai, AiConfig config) {
    std::optional<SecretString> given;
    // The key leaves the configuration first, so the configuration that reaches set_config never
    // carries it, even on the early returns below.
    if (config.api_key) given.emplace(std::move(*config.api_key));
    config.api_key.reset();
    if (auto ok = check_config(config); !ok) return ok;

    std::optional<SecretString> key;
    // An empty key counts as no key: the vault's stored key is loaded and used instead of being
    // overwritten with empty text.
    if (given && !given->empty()) {
        if (auto saved = save_key(store, config.provider, *given); !saved)
            return err(key_failure(saved.error(), true));
        key = std::move(given);
    } else {
        auto loaded = load_key(store, config.provider);
        if (!loaded) return err(key_failure(loaded.error(), false));
        key = std::move(*loaded);
    }

    // A missing key reaches create_ai_client as nullopt, which the client then holds as the
    // "unused" placeholder.
    std::optional<std::string_view> key_view;
    if (key) key_view = key->view();
    auto client = create_ai_client(config.base_url, key_view, config.model, config.temperature);
    // The local key is dropped before the result is checked, so it is gone on the failure path
    // too; the client holds its own copy.
    key.reset();
    if (!client) return err(client.error());
    // Both slots are written only after every check passed, so a failed apply leaves the previous
    // client and configuration in place.
    ai.set_client(std::make_shared<const AiClient>(std::move(*client)));
    ai.set_config(std::move(config));
    return {};
}

Result<std::string> test_ai_config(StoreHandle& store, std::string_view base_url,
                                   std::optional<std::string> api_key, std::string_view model,
                                   std::optional<std::string_view> provider) {
    // A non-empty typed key is tested as it is and is never saved.
    if (api_key && !api_key->empty())
        return test_ai_connection(base_url, std::move(api_key), model);
    if (api_key) wipe_string(*api_key);
    // Without a provider there is no vault entry to look up, so an empty or absent key means
    // testing without one.
    if (!provider) return test_ai_connection(base_url, std::nullopt, model);
    auto loaded = load_key(store, *provider);
    if (!loaded) return err(key_failure(loaded.error(), false));
    std::optional<std::string> key;
    // The vault's key is copied into a plain string because test_ai_connection takes one and wipes
    // it itself.
    if (*loaded) key.emplace((*loaded)->str());
    return test_ai_connection(base_url, std::move(key), model);
}

}  // namespace kd
