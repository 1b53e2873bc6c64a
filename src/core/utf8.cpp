/*
 * Validates, repairs, cuts, encodes and decodes UTF-8 text. utf8_sequence is the strict check,
 * with the well-formed ranges of the UTF-8 standard; utf8_error reports its first fault,
 * utf8_lossy patches faults with U+FFFD, and utf8_next decodes through it. The space helpers read
 * stray bytes as StrayByte chooses, and trim_white_space decodes only where an end is not plain
 * ASCII.
 */
#include "core/utf8.hpp"

namespace kd {

int utf8_sequence(const unsigned char* p, std::size_t avail, std::size_t& bad) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    int len;
    // Bounds for the second byte only; the third and fourth are always 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0 and C1 could only start overlong two-byte forms, so leads begin at C2.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // E0 followed by 80..9F would be an overlong three-byte form.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        // F0 with 80..8F would be overlong; F4 above 8F would pass U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // A continuation byte, C0, C1 or F5 and above as lead: the lead itself is the fault.
        bad = 0;
        return 0;
    }
    for (int i = 1; i < len; ++i) {
        // Input ending before a byte is checked gives -1; a wrong byte seen first gives 0, so E2
        // 41 with two bytes left is 0 with bad 1.
        if (static_cast<std::size_t>(i) >= avail) return -1;
        unsigned char b = p[i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            bad = static_cast<std::size_t>(i);
            return 0;
        }
    }
    return len;
}

namespace {

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        int len = utf8_sequence(bytes(s) + i, s.size() - i, bad);
        if (len > 0) {
            i += static_cast<std::size_t>(len);
            continue;
        }
        if (len < 0) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        // E2 82 41 at index 3 reads as an invalid sequence of 2 bytes from index 3.
        return "invalid utf-8 sequence of " + std::to_string(bad == 0 ? 1 : bad) +
               " bytes from index " + std::to_string(i);
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // Runs of ASCII at once: the common case of large imported files.
        std::size_t run = i;
        while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
        out.append(s.substr(i, run - i));
        i = run;
        if (i >= s.size()) break;
        std::size_t bad = 0;
        int len = utf8_sequence(bytes(s) + i, s.size() - i, bad);
        if (len > 0) {
            out.append(s.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
            continue;
        }
        // One U+FFFD, as its UTF-8 bytes, stands for the whole malformed prefix.
        out += "\xEF\xBF\xBD";
        // A truncated tail ends the text; otherwise the bytes before the offending one are dropped
        // and decoding resumes at it: E2 82 41 gives U+FFFD then A.
        i = len < 0 ? s.size() : i + (bad == 0 ? 1 : bad);
    }
    return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // Backs off while the first byte left out is a continuation byte: 61 C3 A9 cut at 2 gives 61.
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 gives C3 A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::uint32_t utf8_next(std::string_view s, std::size_t& i) {
    const unsigned char* p = bytes(s) + i;
    std::size_t bad = 0;
    int len = utf8_sequence(p, s.size() - i, bad);
    // Malformed, truncated or ASCII: one byte, read as itself; i must be below s.size().
    if (len <= 1) {
        ++i;
        return p[0];
    }
    // 0x7F >> len keeps the lead's payload bits: 1F for two bytes, 0F for three, 07 for four.
    std::uint32_t cp = p[0] & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    i += static_cast<std::size_t>(len);
    return cp;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
    const std::size_t at = i;
    std::uint32_t cp = utf8_next(s, i);
    // One byte consumed and not ASCII: it started no valid sequence.
    return i - at == 1 && cp >= 0x80 ? 0xFFFD : cp;
}

bool is_unicode_space(std::uint32_t cp) {
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    switch (cp) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

namespace {

std::uint32_t next_reading(std::string_view s, std::size_t& i, StrayByte stray) {
    // With AsItself a lone A0 byte reads as U+00A0 and counts as space; with AsReplacement it
    // reads as U+FFFD and does not.
    return stray == StrayByte::AsReplacement ? next_code_point(s, i) : utf8_next(s, i);
}

}  // namespace

std::size_t white_space_len_at(std::string_view s, std::size_t i, StrayByte stray) {
    if (i >= s.size()) return 0;
    std::size_t j = i;
    return is_unicode_space(next_reading(s, j, stray)) ? j - i : 0;
}

namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

std::string_view trim_white_space(std::string_view s, StrayByte stray) {
    // ASCII ends are settled without decoding; only text ending in a multi-byte character is
    // walked from the start (a UTF-8 tail cannot be read backwards safely when ill-formed).
    std::size_t begin = 0;
    while (begin < s.size()) {
        if (static_cast<unsigned char>(s[begin]) < 0x80) {
            if (!is_ascii_space(s[begin])) break;
            ++begin;
            continue;
        }
        std::size_t next = begin;
        if (!is_unicode_space(next_reading(s, next, stray))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin && is_ascii_space(s[end - 1])) --end;
    // A last byte that is ASCII and not a space ends the text as it is, with no decoding.
    if (end == begin || static_cast<unsigned char>(s[end - 1]) < 0x80)
        return s.substr(begin, end - begin);
    // last marks the end of the latest non-space character, so trailing spaces are cut there: 61
    // C2 A0 gives 61.
    std::size_t last = begin, i = begin;
    while (i < end) {
        if (!is_unicode_space(next_reading(s, i, stray))) last = i;
    }
    return s.substr(begin, last - begin);
}

}  // namespace kd
