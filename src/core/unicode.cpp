/*
 * Decodes UTF-8 loosely, by the lead byte alone, and tests code points against the White_Space
 * set; white_space_len_at joins the two to measure one space character.
 */
#include "core/unicode.hpp"

namespace kd {

char32_t decode_utf8_at(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of s reads as its lead byte alone and advances one.
    if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::size_t white_space_len_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    std::size_t j = i;
    // j ends past the character read, so j - i is its byte count.
    return is_white_space(decode_utf8_at(s, j)) ? j - i : 0;
}

}  // namespace kd
