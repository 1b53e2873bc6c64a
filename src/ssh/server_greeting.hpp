#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd {

// Before its version line a server may send other lines, each ending in CR LF (RFC 4253
// 4.2). A line longer than this, or more lines than this, and the server is taken to send
// text that is not such lines.
inline constexpr std::size_t GREETING_MAX_LINE = 1024;
inline constexpr std::size_t GREETING_MAX_LINES = 64;

// What the bytes at the front of a connection, none of them taken yet, say about the server.
struct GreetingStep {
    enum class Kind {
        NeedMore,    // nothing to tell yet
        Version,     // the server's version line comes next
        SkipLine,    // a line before the version: take `length` bytes and look again
        Closed,      // the server ended the connection without a word
        Refused,     // the server said `line` and ended the connection (its end of line, CR
                     // LF, LF or none, is not part of it)
        NotSsh,      // another kind of server: bytes that are not text, or a web server's answer
        Unreadable,  // text before the version that is not lines ending in CR LF
    };
    Kind kind = Kind::NeedMore;
    std::size_t length = 0;
    std::string line;  // the server's words, fit to be shown
};

// `front`: the bytes not yet taken; `at_end`: the server sends nothing more.
GreetingStep scan_greeting(std::string_view front, bool at_end);

}  // namespace kd
