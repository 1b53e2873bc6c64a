#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Length of the text of `n` bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// Writes the text of `bytes` at `out`, which has room for base64_encoded_size(bytes.size()):
// for callers that frame the text without copying it again.
void base64_encode_to(std::string_view bytes, char* out);

// Strict: padding must be present and canonical, and the unused bits of the last symbol must
// be zero. The error text describes the fault, e.g. "Invalid symbol 33, offset 4.",
// "Invalid input length: 5", "Invalid last symbol 66, offset 2." or "Invalid padding".
Result<std::string> base64_decode(std::string_view text);
Result<std::vector<std::uint8_t>> base64_decode_bytes(std::string_view text);

}  // namespace kd
