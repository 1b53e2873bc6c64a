#pragma once

#include <string>
#include <string_view>

namespace kd {

inline constexpr std::string_view REDACTED_TEXT = "[REDACTED]";

// Terminal text with what looks like secrets replaced by "[REDACTED]": private-key blocks,
// the values after keywords such as "password=" or "Authorization:", and words shaped like
// access tokens. Everything else comes back byte for byte.
std::string redact_terminal_context(std::string_view text);

// "[REDACTED]" for a word shaped like a vendor's access token, else the word.
std::string redact_token_word(std::string_view word);

}  // namespace kd
