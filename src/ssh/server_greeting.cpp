#include "ssh/server_greeting.hpp"

#include "core/utf8.hpp"

namespace kd {

namespace {

constexpr std::string_view kVersion = "SSH-";
// What of a server's line goes into a message.
constexpr std::size_t kShownBytes = 200;

// Text is what a person could have typed: no control characters but the tab.
bool is_text(std::string_view line) {
    for (unsigned char c : line) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

std::string shown(std::string_view line) {
    std::string text = utf8_lossy(trim_white_space(utf8_prefix(line, kShownBytes)));
    if (line.size() > kShownBytes) text += "…";
    return text;
}

GreetingStep step(GreetingStep::Kind kind, std::string_view line = {}, std::size_t length = 0) {
    return GreetingStep{kind, length, shown(line)};
}

}  // namespace

GreetingStep scan_greeting(std::string_view front, bool at_end) {
    using Kind = GreetingStep::Kind;
    if (front.empty()) return step(at_end ? Kind::Closed : Kind::NeedMore);
    const std::string_view head = front.substr(0, kVersion.size());
    if (head == kVersion) return step(Kind::Version);
    // A version line on its way.
    if (kVersion.starts_with(head) && !at_end) return step(Kind::NeedMore);

    const auto eol = front.find('\n');
    std::string_view line = front.substr(0, eol);
    const bool cr = line.ends_with('\r');
    if (cr) line.remove_suffix(1);
    if (!is_text(line)) return step(Kind::NotSsh);
    // A web server answers the client's version line with its own status line.
    if (line.starts_with("HTTP/")) return step(Kind::NotSsh, line);
    if (eol == std::string_view::npos && front.size() >= GREETING_MAX_LINE)
        return step(Kind::Unreadable, line);
    // The last words before the close refuse the connection, whatever ends them.
    const bool last = eol == std::string_view::npos || eol + 1 == front.size();
    if (last && at_end) return step(Kind::Refused, line);
    // A line's end may be on its way, and after a line ending in LF alone, the close.
    if (last && (eol == std::string_view::npos || !cr)) return step(Kind::NeedMore, line);
    if (!cr || eol + 1 > GREETING_MAX_LINE) return step(Kind::Unreadable, line);
    return step(Kind::SkipLine, line, eol + 1);
}

}  // namespace kd
