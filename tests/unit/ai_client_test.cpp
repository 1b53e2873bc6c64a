// Endpoint rules, error texts and the connection test against a scripted server on loopback.
#include "ai/ai_client.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/http_server.hpp"

namespace {

using kdtest::HttpResponse;
using kdtest::ScriptedHttpServer;
using Json = nlohmann::json;

constexpr const char* kHttpsOnly = "Base URL must use https for non-local hosts.";
constexpr const char* kNoHost = "Base URL must include a host.";

TEST(AiBaseUrl, Rules) {
    const std::pair<const char*, const char*> cases[] = {
        // local hosts over http, any letter case, with port and user information
        {"http://localhost:11434/v1", nullptr},
        {"HTTP://LocalHost/v1", nullptr},
        {"http://user:pw@0.0.0.0:8080", nullptr},
        {"http://127.0.0.1", nullptr},
        {"http://10.1.2.3:1", nullptr},
        {"http://169.254.0.5", nullptr},
        {"http://172.16.0.1", nullptr},
        {"http://172.31.255.255", nullptr},
        {"http://192.168.1.10:8000/v1", nullptr},
        {"http://+192.168.001.10", nullptr},
        {"http://[::1]:8080", nullptr},
        {"http://[FD12::1]", nullptr},
        {"http://a@b@[fe80::1]/x", nullptr},
        {"  https://api.example.com/v1 \n", nullptr},
        {"https://host:port-of-letters", nullptr},
        {"https://[::1", "Malformed IPv6 host in base URL."},
        {"http://[fe80::1", "Malformed IPv6 host in base URL."},
        // not local
        {"http://172.32.0.1", kHttpsOnly},
        {"http://192.169.0.1", kHttpsOnly},
        {"http://8.8.8.8", kHttpsOnly},
        {"http://300.1.1.1", kHttpsOnly},
        {"http://10.1.2", kHttpsOnly},
        {"http://fd.example.com", kHttpsOnly},
        {"http://api.openai.com/v1", kHttpsOnly},
        {"http://fe80::1", kHttpsOnly},
        {"http://[2001:db8::1]", kHttpsOnly},
        // shape
        {"", "Base URL must not be empty."},
        {" \t\xC2\xA0", "Base URL must not be empty."},
        {"localhost:8080", "Base URL must start with http:// or https://"},
        {"ftp://localhost", "Base URL scheme must be http or https."},
        {"://localhost", "Base URL scheme must be http or https."},
        {"http://", kNoHost},
        {"https:///v1", kNoHost},
        {"http://:8080", kNoHost},
        {"https://[]:1", kNoHost},
        {"https://user@", kNoHost},
    };
    for (auto [url, want] : cases) {
        auto r = kd::validate_base_url(url);
        if (!want) {
            EXPECT_TRUE(r) << url << ": " << r.error();
        } else {
            EXPECT_EQ(r ? std::string("valid") : r.error(), want) << url;
        }
    }
}

TEST(AiClient, TemperatureAndTrimmedBase) {
    for (float t : {0.0f, -0.0f, 2.0f, 0.7f})
        EXPECT_TRUE(kd::create_ai_client("https://h", {}, "m", t));
    for (float t : {2.01f, -0.1f, NAN, INFINITY}) {
        auto c = kd::create_ai_client("https://h", {}, "m", t);
        EXPECT_EQ(c.error(), "Temperature must be between 0.0 and 2.0") << t;
    }
    // The temperature is checked before the URL.
    EXPECT_EQ(kd::create_ai_client("", {}, "m", 3.0f).error(),
              "Temperature must be between 0.0 and 2.0");

    auto c = kd::create_ai_client("  http://localhost:1/v1 ", std::string_view(""), "gpt", 1.0f);
    ASSERT_TRUE(c);
    EXPECT_EQ(kd::chat_completions_url(*c), "http://localhost:1/v1/chat/completions");
    EXPECT_EQ(c->api_key.str(), "unused");
}

TEST(AiClient, ChatRequestBody) {
    auto c = kd::create_ai_client("https://h", std::string_view("k"), "gpt-4o", 0.5f).value();
    const kd::ChatMessage msgs[] = {{kd::ChatRole::System, "s"},
                                    {kd::ChatRole::User, "u \"q\""},
                                    {kd::ChatRole::Assistant, "a"}};
    EXPECT_EQ(kd::build_chat_request(c, msgs).value(),
              R"({"messages":[{"content":"s","role":"system"},{"content":"u \"q\"","role":"user"},)"
              R"({"content":"a","role":"assistant"}],"model":"gpt-4o","temperature":0.5})");
    EXPECT_EQ(Json::parse(kd::build_chat_request(c, msgs, true).value())["stream"], true);
    const kd::ChatMessage bad[] = {{kd::ChatRole::User, "\xFF"}};
    EXPECT_TRUE(kd::build_chat_request(c, bad).error().starts_with("Failed to build request: "));
}

TEST(AiErrors, FirstMatchingTestWins) {
    const std::pair<const char*, const char*> cases[] = {
        {"HTTP status 401 Unauthorized", "Invalid API key. Please check your key and try again."},
        {"Unauthorized and 403", "Invalid API key. Please check your key and try again."},
        {"Forbidden", "Access denied. Your API key may not have permission for this model."},
        {"HTTP status 404 Not Found: timed out", "Model not found. Please check the model name."},
        {"Not Found", "Model not found. Please check the model name."},
        {"quota: rate_limit", "Rate limit exceeded. Please wait a moment and try again."},
        {"Rate limit reached", "Rate limit exceeded. Please wait a moment and try again."},
        {"port 5000: Connection refused", "Could not connect to the AI server. Is it running?"},
        {"connection refused", "Could not connect to the AI server. Is it running?"},
        {"timeout at port 5000", "Connection timed out. The AI server may be slow or unreachable."},
        {"HTTP status 500", "The AI server returned an internal error. Please try again."},
        {"Internal Server Error", "The AI server returned an internal error. Please try again."},
        {"No response content from model",
         "An error occurred communicating with the AI provider. Please check your settings."},
        {"unauthorized",
         "An error occurred communicating with the AI provider. Please check your settings."},
    };
    for (auto [failure, text] : cases) EXPECT_EQ(kd::friendly_ai_error(failure), text) << failure;
}

// Status codes count only as numbers of their own: a port, a byte count or a time that holds
// their digits chooses nothing.
TEST(AiErrors, StatusCodesAreWholeNumbers) {
    const std::string generic =
        "An error occurred communicating with the AI provider. Please check your settings.";
    const std::pair<const char*, std::string> cases[] = {
        {"Failed to connect to 127.0.0.1 port 40123 after 0 ms: Connection refused",
         "Could not connect to the AI server. Is it running?"},
        {"Operation timed out after 5001 ms with 14010 bytes received",
         "Connection timed out. The AI server may be slow or unreachable."},
        {"read 4290 bytes of 14035, port 1404, 15000 ms", generic},
        {"127.0.0.1:5000 reset", generic},
        {"401", "Invalid API key. Please check your key and try again."},
        {"status=403;", "Access denied. Your API key may not have permission for this model."},
        {"port 40401 answered 404", "Model not found. Please check the model name."},
        {"HTTP status 429 Too Many Requests",
         "Rate limit exceeded. Please wait a moment and try again."},
        {"(500) after 4010 ms", "The AI server returned an internal error. Please try again."},
    };
    for (const auto& [failure, text] : cases)
        EXPECT_EQ(kd::friendly_ai_error(failure), text) << failure;
}

Json completion(const Json& content) {
    return {
        {"id", "c1"},
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
}

TEST(AiConnectionTest, SendsTheTestRequestAndReturnsTheReplyUnchanged) {
    ScriptedHttpServer server({kdtest::json_response(200, "OK", completion(" Hello.\n"))});
    auto r = kd::test_ai_connection(server.base_url() + "/v1", std::string("sk-test"), "llama3");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, " Hello.\n");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sk-test");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    EXPECT_EQ(Json::parse(reqs[0].body),
              Json::parse(R"({"model":"llama3","temperature":0.3,"messages":[)"
                          R"({"role":"system","content":"You are a test."},)"
                          R"({"role":"user","content":"Say hello in one word."}]})"));

    // Without a key the client sends the placeholder.
    ASSERT_TRUE(kd::test_ai_connection(server.base_url(), std::nullopt, "m"));
    EXPECT_EQ(server.requests()[1].headers["authorization"], "Bearer unused");
}

TEST(AiConnectionTest, FailuresBecomeUserTexts) {
    HttpResponse redirect = kdtest::json_response(302, "Found", Json::object());
    redirect.headers.emplace_back("Location", "/elsewhere");
    HttpResponse not_json;
    not_json.chunks = {{"<html>oops</html>", {}}};
    HttpResponse huge;
    huge.chunks = {{std::string(1024 * 1024 + 1, ' '), {}}};
    const std::string generic =
        "An error occurred communicating with the AI provider. Please check your settings.";
    const std::pair<HttpResponse, std::string> cases[] = {
        {kdtest::json_response(401, "Unauthorized",
                               {{"error", {{"message", "Incorrect API key"}}}}),
         "Invalid API key. Please check your key and try again."},
        {kdtest::json_response(429, "Too Many Requests", {{"error", {{"type", "rate_limit"}}}}),
         "Rate limit exceeded. Please wait a moment and try again."},
        {kdtest::json_response(500, "Internal Server Error", Json::object()),
         "The AI server returned an internal error. Please try again."},
        {kdtest::json_response(200, "OK", {{"error", {{"message", "model gone"}}}}), generic},
        {kdtest::json_response(200, "OK", completion(nullptr)), generic},
        {kdtest::json_response(200, "OK", {{"choices", Json::array()}}), generic},
        {redirect, generic},
        {not_json, generic},
        {huge, generic},
    };
    for (const auto& [resp, text] : cases) {
        ScriptedHttpServer server({resp});
        EXPECT_EQ(kd::test_ai_connection(server.base_url(), std::nullopt, "m").error(), text)
            << resp.status;
        EXPECT_EQ(server.requests().size(), 1u);  // a redirect is not followed
    }
}

TEST(AiConnectionTest, RefusedAndSilentServers) {
    std::string closed_url;
    {
        ScriptedHttpServer gone({});
        closed_url = gone.base_url();
    }
    EXPECT_EQ(kd::test_ai_connection(closed_url, std::nullopt, "m").error(),
              "Could not connect to the AI server. Is it running?");

    HttpResponse silent;
    silent.silent = true;
    ScriptedHttpServer server({silent});
    EXPECT_EQ(kd::test_ai_connection(server.base_url(), std::nullopt, "m").error(),
              "Connection timed out. The AI server may be slow or unreachable.");
}

TEST(AiConnectionTest, PublicHttpIsRefusedBeforeSending) {
    EXPECT_EQ(kd::test_ai_connection("http://example.com/v1", std::nullopt, "m").error(),
              kHttpsOnly);
}

}  // namespace
