/*
 * A pull reader over JSON text, for callers that walk a message themselves. They peek at the kind
 * of the next value, open objects and arrays, pull keys and elements one at a time, read scalars,
 * and call `finish` to reject trailing text. The position lives in `pos_`; each open container has
 * a Frame recording whether its first member was read, and `remaining_depth_` drops on entry and
 * rises on close to bound nesting. Errors are Results whose text ends with a line and column. The
 * free `*_value` readers turn the scalar at the reader into a typed value, using the same wording
 * as args.cpp, and report integers too large for 64 bits by their digits.
 */
#include "core/json_reader.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "core/args.hpp"
#include "core/utf8.hpp"

namespace kd {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

// strtod in the "C" locale, whatever the process locale is: the number text is JSON's.
double c_strtod(const std::string& s) {
    // The locale is created once and reused, so a process locale with ',' as its decimal mark
    // cannot stop strtod at the '.' of a JSON number.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

std::string JsonScalar::describe() const {
    // The kept lexeme shows an integer too large for 64 bits exactly, instead of as the double
    // approximation.
    if (!big_integer.empty()) return "integer `" + big_integer + "`";
    return describe_json(value);
}

std::string JsonTextReader::located_at(std::string_view message, std::size_t end) const {
    end = std::min(end, text_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::string out(message);
    out += " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
    return out;
}

std::string JsonTextReader::located_next(std::string_view message) const {
    // Points at the byte at `pos_`, which has not yet been consumed.
    return located_at(message, pos_ + 1);
}

void JsonTextReader::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Classifies the value by its first byte only and consumes nothing but whitespace; a malformed
// literal such as "nul" is caught later by `read_literal`.
Result<JsonTextReader::ValueKind> JsonTextReader::peek_value() {
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing a value", text_.size());
    char c = text_[pos_];
    if (c == '{') return ValueKind::Object;
    if (c == '[') return ValueKind::Array;
    if (c == '"' || c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n')
        return ValueKind::Scalar;
    return fail("expected value", pos_ + 1);
}

Result<void> JsonTextReader::enter(char open) {
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != open) return fail("expected value", pos_ + 1);
    // Depth is taken before the bracket is consumed; `next_key` and `next_element` give it back
    // when they consume the closing bracket.
    if (--remaining_depth_ <= 0) return fail("recursion limit exceeded", pos_ + 1);
    ++pos_;
    frames_.push_back(Frame{});
    return {};
}

Result<void> JsonTextReader::begin_object() { return enter('{'); }
Result<void> JsonTextReader::begin_array() { return enter('['); }

// Returns false after consuming '}' and closing the frame. It returns true after consuming the key
// and its ':', leaving the value for the caller, who must read or skip it before calling again.
Result<bool> JsonTextReader::next_key(std::string& key) {
    Frame& f = frames_.back();
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing an object", text_.size());
    char c = text_[pos_];
    if (c == '}') {
        ++pos_;
        frames_.pop_back();
        ++remaining_depth_;
        return false;
    }
    if (!f.first) {
        // Every member after the first needs a comma, and a '}' right after a comma, as in
        // {"a":1,}, is a trailing comma.
        if (c != ',') return fail("expected `,` or `}`", pos_ + 1);
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return fail("EOF while parsing an object", text_.size());
        c = text_[pos_];
        if (c == '}') return fail("trailing comma", pos_ + 1);
    }
    f.first = false;
    if (c != '"') return fail("key must be a string", pos_ + 1);
    ++pos_;
    auto k = read_string_raw("EOF while parsing a string");
    if (!k) return err(k.error());
    key = std::move(*k);
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing an object", text_.size());
    if (text_[pos_] != ':') return fail("expected `:`", pos_ + 1);
    ++pos_;
    return true;
}

// Same protocol as `next_key` for arrays: false after consuming ']', true with the element left in
// place for the caller.
Result<bool> JsonTextReader::next_element() {
    Frame& f = frames_.back();
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing a list", text_.size());
    char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        frames_.pop_back();
        ++remaining_depth_;
        return false;
    }
    if (!f.first) {
        if (c != ',') return fail("expected `,` or `]`", pos_ + 1);
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return fail("EOF while parsing a value", text_.size());
        if (text_[pos_] == ']') return fail("trailing comma", pos_ + 1);
    }
    f.first = false;
    return true;
}

Result<std::uint32_t> JsonTextReader::read_hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a string", text_.size());
        char c = text_[pos_];
        std::uint32_t d;
        // Accepts either case; for example "00e9" gives 233.
        if (c >= '0' && c <= '9')
            d = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return fail("invalid escape", pos_ + 1);
        v = v * 16 + d;
        ++pos_;
    }
    return v;
}

// Expects `pos_` just past the opening quote and leaves it past the closing quote. `eof_message`
// lets callers word the end-of-input error for their context.
Result<std::string> JsonTextReader::read_string_raw(const char* eof_message) {
    std::string out;
    const std::size_t n = text_.size();
    for (;;) {
        // Copy a run of plain bytes at once.
        std::size_t run = pos_;
        while (run < n) {
            auto c = static_cast<unsigned char>(text_[run]);
            // Bytes that are neither ASCII printable nor quote or backslash stop the run and are
            // handled one at a time below.
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++run;
        }
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;
        if (pos_ >= n) return fail(eof_message, n);
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c < 0x20)
            return fail("control character (\\u0000-\\u001F) found while parsing a string",
                        pos_ + 1);
        if (c >= 0x80) {
            std::size_t bad = 0;
            // A negative length is reported as end of input, and zero as an invalid code point at
            // the byte `bad` points to within the sequence.
            int len = utf8_sequence(reinterpret_cast<const unsigned char*>(text_.data()) + pos_,
                                    n - pos_, bad);
            if (len < 0) return fail(eof_message, n);
            if (len == 0) return fail("invalid unicode code point", pos_ + bad + 1);
            out.append(text_.substr(pos_, static_cast<std::size_t>(len)));
            pos_ += static_cast<std::size_t>(len);
            continue;
        }
        // Escape.
        ++pos_;
        if (pos_ >= n) return fail(eof_message, n);
        char e = text_[pos_++];
        switch (e) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                auto cp = read_hex4();
                if (!cp) return err(cp.error());
                std::uint32_t code = *cp;
                // A trailing surrogate with no leading one before it is refused.
                if (code >= 0xDC00 && code <= 0xDFFF)
                    return fail("invalid unicode code point", pos_);
                if (code >= 0xD800 && code <= 0xDBFF) {
                    // A leading surrogate must be followed by the escape of a trailing one.
                    if (pos_ >= n) return fail(eof_message, n);
                    if (text_[pos_] != '\\') return fail("unexpected end of hex escape", pos_ + 1);
                    ++pos_;
                    if (pos_ >= n) return fail(eof_message, n);
                    if (text_[pos_] != 'u') return fail("unexpected end of hex escape", pos_ + 1);
                    ++pos_;
                    auto low = read_hex4();
                    if (!low) return err(low.error());
                    if (*low < 0xDC00 || *low > 0xDFFF)
                        return fail("lone leading surrogate in hex escape", pos_);
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, code);
                break;
            }
            default:
                return fail("invalid escape", pos_);
        }
    }
}

// Follows the JSON number grammar: an optional minus, then 0 or a digit run, then an optional
// fraction and an optional exponent, each needing at least one digit. A leading zero such as "01"
// fails.
Result<JsonScalar> JsonTextReader::read_number() {
    const std::size_t n = text_.size();
    const std::size_t start = pos_;
    bool negative = false, is_float = false;
    auto need_digit = [&]() -> Result<void> {
        if (pos_ >= n) return fail("EOF while parsing a value", n);
        if (!is_digit(text_[pos_])) return fail("invalid number", pos_ + 1);
        return {};
    };
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
        if (auto d = need_digit(); !d) return err(d.error());
    }
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < n && is_digit(text_[pos_])) return fail("invalid number", pos_ + 1);
    } else {
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < n && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (auto d = need_digit(); !d) return err(d.error());
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (auto d = need_digit(); !d) return err(d.error());
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    const std::string_view lexeme = text_.substr(start, pos_ - start);
    const char* first = lexeme.data();
    const char* last = first + lexeme.size();
    JsonScalar s;
    // Negative integers parse as int64 and others as uint64. One that overflows keeps its text in
    // `big_integer` and still gets a double value, so 18446744073709551616 carries both.
    if (!is_float) {
        if (negative) {
            std::int64_t v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec == std::errc() && r.ptr == last) {
                s.value = Json(v);
                return s;
            }
        } else {
            std::uint64_t v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec == std::errc() && r.ptr == last) {
                s.value = Json(v);
                return s;
            }
        }
        s.big_integer = std::string(lexeme);
    }
    double d = c_strtod(std::string(lexeme));
    // Only overflow to infinity fails, as with 1e400; underflow toward zero is accepted.
    if (std::isinf(d)) return fail("number out of range", pos_);
    s.value = Json(d);
    return s;
}

Result<JsonScalar> JsonTextReader::read_literal() {
    const std::size_t n = text_.size();
    std::string_view word;
    Json value;
    // `read_scalar` only gets here on 't', 'f' or 'n', so the default branch is "null" and `value`
    // stays null.
    switch (text_[pos_]) {
        case 't':
            word = "true";
            value = true;
            break;
        case 'f':
            word = "false";
            value = false;
            break;
        default:
            word = "null";
            break;
    }
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (pos_ + i >= n) return fail("EOF while parsing a value", n);
        // For example "tru" at the end of the text reports EOF, while "trux" reports "expected
        // ident".
        if (text_[pos_ + i] != word[i]) return fail("expected ident", pos_ + i + 1);
    }
    pos_ += word.size();
    JsonScalar s;
    s.value = std::move(value);
    return s;
}

Result<JsonScalar> JsonTextReader::read_scalar() {
    auto k = peek_value();
    if (!k) return err(k.error());
    if (*k != ValueKind::Scalar) return fail("expected value", pos_ + 1);
    char c = text_[pos_];
    if (c == '"') {
        ++pos_;
        auto str = read_string_raw("EOF while parsing a string");
        if (!str) return err(str.error());
        JsonScalar s;
        s.value = Json(std::move(*str));
        return s;
    }
    if (c == '-' || is_digit(c)) return read_number();
    return read_literal();
}

// Walks containers through the same `begin_*`/`next_*` calls as a caller would, so the depth limit
// also bounds this recursion.
Result<void> JsonTextReader::skip_value() {
    auto k = peek_value();
    if (!k) return err(k.error());
    switch (*k) {
        case ValueKind::Object: {
            if (auto b = begin_object(); !b) return b;
            std::string key;
            for (;;) {
                auto more = next_key(key);
                if (!more) return err(more.error());
                if (!*more) return {};
                if (auto s = skip_value(); !s) return s;
            }
        }
        case ValueKind::Array: {
            if (auto b = begin_array(); !b) return b;
            for (;;) {
                auto more = next_element();
                if (!more) return err(more.error());
                if (!*more) return {};
                if (auto s = skip_value(); !s) return s;
            }
        }
        case ValueKind::Scalar: {
            auto s = read_scalar();
            if (!s) return err(s.error());
            return {};
        }
    }
    return {};
}

Result<void> JsonTextReader::finish() {
    skip_ws();
    if (pos_ < text_.size()) return fail("trailing characters", pos_ + 1);
    return {};
}

// For an object or array the error points at the opening bracket, which is not consumed. A scalar
// is read first so that the message can describe it.
tl::unexpected<std::string> invalid_type_here(JsonTextReader& r, std::string_view expected) {
    auto k = r.peek_value();
    if (!k) return err(k.error());
    if (*k == JsonTextReader::ValueKind::Object)
        return err(r.located_next(invalid_type_text("map", expected)));
    if (*k == JsonTextReader::ValueKind::Array)
        return err(r.located_next(invalid_type_text("sequence", expected)));
    auto s = r.read_scalar();
    if (!s) return err(s.error());
    return err(r.located(invalid_type_text(s->describe(), expected)));
}

namespace {

// The scalar at the reader, or the "invalid type" error for an object or array there.
Result<JsonScalar> scalar_or_invalid(JsonTextReader& r, std::string_view expected) {
    auto k = r.peek_value();
    if (!k) return err(k.error());
    if (*k != JsonTextReader::ValueKind::Scalar) return invalid_type_here(r, expected);
    return r.read_scalar();
}

}  // namespace

Result<std::string> read_text_value(JsonTextReader& r) {
    auto s = scalar_or_invalid(r, "a string");
    if (!s) return err(s.error());
    // The move leaves the scalar's string empty, which is harmless because the scalar is
    // discarded.
    if (!s->value.is_string()) return err(r.located(invalid_type_text(s->describe(), "a string")));
    return std::move(s->value.get_ref<std::string&>());
}

Result<std::optional<std::string>> read_opt_text_value(JsonTextReader& r) {
    auto s = scalar_or_invalid(r, "a string");
    if (!s) return err(s.error());
    // Only a literal null counts as absent; every other non-string is an invalid type.
    if (s->value.is_null() && s->big_integer.empty()) return std::optional<std::string>();
    if (!s->value.is_string()) return err(r.located(invalid_type_text(s->describe(), "a string")));
    return std::optional<std::string>(std::move(s->value.get_ref<std::string&>()));
}

Result<bool> read_bool_value(JsonTextReader& r) {
    auto s = scalar_or_invalid(r, "a boolean");
    if (!s) return err(s.error());
    if (!s->value.is_boolean())
        return err(r.located(invalid_type_text(s->describe(), "a boolean")));
    return s->value.get<bool>();
}

Result<std::uint64_t> read_unsigned_value(JsonTextReader& r, std::uint64_t max, const char* kind) {
    auto s = scalar_or_invalid(r, kind);
    if (!s) return err(s.error());
    // Digits beyond 64 bits are out of range for any kind and are reported exactly as written.
    if (!s->big_integer.empty())
        return err(r.located("invalid value: integer `" + s->big_integer + "`, expected " + kind));
    // The bound and the float check are those of args.cpp; only the position is added here.
    auto v = read_unsigned(s->value, max, kind);
    if (!v) return err(r.located(v.error()));
    return *v;
}

Result<std::int64_t> read_signed_value(JsonTextReader& r, std::int64_t min, std::int64_t max,
                                       const char* kind) {
    auto s = scalar_or_invalid(r, kind);
    if (!s) return err(s.error());
    if (!s->big_integer.empty())
        return err(r.located("invalid value: integer `" + s->big_integer + "`, expected " + kind));
    auto v = read_signed(s->value, min, max, kind);
    if (!v) return err(r.located(v.error()));
    return *v;
}

}  // namespace kd
