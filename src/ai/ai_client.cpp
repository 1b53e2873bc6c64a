/*
 * Talks to a chat-completions HTTP API: it checks a base URL and temperature, builds a client
 * holding them with the key and model, serializes a message list into a JSON request body, posts
 * it and takes the first choice's message text from the reply. create_ai_client must succeed
 * before build_chat_request, chat_completions_url and chat_headers are used; ai_complete_once
 * chains those three through http_post_collect and wipes the header copies of the key afterwards.
 * Failures come back as text, which friendly_ai_error maps to user-facing messages by the status
 * codes and phrases it finds. test_ai_connection runs the whole path once with fixed test messages
 * and a fixed timeout.
 */
#include "ai/ai_client.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ai/http_client.hpp"
#include "core/json_describe.hpp"
#include "core/utf8.hpp"
#include "session_store/session_store.hpp"

namespace kd {

namespace {

// Only A to Z are changed, so bytes of any other character, multi-byte ones included, pass through
// untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// "+"? digits, value at most 255.
std::optional<unsigned> read_octet(std::string_view s) {
    // Leading zeros are accepted, so "010" reads as 10; a sign other than one leading plus, or any
    // other non-digit, rejects the octet.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // The limit is checked after every digit, so a long run of digits is rejected before the
        // unsigned value can overflow: "256" fails on its third digit.
        if (v > 255) return std::nullopt;
    }
    return v;
}

// Accepts only dotted text with exactly four decimal octets; names, empty pieces such as in
// "10..0.1", and three- or five-part forms all give false.
bool is_private_ipv4(std::string_view host) {
    std::array<unsigned, 4> o{};
    std::size_t n = 0, start = 0;
    for (;;) {
        auto dot = host.find('.', start);
        // Checked before reading a piece, so a fifth piece, as in "1.2.3.4.5", rejects the host
        // instead of writing past the array.
        if (n == 4) return false;
        // For the last piece dot is npos, which as a substr length takes the rest of the text.
        auto v = read_octet(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (!v) return false;
        o[n++] = *v;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (n != 4) return false;
    return o[0] == 10 || o[0] == 127 || (o[0] == 169 && o[1] == 254) ||
           (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

// Only the text prefix is checked, not the full address: fc and fd for unique local addresses, fe8
// to feb for link-local; it expects lowercase text, which its caller provides.
bool is_local_ipv6(std::string_view host) {
    if (host.starts_with("fc") || host.starts_with("fd")) return true;
    return host.size() >= 3 && host.starts_with("fe") &&
           (host[2] == '8' || host[2] == '9' || host[2] == 'a' || host[2] == 'b');
}

// The IPv6 prefix test is applied only to bracketed hosts, so a name such as "fd.example" outside
// brackets is not taken as local.
bool is_local_host(std::string_view host_text, bool bracketed) {
    std::string host = ascii_lower(host_text);
    if (host == "localhost" || host == "0.0.0.0" || host == "::1") return true;
    if (is_private_ipv4(host)) return true;
    return bracketed && is_local_ipv6(host);
}

// The float's shortest decimal form as a double, so 0.3f is sent as 0.3 rather than
// 0.30000001192092896.
double shortest_double(float f) {
    // The float overload of to_chars writes the shortest text that reads back to the same float,
    // and strtod turns that text into the nearest double; if formatting fails, the float is
    // widened as is.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    if (ec != std::errc()) return f;
    return std::strtod(std::string(buf, end).c_str(), nullptr);
}

}  // namespace

// Appends each string field among message, type and code in that order, each after ": ", so
// {"message":"bad key","code":"x"} gives ": bad key: x"; fields of other types are skipped, and
// neither an object nor a string gives empty text.
std::string provider_error_detail(const Json& e) {
    std::string text;
    if (e.is_object()) {
        for (const char* key : {"message", "type", "code"}) {
            if (e.contains(key) && e[key].is_string()) text += ": " + e[key].get<std::string>();
        }
    } else if (e.is_string()) {
        text += ": " + e.get<std::string>();
    }
    return text;
}

// The body is parsed without exceptions, so a body that is not JSON yields just "HTTP status 502
// Bad Gateway", with the provider's detail only when an error member exists.
std::string http_status_failure(const HttpReply& reply) {
    std::string text = "HTTP status " + std::to_string(reply.status);
    if (!reply.reason.empty()) text += " " + reply.reason;
    Json body = Json::parse(reply.body, nullptr, false);
    if (body.is_object() && body.contains("error")) text += provider_error_detail(body["error"]);
    return text;
}

// The scheme is matched without regard to case, the host is taken from the text between "://" and
// the first slash, question mark or hash, and plain http is allowed only for local hosts.
Result<void> validate_base_url(std::string_view url) {
    url = trim_white_space(url);
    if (url.empty()) return err("Base URL must not be empty.");
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return err("Base URL must start with http:// or https://");
    std::string scheme = ascii_lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return err("Base URL scheme must be http or https.");
    std::string_view rest = url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return err("Base URL must include a host.");
    // Anything up to the last at sign is user information, so "a@b@host" leaves "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host;
    bool bracketed = false;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return err("Malformed IPv6 host in base URL.");
        // For "[]" this yields an empty host, which the check below rejects.
        host = authority.substr(1, close - 1);
        bracketed = true;
    } else {
        auto colon = authority.rfind(':');
        host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
    }
    if (host.empty()) return err("Base URL must include a host.");
    if (scheme == "https") return {};
    if (!is_local_host(host, bracketed)) return err("Base URL must use https for non-local hosts.");
    return {};
}

// NaN and infinities fail isfinite; both ends, 0 and 2, are allowed.
bool temperature_in_range(float t) { return std::isfinite(t) && t >= 0.0f && t <= 2.0f; }

Result<AiClient> create_ai_client(std::string_view base_url,
                                  std::optional<std::string_view> api_key, std::string_view model,
                                  float temperature) {
    // Temperature is checked before the URL, so a request failing both reports only the
    // temperature.
    if (!temperature_in_range(temperature)) return err(std::string(kTemperatureText));
    if (auto v = validate_base_url(base_url); !v) return err(v.error());
    AiClient client;
    client.api_base = std::string(trim_white_space(base_url));
    // An absent or empty key is replaced with PLACEHOLDER_API_KEY, so the Authorization header
    // always carries some value.
    std::string key(api_key && !api_key->empty() ? *api_key : PLACEHOLDER_API_KEY);
    client.api_key = SecretString(std::move(key));
    client.model = std::string(model);
    client.temperature = temperature;
    return client;
}

Result<std::string> build_chat_request(const AiClient& client,
                                       std::span<const ChatMessage> messages, bool stream) {
    // Any Json::exception raised while building or dumping the body, for instance on content the
    // serializer refuses, becomes an error result instead of escaping.
    try {
        Json body = Json::object();
        body["model"] = client.model;
        Json list = Json::array();
        for (const auto& m : messages) {
            list.push_back({{"role", role_name(m.role)}, {"content", m.content}});
        }
        body["messages"] = std::move(list);
        // Sent as the float's shortest decimal form, so a stored 0.7f goes out as 0.7.
        body["temperature"] = shortest_double(client.temperature);
        // The stream member is left out entirely when not streaming.
        if (stream) body["stream"] = true;
        return body.dump();
    } catch (const Json::exception& e) {
        return err(std::string("Failed to build request: ") + e.what());
    }
}

// The stored base is trimmed but otherwise used verbatim, with the path appended directly.
std::string chat_completions_url(const AiClient& client) {
    return client.api_base + "/chat/completions";
}

std::vector<std::string> chat_headers(const AiClient& client) {
    // The key is copied into a plain header string here; callers that post these headers are left
    // to wipe them, as ai_complete_once does.
    return {"Content-Type: application/json", "Authorization: Bearer " + client.api_key.str()};
}

Result<std::string> ai_complete_once(const AiClient& client, std::span<const ChatMessage> messages,
                                     std::chrono::milliseconds timeout, const CancelFlag* cancel) {
    auto body = build_chat_request(client, messages);
    if (!body) return err(body.error());
    HttpPost req{chat_completions_url(client), chat_headers(client), std::move(*body), timeout,
                 cancel};
    // The reply body is limited to MAX_TEST_RESPONSE_BYTES by the collecting call.
    auto reply = http_post_collect(req, MAX_TEST_RESPONSE_BYTES);
    // Done straight after the post and before any result check, so the bearer copy is wiped on the
    // failure paths as well.
    for (auto& h : req.headers) wipe_string(h);
    if (!reply) return err(reply.error());
    if (reply->status < 200 || reply->status >= 300) return err(http_status_failure(*reply));
    Json answer = Json::parse(reply->body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object())
        return err("Invalid response body: not a JSON object");
    // A success status whose body still carries an error member is reported like an HTTP failure,
    // with the provider's detail.
    if (answer.contains("error")) return err(http_status_failure(*reply));
    // Only choices[0].message.content as a string counts; a missing or empty choices list, a
    // missing message, or null content all give the same error.
    auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty() ||
        !(*choices)[0].is_object()) {
        return err("No response content from model");
    }
    const Json& first = (*choices)[0];
    auto message = first.find("message");
    if (message == first.end() || !message->is_object())
        return err("No response content from model");
    auto content = message->find("content");
    if (content == message->end() || !content->is_string())
        return err("No response content from model");
    return content->get<std::string>();
}

// The first matching test wins, so text holding both 401 and "timed out" reports the key; timeouts
// are tested before 500.
std::string friendly_ai_error(std::string_view f) {
    auto has = [&](std::string_view s) { return f.find(s) != std::string_view::npos; };
    // A status code counts only as a number of its own, not inside a port, a size or a time.
    auto has_code = [&](std::string_view code) {
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        // The search resumes one past each hit, so "port 4010, status 401" passes over the 401
        // inside 4010 and still finds the later standalone 401.
        for (auto at = f.find(code); at != std::string_view::npos; at = f.find(code, at + 1)) {
            bool before = at > 0 && digit(f[at - 1]);
            bool after = at + code.size() < f.size() && digit(f[at + code.size()]);
            if (!before && !after) return true;
        }
        return false;
    };
    if (has_code("401") || has("Unauthorized"))
        return "Invalid API key. Please check your key and try again.";
    if (has_code("403") || has("Forbidden"))
        return "Access denied. Your API key may not have permission for this model.";
    if (has_code("404") || has("Not Found")) return "Model not found. Please check the model name.";
    if (has_code("429") || has("rate_limit") || has("Rate limit"))
        return "Rate limit exceeded. Please wait a moment and try again.";
    if (has("Connection refused") || has("connection refused"))
        return "Could not connect to the AI server. Is it running?";
    if (has("timeout") || has("timed out")) return std::string(kTimedOutText);
    if (has_code("500") || has("Internal Server Error"))
        return "The AI server returned an internal error. Please try again.";
    return "An error occurred communicating with the AI provider. Please check your settings.";
}

// The key is moved into a SecretString, and only a view of it reaches create_ai_client; it is
// reset right after, before the request is sent.
Result<std::string> test_ai_connection(std::string_view base_url,
                                       std::optional<std::string> api_key, std::string_view model) {
    std::optional<SecretString> key;
    if (api_key) key.emplace(std::move(*api_key));
    std::optional<std::string_view> key_view;
    if (key) key_view = key->view();
    auto client = create_ai_client(base_url, key_view, model, TEST_TEMPERATURE);
    key.reset();
    if (!client) return err(client.error());
    const ChatMessage messages[] = {{ChatRole::System, std::string(TEST_SYSTEM_MESSAGE)},
                                    {ChatRole::User, std::string(TEST_USER_MESSAGE)}};
    // One request with the fixed connection-test timeout and no cancel flag.
    auto reply = ai_complete_once(*client, messages, CONNECTION_TEST_TIMEOUT);
    if (!reply) {
        // The deadline is ours; its text must not depend on how the client words it.
        if (reply.error() == "Request timed out") return err(std::string(kTimedOutText));
        // Every other failure text, including HTTP status texts and transport errors, is reduced
        // to one of friendly_ai_error's fixed messages.
        return err(friendly_ai_error(reply.error()));
    }
    return reply;
}

}  // namespace kd
