#pragma once

// Text helpers shared by the import readers: decoding foreign files into UTF-8, Unicode
// trimming and lower-casing, and the small number readers their formats use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace kd {

// The bytes themselves when they are valid UTF-8, else utf8_lossy of them kept in `storage`.
std::string_view as_utf8(std::string_view bytes, std::string& storage);

// A file written by another program, as text. A byte-order mark decides; UTF-16 without one is
// known by a NUL in one of its first two bytes; the encoding an XML declaration names is
// honoured; otherwise valid UTF-8 is UTF-8. Anything else is read in the encoding its text
// looks like (ICU's charset detector), and where the detector is not sure, as windows-1252,
// which is then only a guess.
struct FileText {
    std::string_view text;
    // The line of the first byte that is not UTF-8 when the encoding was detected or guessed
    // (0: declared, or UTF-8).
    std::size_t line = 0;
    std::string encoding;  // the encoding detected; empty when guessed
};
FileText decode_file_text(std::string_view bytes, std::string& storage);
// What the file's readers say about an encoding detected or guessed; nullopt for a file whose
// encoding was known.
std::optional<std::string> encoding_warning(const FileText& file);

// windows-1252 to UTF-8; every byte decodes (the five unassigned ones to their C1 controls).
std::string windows1252_to_utf8(std::string_view bytes);
// UTF-16 to UTF-8; unpaired surrogates and an odd last byte become U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);

// Full Unicode lower-casing of UTF-8 text.
std::string lower_case(std::string_view s);

// `s` without Unicode white space at both ends; a stray byte is not white space.
inline std::string_view trim(std::string_view s) {
    return trim_white_space(s, StrayByte::AsReplacement);
}

// C0 and C1 controls and DEL: never part of a name, host, user or path read from a file.
inline bool is_control_character(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

inline bool holds_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (is_control_character(next_code_point(s, i))) return true;
    return false;
}

// Calls `fn(line)` for each line: lines end at a carriage return, a line feed or the pair of
// them, so a file written with any of the three conventions (or a mix) splits the same way; a
// last line without an ending is included (an empty text has no line).
template <class F>
void for_each_line(std::string_view text, F&& fn) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            fn(text.substr(pos));
            return;
        }
        fn(text.substr(pos, end - pos));
        pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
}

// How many line endings `text` holds, counted as for_each_line ends lines (a CR LF once).
inline std::size_t count_line_breaks(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        n += text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'));
    return n;
}

// Splits at every `sep`, keeping at most `max_parts` parts (what follows the last kept part
// is not read); always at least one part.
std::vector<std::string_view> split_all(std::string_view s, char sep,
                                        std::size_t max_parts = static_cast<std::size_t>(-1));

// Decimal 0 to `max` with an optional leading "+", digits only.
std::optional<std::uint32_t> parse_decimal(std::string_view s, std::uint32_t max);
// A TCP port in decimal, as above, up to 65,535.
std::optional<std::uint16_t> parse_port(std::string_view s);

}  // namespace kd
