#pragma once

#include <cstddef>
#include <string_view>

namespace kd {

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes count as themselves.
char32_t decode_utf8_at(std::string_view s, std::size_t& i);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Byte length of the white-space character at `i`, or 0 when there is none.
std::size_t white_space_len_at(std::string_view s, std::size_t i);

}  // namespace kd
