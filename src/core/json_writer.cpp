/*
 * Builds JSON text in out_ as the caller calls the open, key, value and close methods in document
 * order; the calls must nest correctly, and each key must be followed by exactly one value.
 * counts_ keeps one item counter per open container, and after_key_ marks that the next value
 * belongs to the key just written. Together these decide where commas and pretty-print line breaks
 * go. Every string passes through quoted, which escapes quoting and control bytes and replaces
 * bytes that are not UTF-8.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "core/utf8.hpp"

namespace kd {

void JsonTextWriter::newline_indent(std::size_t level) {
    out_.push_back('\n');
    out_.append(level * 2, ' ');
}

// A value right after its key gets no comma or line break and stays on the key's line. At top
// level (counts_ empty) nothing is written. Otherwise a comma comes before every item but the
// first, then in pretty mode a line break indented to the depth. For example, the second key of a
// top-level object, with counts_ = {1}, gets ",\n  ".
void JsonTextWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_.push_back(',');
    if (pretty_) newline_indent(counts_.size());
}

void JsonTextWriter::open(char c) {
    before_value();
    out_.push_back(c);
    counts_.push_back(0);
}

// An empty container closes right after its opener, giving {} or []. A non-empty one closes on a
// new line at its parent's depth.
void JsonTextWriter::close(char c) {
    std::size_t items = counts_.back();
    counts_.pop_back();
    if (pretty_ && items > 0) newline_indent(counts_.size());
    out_.push_back(c);
}

// Keys are the items that counts_ counts inside objects; the flag set here makes the value skip
// the separator the key has already written.
void JsonTextWriter::key(std::string_view k) {
    before_value();
    quoted(k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void JsonTextWriter::string(std::string_view s) {
    before_value();
    quoted(s);
}

void JsonTextWriter::opt_string(const std::optional<std::string>& s) {
    if (s)
        string(*s);
    else
        null();
}

void JsonTextWriter::null() {
    before_value();
    out_ += "null";
}

void JsonTextWriter::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void JsonTextWriter::integer(std::int64_t n) {
    before_value();
    out_ += std::to_string(n);
}

void JsonTextWriter::unsigned_integer(std::uint64_t n) {
    before_value();
    out_ += std::to_string(n);
}

void JsonTextWriter::float32(float f) {
    // null() calls before_value itself, so this return must come before the call below, or the
    // separator would be written twice.
    if (!std::isfinite(f)) return null();
    before_value();
    char buf[32];
    // to_chars with no format gives the shortest round-trip text for a float, which fits well
    // within 32 bytes.
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    out_.append(buf, r.ptr);
}

void JsonTextWriter::quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = p[i];
        // A non-ASCII byte begins either a complete UTF-8 sequence, copied as is, or is replaced
        // by U+FFFD one byte at a time, so decoding resumes at the next byte.
        if (c >= 0x80) {
            std::size_t bad = 0;
            int len = utf8_sequence(p + i, s.size() - i, bad);
            if (len > 0) {
                out_.append(s.substr(i, static_cast<std::size_t>(len)));
                i += static_cast<std::size_t>(len);
            } else {
                out_ += "\xEF\xBF\xBD";
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\t':
                out_ += "\\t";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\r':
                out_ += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out_ += "\\u00";
                    out_.push_back(kHex[c >> 4]);
                    out_.push_back(kHex[c & 0xF]);
                } else {
                    out_.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out_.push_back('"');
}

}  // namespace kd
