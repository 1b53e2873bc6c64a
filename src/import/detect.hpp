#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "import/records.hpp"

namespace kd {

inline constexpr std::size_t FORMAT_SNIFF_LENGTH = 4096;

// The format a user's format text names (compared lower-cased, not trimmed).
std::optional<ImportFormat> parse_import_format(std::string_view text);
// By the path's extension first, then by markers in the file's first 4,096 bytes.
std::optional<ImportFormat> detect_import_format(std::string_view path, std::string_view bytes);
// The trimmed path when it is absolute (Unix, home-relative, UNC or drive) and holds no
// control character; "~" is kept as written.
std::optional<std::string> filter_key_path(std::string_view path);

}  // namespace kd
