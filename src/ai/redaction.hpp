#pragma once

#include <string>
#include <string_view>

namespace kd {

inline constexpr std::string_view REDACTED_TEXT = "[REDACTED]";

// Terminal text with what looks like secrets replaced by "[REDACTED]": private-key blocks (also
// inside JSON strings, and key bodies whose BEGIN line is not in the text), values of names that
// say secret (DB_PASS=, "password": "...", password: rest of a YAML line), passwords and tokens
// given to clients on their command line (mysql -pX, --password X, openssl -passin pass:X,
// htpasswd -b), prompts that echo a typed secret, HTTP credential headers, the user-info of
// URLs, and provider tokens by their prefix and shape wherever they stand. Everything else
// comes back byte for byte.
std::string redact_terminal_context(std::string_view text);

// "[REDACTED]" for a word shaped like a provider's access token; otherwise the word with the
// tokens and URL user-info inside it replaced.
std::string redact_token_word(std::string_view word);

}  // namespace kd
