/*
 * Keeps a tab's chat history within a token budget and turns it into the message list of a
 * chat-completion request, counting tokens with the shared cl100k tokenizer. token_budget derives
 * the budget from max_context_tokens and the system prompt. push_history_message trims the oldest
 * history against that budget on every append. build_request_messages, while copying, cuts any
 * single message that is still over it.
 */
#include "ai/conversation.hpp"

#include <algorithm>
#include <cstdio>

#include "ai/tokenizer.hpp"

namespace kd {

namespace {

// Subtraction clamped at zero, so a system prompt or reserve larger than what is left gives 0
// instead of wrapping around.
std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// The first `limit` tokens of `ids` as text. A cut inside a multi-byte character keeps the
// longest whole-character prefix.
std::string truncate_to_tokens(const std::vector<TokenId>& ids, std::uint32_t limit) {
    std::span<const TokenId> head(ids.data(), std::min<std::size_t>(limit, ids.size()));
    auto bytes = tokenizer().decode_bytes(head);
    std::string text = bytes ? std::move(*bytes) : std::string();
    text.resize(valid_utf8_prefix(text));
    return text;
}

}  // namespace

std::string_view role_name(ChatRole role) {
    switch (role) {
        case ChatRole::System:
            return "system";
        case ChatRole::User:
            return "user";
        case ChatRole::Assistant:
            return "assistant";
    }
    // Reached only for a value outside the three enumerators, which falls back to the user role.
    return "user";
}

std::size_t count_tokens(std::string_view text) { return tokenizer().count(text); }

std::uint32_t token_budget(const Conversation& c) {
    auto s = static_cast<std::uint32_t>(
        std::min<std::size_t>(count_tokens(c.system_prompt), UINT32_MAX));
    std::uint32_t m = c.max_context_tokens;
    // For example, m = 2000 gives a reserve of 500, and a 150-token prompt leaves 2000 - 150 - 500
    // = 1350; m = 8000 caps the reserve at 1000.
    std::uint32_t reserve = std::min<std::uint32_t>(m / 4, 1000);
    std::uint32_t b = sat_sub(sat_sub(m, s), reserve);
    // Any b of 256 or less becomes 256, so even a zero max_context_tokens leaves a budget of 256.
    return b >= 257 ? b : 256;
}

void push_history_message(Conversation& c, std::string role, std::string content) {
    c.messages.push_back({std::move(role), std::move(content)});
    std::uint32_t budget = token_budget(c);
    std::vector<std::size_t> counts;
    counts.reserve(c.messages.size());
    std::size_t total = 0;
    for (const auto& m : c.messages) {
        counts.push_back(count_tokens(m.content));
        total += counts.back();
    }
    std::size_t drop = 0;
    // Dropping stops with one message left, the one just pushed, even if it alone is over budget;
    // build_request_messages truncates it later.
    while (total > budget && c.messages.size() - drop >= 2) {
        total -= std::min(total, counts[drop]);
        ++drop;
    }
    // Erased in one call after counting, so each message is tokenized once per push rather than
    // once per drop.
    c.messages.erase(c.messages.begin(), c.messages.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::vector<ChatMessage> build_request_messages(const Conversation& c) {
    std::uint32_t budget = token_budget(c);
    std::vector<ChatMessage> out;
    out.reserve(c.messages.size() + 1);
    out.push_back({ChatRole::System, c.system_prompt});
    for (const auto& m : c.messages) {
        ChatRole role;
        if (m.role == "user") {
            role = ChatRole::User;
        } else if (m.role == "assistant") {
            role = ChatRole::Assistant;
        } else {
            // Roles other than "user" and "assistant" are left out of the request, with a warning;
            // the history keeps them.
            std::fprintf(stderr,
                         "[WARN keldarion_lib::ai] ai: skipping message with unknown role %s\n",
                         m.role.c_str());
            continue;
        }
        auto ids = tokenizer().encode(m.content);
        // With a budget of 256 and a 300-token message, the first 256 tokens are decoded and the
        // suffix is appended; the suffix's own tokens are not counted.
        if (ids.size() > budget) {
            out.push_back({role, truncate_to_tokens(ids, budget) + "... [truncated]"});
        } else {
            out.push_back({role, m.content});
        }
    }
    return out;
}

}  // namespace kd
