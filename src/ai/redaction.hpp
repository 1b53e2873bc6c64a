#pragma once

#include <string>
#include <string_view>

namespace kd {

inline constexpr std::string_view REDACTED_TEXT = "[REDACTED]";

// Terminal text with what looks like secrets replaced by "[REDACTED]": private-key blocks,
// the values after keywords such as "password=" or "Authorization:" (also inside longer names
// such as AWS_SECRET_ACCESS_KEY), passwords given to common clients on their command line
// (mysql -pX, sshpass -p X), and words shaped like access tokens. Everything else comes back
// byte for byte.
std::string redact_terminal_context(std::string_view text);

// "[REDACTED]" for a word shaped like a vendor's access token; otherwise the word with any AWS
// access key ID in it and the password of a URL's user part replaced.
std::string redact_token_word(std::string_view word);

}  // namespace kd
