/*
 * Serves the AI commands. Each handler reads its named arguments from the command context, passes
 * them to the AI manager or the session store, and returns a JSON text (null, a bool or a string)
 * or the error text. For ai_set_config, ai_config_from_value accepts either an object or a
 * six-element array. It reads each field through read_config_field, using the field's index in
 * kConfigFields.
 */
#include "ai/ai_client.hpp"
#include "ai/ai_config.hpp"
#include "ai/ai_manager.hpp"
#include "commands/app.hpp"
#include "commands/tables.hpp"
#include "session_store/session_store.hpp"
#include "session_store/sessions.hpp"

namespace kd {

namespace {

// The order here sets both the array order and the index read_config_field switches on, so
// reordering changes both.
constexpr const char* kConfigFields[] = {"provider", "base_url",           "api_key",
                                         "model",    "max_context_tokens", "temperature"};

// Index 2 (api_key) accepts null and leaves the key as it was. Index 4 must be an unsigned value
// that fits in 32 bits. Any index above 4 is read as the temperature, taken as a double and
// narrowed to float.
Result<void> read_config_field(const Json& v, std::size_t i, AiConfig& c) {
    auto text_into = [&](std::string& out) -> Result<void> {
        auto r = read_string(v);
        if (!r) return err(r.error());
        out = std::move(*r);
        return {};
    };
    switch (i) {
        case 0:
            return text_into(c.provider);
        case 1:
            return text_into(c.base_url);
        case 2: {
            if (v.is_null()) return {};
            auto r = read_string(v);
            if (!r) return err(r.error());
            c.api_key = std::move(*r);
            return {};
        }
        case 3:
            return text_into(c.model);
        case 4: {
            auto r = read_unsigned(v, 0xFFFFFFFFu, "u32");
            if (!r) return err(r.error());
            c.max_context_tokens = static_cast<std::uint32_t>(*r);
            return {};
        }
        default:
            if (!v.is_number()) return err(invalid_type_text(describe_json(v), "f32"));
            c.temperature = static_cast<float>(v.get<double>());
            return {};
    }
}

// An object with the six snake_case fields (others ignored; `api_key` may be missing or
// null), or an array of the six values in field order.
Result<AiConfig> ai_config_from_value(const Json& v) {
    AiConfig c;
    constexpr std::size_t n = std::size(kConfigFields);
    if (v.is_array()) {
        for (std::size_t i = 0; i < n; ++i) {
            // A short array never passes: for example, a two-element array reads provider and
            // base_url, skips the api_key slot, then fails at model with "invalid length 2".
            if (i >= v.size()) {
                if (i == 2) continue;
                return err("invalid length " + std::to_string(v.size()) +
                           ", expected struct AiConfig with 6 elements");
            }
            if (auto r = read_config_field(v[i], i, c); !r) return err(r.error());
        }
        // Extra elements are rejected only after all six are read, so a type error in a field is
        // reported before a length error.
        if (v.size() > n)
            return err("invalid length " + std::to_string(v.size()) +
                       ", expected struct AiConfig with 6 elements");
        return c;
    }
    if (!v.is_object()) return err(invalid_type_text(describe_json(v), "struct AiConfig"));
    // Fields are looked up by name, so their order in the object does not matter. Only api_key may
    // be absent; otherwise the first missing field in kConfigFields order is reported.
    for (std::size_t i = 0; i < n; ++i) {
        auto it = v.find(kConfigFields[i]);
        if (it == v.end()) {
            if (i == 2) continue;
            return err(std::string("missing field `") + kConfigFields[i] + "`");
        }
        if (auto r = read_config_field(*it, i, c); !r) return err(r.error());
    }
    return c;
}

Result<std::string> ai_set_config(CommandContext& c) {
    // The "config" argument is parsed by ai_config_from_value before the store and the AI manager
    // see it.
    auto config = c.args.record("config", ai_config_from_value);
    auto r = apply_ai_config(*c.app.store, *c.app.ai, std::move(config));
    if (!r) return err(r.error());
    return json_null();
}

// Whether the vault holds a key for the provider, so that a configuration that needs one is not
// saved without it. Only the entry's presence: the same whether the vault is locked or not.
Result<std::string> ai_key_stored(CommandContext& c) {
    auto name = std::string(kAiKeyPrefix) + c.args.text("provider");
    // The credential name is kAiKeyPrefix followed by the provider, e.g. the prefix plus "openai".
    auto stored = with_store(*c.app.store, StoreUse::Plain, [&](SessionStore& s) -> Result<bool> {
        return s.credential_map().contains(name);
    });
    if (!stored) return err(stored.error());
    return json_bool(*stored);
}

Result<std::string> ai_test_connection(CommandContext& c) {
    auto base_url = c.args.text("baseUrl");
    auto api_key = c.args.opt_text("apiKey");
    auto model = c.args.text("model");
    auto provider = c.args.opt_text("provider");
    // stored_for views the string inside `provider`, which stays alive until test_ai_config
    // returns.
    std::optional<std::string_view> stored_for;
    if (provider) stored_for = *provider;
    auto reply = test_ai_config(*c.app.store, base_url, std::move(api_key), model, stored_for);
    if (!reply) return err(reply.error());
    return json_text(*reply);
}

Result<std::string> ai_chat(CommandContext& c) {
    auto tab = c.args.text("tabId");
    auto prompt = c.args.text("prompt");
    auto context = c.args.opt_text("terminalContext");
    auto r = c.app.ai->chat(c.app.rt, c.app.events, tab, prompt, context);
    if (!r) return err(r.error());
    return json_null();
}

Result<std::string> ai_abort_stream(CommandContext& c) {
    auto tab = c.args.text("tabId");
    c.app.ai->abort_stream(c.app.events, tab);
    return json_null();
}

Result<std::string> ai_clear(CommandContext& c) {
    auto tab = c.args.text("tabId");
    c.app.ai->clear(tab);
    return json_null();
}

// ai_test_connection is the only entry given a lane, Lane::Remote.
const CommandDef kAiCommands[] = {
    {"ai_set_config", &ai_set_config},
    {"ai_key_stored", &ai_key_stored},
    {"ai_test_connection", &ai_test_connection, {}, Lane::Remote},
    {"ai_chat", &ai_chat},
    {"ai_abort_stream", &ai_abort_stream},
    {"ai_clear", &ai_clear},
};

}  // namespace

// The span refers to a static array, so it stays valid for the life of the program.
std::span<const CommandDef> ai_commands() { return kAiCommands; }

}  // namespace kd
