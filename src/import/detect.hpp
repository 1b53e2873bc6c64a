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
// By the path's extension first, then by markers in the file's first 4,096 bytes; when those
// hold none, by the markers of a session list further on (a MobaXterm.ini keeps its settings
// before its bookmarks).
std::optional<ImportFormat> detect_import_format(std::string_view path, std::string_view bytes);
// A trimmed line that opens a MobaXterm bookmark section: "[Bookmarks]" or "[Bookmarks_N]",
// N a 32-bit decimal.
bool is_bookmark_header(std::string_view line);

// What becomes of a key-file path named in a file: the path to store, or why it is dropped
// (the text completes "the key ... is not carried over: ").
struct KeyPathVerdict {
    std::optional<std::string> path;
    std::string reason;
};
// The trimmed path when it is absolute on this computer (from "/" or "~"), holds no control
// character and is not a public key; a home folder written as ${HOME}, $HOME or ssh's %d is
// written "~" (the form the connection expands).
KeyPathVerdict judge_key_path(std::string_view path);
// judge_key_path's path alone: the preview and the import decide by the same rules.
std::optional<std::string> filter_key_path(std::string_view path);

}  // namespace kd
