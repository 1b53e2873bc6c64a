#pragma once

// Text helpers of the remote tools' parsers. White space is Unicode White_Space throughout;
// the numbers follow one strict form (no blanks, no signs but a single leading "+").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace kd::remote {

inline std::string_view trim(std::string_view s) { return trim_white_space(s); }

// The runs of non-space text, left to right. With `max_pieces`, the last piece is the rest of
// the text after the space that follows the one before it, inner space included.
std::vector<std::string_view> split_ws(std::string_view s, std::size_t max_pieces = 0);

// Lines at each line feed, one carriage return before it dropped; a final line feed makes
// no further empty line.
std::vector<std::string_view> split_lines(std::string_view s);

// Cuts at every occurrence of `sep` (n occurrences give n + 1 pieces).
std::vector<std::string_view> split_on(std::string_view s, std::string_view sep);

bool contains(std::string_view s, std::string_view part);

// Decimal digits after an optional single "+", within the type's range.
std::optional<std::uint32_t> parse_u32(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);
// Decimal or exponent notation with an optional sign, or the words inf, infinity and nan in
// any case; out-of-range values become infinity or zero.
std::optional<float> parse_f32(std::string_view s);
std::optional<double> parse_f64(std::string_view s);

}  // namespace kd::remote
