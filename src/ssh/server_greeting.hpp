#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd {

// Before its version line a server may send other lines. They should end in CR LF (RFC 4253
// 4.2), but other clients take LF alone too, and any bytes in them; so up to this many lines
// of up to this many bytes each (the line's end not counted) are read past. Beyond either, the
// server is taken to send something else.
inline constexpr std::size_t GREETING_MAX_LINE = 8192;
inline constexpr std::size_t GREETING_MAX_LINES = 1024;

// What the bytes at the front of a connection, none of them taken yet, say about the server.
struct GreetingStep {
    enum class Kind {
        NeedMore,  // nothing to tell yet
        Version,   // the server's version line comes next
        SkipLine,  // a line before the version: take `length` bytes and look again
        Closed,    // the server ended the connection and nothing is left to read
        Refused,   // the server said `line` and ended the connection (its end of line, CR LF,
                   // LF or none, is not part of it)
        NotSsh,    // another kind of server: a NUL byte, a web server's answer, or bytes that
                   // are no text and then the end
        TooLong,   // a line before the version longer than GREETING_MAX_LINE
    };
    Kind kind = Kind::NeedMore;
    std::size_t length = 0;
    std::string line;  // the server's words, fit to be shown ("" when they are no text)
    bool text = true;  // the line is text (no control characters but the tab)
};

// `front`: the bytes not yet taken; `at_end`: the server sends nothing more.
GreetingStep scan_greeting(std::string_view front, bool at_end);

}  // namespace kd
