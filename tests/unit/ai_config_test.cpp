// ai_set_config through the dispatcher, with the vault and its idle clock under test control;
// ai_test_connection through keldarion-driver.
#include <gtest/gtest.h>

#include "ai/ai_manager.hpp"
#include "session_store/sessions.hpp"
#include "support/driver_client.hpp"
#include "support/http_server.hpp"
#include "support/in_process_app.hpp"

namespace {

using Json = nlohmann::json;

constexpr const char* kCannotSave =
    "ERR: Cannot save API key: store is locked. Please enter your master password first.";
constexpr const char* kCannotLoad =
    "ERR: Cannot load API key: store is locked. Please enter your master password first.";

Json config(const std::string& provider, const Json& key) {
    return {{"provider", provider},
            {"base_url", "http://localhost:11434/v1"},
            {"api_key", key},
            {"model", "llama3"},
            {"max_context_tokens", 8000},
            {"temperature", 0.7}};
}

struct AiSetConfig : ::testing::Test, kdtest::AppInFreshHome {
    kd::AiManager& ai = *app->ai;

    std::string set(const Json& cfg) { return call("ai_set_config", {{"config", cfg}}); }
    std::string key_stored(const std::string& provider) {
        return call("ai_key_stored", {{"provider", provider}});
    }
    void unlock() {
        ASSERT_EQ(call("setup_master_password", {{"password", "pw"}, {"hint", nullptr}}), "null");
    }
    std::string client_key() { return ai.client() ? ai.client()->api_key.str() : "<none>"; }
    std::size_t ai_entries() {
        std::size_t n = 0;
        for (const auto& [name, token] : store.credential_map())
            n += name.starts_with(kd::kAiKeyPrefix);
        return n;
    }
};

TEST_F(AiSetConfig, InvalidValuesChangeNothing) {
    unlock();
    const std::pair<Json, std::string> cases[] = {
        {{{"max_context_tokens", 255}},
         "ERR: Max context tokens must be between 256 and 2,000,000."},
        {{{"max_context_tokens", 2000001}},
         "ERR: Max context tokens must be between 256 and 2,000,000."},
        {{{"base_url", "http://8.8.8.8/v1"}}, "ERR: Base URL must use https for non-local hosts."},
        {{{"temperature", 2.01}}, "ERR: Temperature must be between 0.0 and 2.0"},
        {{{"temperature", -0.1}}, "ERR: Temperature must be between 0.0 and 2.0"},
        {{{"max_context_tokens", -1}},
         "ERR: invalid args `config` for command `ai_set_config`: invalid value: integer `-1`, "
         "expected u32"},
        {{{"model", nullptr}},
         "ERR: invalid args `config` for command `ai_set_config`: invalid type: null, expected a "
         "string"},
    };
    for (const auto& [patch, text] : cases) {
        Json cfg = config("openai", "sk-new");
        cfg.update(patch);
        EXPECT_EQ(set(cfg), text) << patch.dump();
    }
    Json missing = config("openai", nullptr);
    missing.erase("model");
    EXPECT_EQ(set(missing),
              "ERR: invalid args `config` for command `ai_set_config`: missing field `model`");
    EXPECT_EQ(ai_entries(), 0u);
    EXPECT_FALSE(ai.client());
    EXPECT_FALSE(ai.config());

    // The bounds themselves pass; the array form reads the same.
    for (int tokens : {256, 2000000}) {
        Json cfg = config("openai", nullptr);
        cfg["max_context_tokens"] = tokens;
        EXPECT_EQ(set(cfg), "null");
    }
    EXPECT_EQ(set(Json::array({"p", "https://h", nullptr, "m", 256, 2.0})), "null");
    EXPECT_EQ(
        set(Json::array({"p", "https://h"})),
        "ERR: invalid args `config` for command `ai_set_config`: invalid length 2, expected struct "
        "AiConfig with 6 elements");
}

TEST_F(AiSetConfig, KeysAreStoredPerProviderAndReloaded) {
    unlock();
    EXPECT_EQ(key_stored("openai"), "false");
    ASSERT_EQ(set(config("openai", "sk-one")), "null");
    ASSERT_EQ(set(config("openai", "sk-two")), "null");
    ASSERT_EQ(set(config("groq", "gsk-g")), "null");
    EXPECT_EQ(ai_entries(), 2u);
    EXPECT_EQ(key_stored("openai"), "true");
    EXPECT_EQ(key_stored("groq"), "true");
    EXPECT_EQ(key_stored("OpenAI"), "false");  // the entry's name keeps the provider's case
    EXPECT_EQ(kd::get_ai_api_key(store, "openai").value()->str(), "sk-two");
    auto on_disk = Json::parse(kdtest::read_text(dir / "credentials.json"));
    EXPECT_TRUE(on_disk["passwords"].contains("__ai_api_key__openai"));
    EXPECT_TRUE(on_disk["passwords"].contains("__ai_api_key__groq"));

    // An empty or absent key loads the provider's stored one, or uses the placeholder.
    for (const Json& empty : {Json(""), Json(nullptr)}) {
        ASSERT_EQ(set(config("openai", empty)), "null");
        EXPECT_EQ(client_key(), "sk-two");
    }
    ASSERT_EQ(set(config("ollama", "")), "null");
    EXPECT_EQ(client_key(), "unused");
    ASSERT_TRUE(ai.config());
    EXPECT_EQ(ai.config()->provider, "ollama");
    EXPECT_FALSE(ai.config()->api_key);
    EXPECT_EQ(ai.config()->max_context_tokens, 8000u);
}

TEST_F(AiSetConfig, LockedOrIdleVaultRefusesTheKeyAndKeepsThePreviousClient) {
    // Locked from the start: nothing stored; without a stored entry the key is not needed.
    EXPECT_EQ(set(config("openai", "sk-x")), kCannotSave);
    EXPECT_EQ(ai_entries(), 0u);
    ASSERT_EQ(set(config("openai", nullptr)), "null");
    EXPECT_EQ(client_key(), "unused");

    unlock();
    ASSERT_EQ(set(config("openai", "sk-kept")), "null");
    auto client = ai.client();
    now += std::chrono::seconds(1801);  // the vault key outlived the idle limit
    EXPECT_EQ(set(config("openai", "sk-late")), kCannotSave);
    EXPECT_EQ(set(config("openai", nullptr)), kCannotLoad);
    EXPECT_FALSE(store.unlocked());
    EXPECT_EQ(key_stored("openai"), "true");  // locked, the entry is still there
    EXPECT_EQ(ai.client(), client);
    EXPECT_EQ(client_key(), "sk-kept");
    auto on_disk = Json::parse(kdtest::read_text(dir / "credentials.json"));
    EXPECT_EQ(on_disk["passwords"].size(), 1u);
}

// Test Connection with the key field empty (as after every reopen) tests what the assistant
// would use: the key stored for the provider; a typed key goes as typed.
TEST_F(AiSetConfig, ConnectionTestUsesTheStoredKeyWhenNoneIsTyped) {
    kdtest::ScriptedHttpServer server({kdtest::json_response(
        200, "OK", {{"choices", {{{"message", {{"role", "assistant"}, {"content", "Hi."}}}}}}})});
    auto test = [&](const Json& key, const Json& provider) {
        return call("ai_test_connection", {{"baseUrl", server.base_url()},
                                           {"apiKey", key},
                                           {"model", "m"},
                                           {"provider", provider}});
    };
    auto sent_key = [&] { return server.requests().back().headers["authorization"]; };
    // Locked from the start: nothing stored, nothing to read.
    EXPECT_EQ(test(nullptr, "openai"), R"("Hi.")");
    EXPECT_EQ(sent_key(), "Bearer unused");
    unlock();
    ASSERT_EQ(set(config("openai", "sk-stored")), "null");
    const std::tuple<Json, Json, std::string> cases[] = {
        {nullptr, "openai", "Bearer sk-stored"},   {"", "openai", "Bearer sk-stored"},
        {"sk-typed", "openai", "Bearer sk-typed"}, {nullptr, nullptr, "Bearer unused"},
        {nullptr, "groq", "Bearer unused"},  // another provider's key is never sent
    };
    for (const auto& [key, provider, expected] : cases) {
        EXPECT_EQ(test(key, provider), R"("Hi.")") << key << provider;
        EXPECT_EQ(sent_key(), expected) << key << provider;
    }
    now += std::chrono::seconds(1801);  // the vault locked by the idle limit
    EXPECT_EQ(test(nullptr, "openai"), kCannotLoad);
}

TEST(AiDriver, ConnectionTestThroughTheDriver) {
    kdtest::TempDir home;
    kdtest::ScriptedHttpServer server({kdtest::json_response(
        200, "OK",
        {{"choices", {{{"message", {{"role", "assistant"}, {"content", "Hello."}}}}}}})});
    kdtest::DriverClient d(home.path());
    auto ok = d.call("ai_test_connection",
                     {{"baseUrl", server.base_url()}, {"apiKey", nullptr}, {"model", "m"}});
    EXPECT_EQ(ok["value"], "Hello.") << ok.dump();
    auto bad = d.call("ai_test_connection", {{"baseUrl", "ftp://x"}, {"model", "m"}});
    EXPECT_EQ(bad["error"], "Base URL scheme must be http or https.") << bad.dump();
    auto set = d.call("ai_set_config", {{"config", config("openai", "sk-1")}});
    EXPECT_EQ(set["error"],
              "Cannot save API key: store is locked. Please enter your master password first.");
    EXPECT_EQ(d.finish(), 0);
}

}  // namespace
