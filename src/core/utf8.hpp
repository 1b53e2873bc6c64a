#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kd {

// Length of the well-formed UTF-8 sequence at p[0] (1 to 4), 0 when it is malformed (with
// `bad` the offset of the offending byte), -1 when the input ends inside it.
int utf8_sequence(const unsigned char* p, std::size_t avail, std::size_t& bad);

// Nothing when `s` is valid UTF-8, else the decoder's description of the first fault:
// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from
// index {}".
std::optional<std::string> utf8_error(std::string_view s);

// `s` with every malformed sequence (its longest valid-looking prefix) replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The longest start of `s` of at most `max_bytes` bytes that ends between two UTF-8 sequences.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, std::uint32_t cp);

// Decodes the code point at s[i] and advances `i`; a byte that starts no valid sequence reads
// as itself and advances by one (so a stray 0x85 or 0xA0 reads as white space).
std::uint32_t utf8_next(std::string_view s, std::size_t& i);
// As utf8_next, but a byte that starts no valid sequence reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Unicode White_Space.
bool is_unicode_space(std::uint32_t cp);

// How a byte that starts no valid sequence is read when looking for white space.
enum class StrayByte {
    AsItself,       // as utf8_next does
    AsReplacement,  // as next_code_point does
};

// Byte length of the white-space character at s[i], 0 when there is none (or i is past the
// end).
std::size_t white_space_len_at(std::string_view s, std::size_t i,
                               StrayByte stray = StrayByte::AsItself);

// `s` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view s, StrayByte stray = StrayByte::AsItself);

}  // namespace kd
