#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai/conversation.hpp"
#include "core/json_describe.hpp"
#include "core/result.hpp"
#include "crypto/crypto.hpp"

namespace kd {

class CancelFlag;
struct HttpReply;

inline constexpr std::uint32_t MIN_CONTEXT_TOKENS = 256;
inline constexpr std::uint32_t MAX_CONTEXT_TOKENS = 2'000'000;
inline constexpr std::string_view PLACEHOLDER_API_KEY = "unused";

inline constexpr std::chrono::seconds CONNECTION_TEST_TIMEOUT{10};
inline constexpr float TEST_TEMPERATURE = 0.3f;
inline constexpr std::string_view TEST_SYSTEM_MESSAGE = "You are a test.";
inline constexpr std::string_view TEST_USER_MESSAGE = "Say hello in one word.";
// The connection test reads no more of the answer than this.
inline constexpr std::size_t MAX_TEST_RESPONSE_BYTES = 1024 * 1024;

inline constexpr std::string_view kContextTokensText =
    "Max context tokens must be between 256 and 2,000,000.";
inline constexpr std::string_view kTemperatureText = "Temperature must be between 0.0 and 2.0";
inline constexpr std::string_view kTimedOutText =
    "Connection timed out. The AI server may be slow or unreachable.";

// The assistant's settings. The copy the manager keeps never holds the key.
struct AiConfig {
    std::string provider;
    std::string base_url;
    std::optional<std::string> api_key;
    std::string model;
    std::uint32_t max_context_tokens = 0;
    float temperature = 0.0f;
};

// The connection to one OpenAI-compatible endpoint; replaced as a whole, never changed.
struct AiClient {
    std::string api_base;  // the validated base URL, trimmed
    SecretString api_key;  // "unused" when none was given
    std::string model;
    float temperature = 0.0f;
};

// The first broken rule's text: empty, no "://", scheme other than http(s), no host, an
// unclosed IPv6 bracket, or plain http to a host that is not local.
Result<void> validate_base_url(std::string_view url);

bool temperature_in_range(float t);

Result<AiClient> create_ai_client(std::string_view base_url,
                                  std::optional<std::string_view> api_key, std::string_view model,
                                  float temperature);

// The chat-completion body: model, messages and temperature (and "stream": true when asked),
// or "Failed to build request: {}".
Result<std::string> build_chat_request(const AiClient& client,
                                       std::span<const ChatMessage> messages, bool stream = false);

// base URL + "/chat/completions".
std::string chat_completions_url(const AiClient& client);
// Content-Type and the bearer key.
std::vector<std::string> chat_headers(const AiClient& client);

// Text of the first choice of one non-streamed completion, or the client's failure text. The
// answer body is read up to MAX_TEST_RESPONSE_BYTES; `timeout` bounds the whole exchange.
Result<std::string> ai_complete_once(const AiClient& client, std::span<const ChatMessage> messages,
                                     std::chrono::milliseconds timeout,
                                     const CancelFlag* cancel = nullptr);

// ": <message>: <type>: <code>" from a provider's error object (or error string).
std::string provider_error_detail(const Json& error);
// "HTTP status 401 Unauthorized: <provider's message>" from an error answer.
std::string http_status_failure(const HttpReply& reply);

// One of eight fixed user texts chosen by substrings of a failure text.
std::string friendly_ai_error(std::string_view failure);

// Asks the endpoint for a one-word greeting with a throw-away client: the reply, or a user
// text. `api_key` is wiped once the client holds its own copy.
Result<std::string> test_ai_connection(std::string_view base_url,
                                       std::optional<std::string> api_key, std::string_view model);

}  // namespace kd
