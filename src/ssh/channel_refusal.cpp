/*
 * Recognizes a server's refusal to open a channel from libssh's error code and message prefix, and
 * words it as kSessionRefused followed by the server's own text.
 */
#include "ssh/channel_refusal.hpp"

namespace kd {

namespace {

// The library's form: "Channel opening failure: channel 44 error (2) open failed".
constexpr std::string_view kRefusal = "Channel opening failure";

}  // namespace

bool channel_refused(ssh_session s) {
    return ssh_get_error_code(s) == SSH_REQUEST_DENIED &&
           std::string_view(ssh_get_error(s)).starts_with(kRefusal);
}

std::string channel_open_error(ssh_session s) {
    std::string text = ssh_get_error(s);
    if (!channel_refused(s)) return text;
    std::string out(kSessionRefused);
    // The server's words follow the first ") " after the prefix; in the sample form that gives
    // "open failed". Nothing is appended when no text follows.
    auto close = text.find(") ", kRefusal.size());
    if (close != std::string::npos && close + 2 < text.size())
        out += " (the server said: " + text.substr(close + 2) + ")";
    return out;
}

}  // namespace kd
