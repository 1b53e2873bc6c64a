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

// Lines that are no text are read past all the same; only text is quoted.
std::string shown(std::string_view line) {
    if (!is_text(line)) return {};
    std::string text = utf8_lossy(trim_white_space(utf8_prefix(line, kShownBytes)));
    if (line.size() > kShownBytes) text += "…";
    return text;
}

GreetingStep step(GreetingStep::Kind kind, std::string_view line = {}, std::size_t length = 0) {
    return GreetingStep{kind, length, shown(line), is_text(line)};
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
    const bool complete = eol != std::string_view::npos;
    std::string_view line = front.substr(0, eol);
    // A CR at the end of what came so far may be the start of the line's end.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos) return step(Kind::NotSsh);
    // A web server answers the client's version line with its own status line.
    if (line.starts_with("HTTP/")) return step(Kind::NotSsh, line);
    if (line.size() > GREETING_MAX_LINE)
        return step(Kind::TooLong, line.substr(0, GREETING_MAX_LINE));
    if (complete) return step(Kind::SkipLine, line, eol + 1);
    if (!at_end) return step(Kind::NeedMore, line);
    // The last words before the close refuse the connection, whatever ends them.
    return is_text(line) ? step(Kind::Refused, line) : step(Kind::NotSsh);
}

}  // namespace kd
