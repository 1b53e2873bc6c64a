/*
 * Converts remote name bytes to UTF-8 text and back without losing any byte. When reading, each
 * byte that is not part of valid UTF-8 becomes the three-byte code point U+F700 plus that byte.
 * Each byte of a character already in U+F780..U+F7FF is escaped the same way, so an escape can
 * never be confused with a real character. remote_path_from_text turns every such escape back into
 * its single byte.
 */
#include "files/remote_names.hpp"

#include "core/utf8.hpp"

namespace kd {

namespace {

constexpr std::uint32_t kEscapeBase = 0xF700;
constexpr std::uint32_t kEscapeFirst = kEscapeBase + 0x80;
constexpr std::uint32_t kEscapeLast = kEscapeBase + 0xFF;

void put_escape(std::string& out, unsigned char b) {
    // Only bytes of 0x80 or above reach here. For example, byte 0xC3 becomes U+F7C3, which is
    // written as EF 9F 83.
    const std::uint32_t cp = kEscapeBase + b;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

// The caller must already know that p starts a valid three-byte sequence.
std::uint32_t three_byte_point(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0] & 0x0F) << 12) |
           (static_cast<std::uint32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
}

}  // namespace

std::string remote_name_to_text(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (p[i] < 0x80) {
            out += static_cast<char>(p[i++]);
            continue;
        }
        std::size_t bad = 0;
        int len = utf8_sequence(p + i, bytes.size() - i, bad);
        // With no positive length, only the lead byte is escaped; the scan goes on at the next
        // byte.
        if (len <= 0) {
            put_escape(out, p[i++]);
            continue;
        }
        // Each of the character's three bytes is escaped on its own, so the reverse mapping gives
        // the original three bytes.
        const bool reserved = len == 3 && three_byte_point(p + i) >= kEscapeFirst &&
                              three_byte_point(p + i) <= kEscapeLast;
        for (int k = 0; k < len; ++k, ++i) {
            if (reserved)
                put_escape(out, p[i]);
            else
                out += static_cast<char>(p[i]);
        }
    }
    return out;
}

Result<std::string> remote_path_from_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return err(REMOTE_PATH_HAS_NUL);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad = 0;
        // Every escape in U+F780..U+F7FF begins with the lead byte 0xEF.
        if (p[i] == 0xEF && utf8_sequence(p + i, text.size() - i, bad) == 3) {
            const std::uint32_t cp = three_byte_point(p + i);
            if (cp >= kEscapeFirst && cp <= kEscapeLast) {
                // Subtracting the base leaves the byte 0x80..0xFF.
                out += static_cast<char>(cp - kEscapeBase);
                i += 3;
                continue;
            }
        }
        out += static_cast<char>(p[i++]);
    }
    return out;
}

}  // namespace kd
