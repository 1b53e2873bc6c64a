#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd {

inline constexpr std::string_view SYSTEM_PROMPT =
    "You are a Linux/Unix terminal assistant embedded in an SSH client application.\n"
    "Your role is to help users with:\n"
    "- Translating natural language into shell commands\n"
    "- Explaining errors and suggesting fixes\n"
    "- Analyzing logs and system output\n"
    "- Writing scripts and configuration files\n"
    "\n"
    "Rules:\n"
    "- Be concise and direct\n"
    "- Always show the exact command to run\n"
    "- Wrap commands in code blocks\n"
    "- Warn about destructive commands (rm -rf, dd, etc.)\n"
    "- If a command needs sudo, mention it\n"
    "- When unsure, ask for clarification rather than guessing";

struct HistoryMessage {
    std::string role;  // "user" or "assistant"
    std::string content;
    bool operator==(const HistoryMessage&) const = default;
};

// One tab's chat. The budget is fixed when the conversation is made.
struct Conversation {
    std::vector<HistoryMessage> messages;
    std::string system_prompt = std::string(SYSTEM_PROMPT);
    std::uint32_t max_context_tokens = 0;
};

enum class ChatRole { System, User, Assistant };

// One message of a chat-completion request.
struct ChatMessage {
    ChatRole role;
    std::string content;
    bool operator==(const ChatMessage&) const = default;
};

std::string_view role_name(ChatRole role);

// cl100k token count with special tokens allowed.
std::size_t count_tokens(std::string_view text);

// Tokens the history may use: what is left of max_context_tokens after the system prompt and
// a reserve for the answer (a quarter below 4000, else 1000), never below 256.
std::uint32_t token_budget(const Conversation& c);

// Appends a message, then drops the oldest ones while the history is over budget; the newest
// message always stays.
void push_history_message(Conversation& c, std::string role, std::string content);

// The system message, then the history; a message over budget is cut to the budget's tokens
// plus "... [truncated]". The history itself is not changed.
std::vector<ChatMessage> build_request_messages(const Conversation& c);

}  // namespace kd
