#pragma once

// Remote names are bytes; the window sees text. A byte that is not part of UTF-8 goes to the
// window as one code point of U+F780..U+F7FF (U+F700 plus the byte), and a name that already
// holds a character of that range has its bytes written the same way, so every listed name
// maps back to exactly the bytes the server sent.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kd {

// The window's text for a remote name or path.
std::string remote_name_to_text(std::string_view bytes);
// The bytes the server knows `text` by. A NUL is refused: the server cannot read such a path
// and drops the whole session over it.
Result<std::string> remote_path_from_text(std::string_view text);

inline constexpr const char* REMOTE_PATH_HAS_NUL = "Invalid path: contains a NUL character";

}  // namespace kd
