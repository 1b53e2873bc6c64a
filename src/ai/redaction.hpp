#pragma once

#include <string>
#include <string_view>

namespace kd {

inline constexpr std::string_view REDACTED_TEXT = "[REDACTED]";

// Terminal text with what looks like secrets replaced by "[REDACTED]": private-key blocks (also
// inside JSON strings, and key bodies whose BEGIN line is not in the text, PuTTY private lines),
// values of names that say secret (DB_PASS=, "password": "...", password: rest of a YAML line,
// define('NAME', 'v'), connection-string fields) and of names that say key when the value has
// a secret's shape, passwords and tokens given to clients on their command line (mysql -pX,
// --password X, openssl -passin pass:X, htpasswd -b, rabbitmqctl add_user, lftp -u) or fed to
// them (echo X | sudo -S, chpasswd <<< u:X), .netrc and .pgpass lines, prompts that echo a
// typed secret, HTTP credential headers, the user-info of URLs, provider tokens by their prefix
// and shape, and any run of base64-like text with the shape of random data (less the public
// kinds: digests, SSH public keys, certificates). Everything else comes back byte for byte.
std::string redact_terminal_context(std::string_view text);

// "[REDACTED]" for a word shaped like a provider's access token; otherwise the word with the
// tokens and URL user-info inside it replaced.
std::string redact_token_word(std::string_view word);

}  // namespace kd
