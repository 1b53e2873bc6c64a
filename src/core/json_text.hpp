#pragma once

// Strict JSON text reading and exact JSON text writing for the files the store keeps.
//
// The reader is a pull reader: record readers ask for the next value as the kind they
// expect, so that the first fault in document order (a syntax fault or a value of the
// wrong kind) is the one reported, with its place.
//
// Places are given as "{message} at line {L} column {C}": L counts lines from 1, C is the
// number of bytes of that line read when the fault was found, the offending byte included.
// So C is the 1-based byte column of the offending byte; at the end of the text it is the
// column of the last byte (0 when the text ends right after a line feed, or is empty).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_describe.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"

namespace kd {

// A scalar read from text. Integers too large for 64 bits keep their digits so that
// messages can show them as written.
struct JsonScalar {
    Json value;               // null, boolean, integer, floating point or string
    std::string big_integer;  // non-empty: an integer outside the 64-bit range, as digits

    // "null", "integer `5`", "string \"x\"", ... as in the reader's messages.
    std::string describe() const;
};

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, std::uint32_t cp);

class JsonTextReader {
  public:
    enum class ValueKind { Object, Array, Scalar };

    // Objects and arrays may nest this deep minus one; deeper fails.
    static constexpr int kMaxDepth = 128;

    // The text must outlive the reader.
    explicit JsonTextReader(std::string_view text) : text_(text) {}

    // Skips whitespace and tells what the next value is. Fails at the end of the text
    // or on a byte that cannot begin a value.
    Result<ValueKind> peek_value();

    // Object: begin_object consumes `{`; next_key yields each key (with its `:` consumed,
    // the reader then stands before the member's value) and false once `}` is consumed.
    Result<void> begin_object();
    Result<bool> next_key(std::string& key);

    // Array: begin_array consumes `[`; next_element is true when an element follows (the
    // reader stands on it) and false once `]` is consumed.
    Result<void> begin_array();
    Result<bool> next_element();

    // Reads the scalar that peek_value announced.
    Result<JsonScalar> read_scalar();

    // Reads and syntax-checks one value of any kind, keeping nothing.
    Result<void> skip_value();

    // Only whitespace may follow the document.
    Result<void> finish();

    // The message with the place where reading stands: after the last byte consumed.
    std::string located(std::string_view message) const { return located_at(message, pos_); }
    // The message with the place of the next byte (the one a peek stopped on) included.
    std::string located_next(std::string_view message) const;
    // The message with the place `end` (index one past the last byte read).
    std::string located_at(std::string_view message, std::size_t end) const;

  private:
    void skip_ws();
    tl::unexpected<std::string> fail(std::string_view message, std::size_t end) const {
        return err(located_at(message, end));
    }
    Result<void> enter(char open);
    Result<std::string> read_string_raw(const char* eof_message);
    Result<JsonScalar> read_number();
    Result<JsonScalar> read_literal();
    Result<std::uint32_t> read_hex4();

    struct Frame {
        bool first = true;
    };

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = kMaxDepth;
    std::vector<Frame> frames_;
};

// Typed values from text, refusing other kinds with "invalid type: {}, expected {}".
Result<std::string> read_text_value(JsonTextReader& r);
Result<std::optional<std::string>> read_opt_text_value(JsonTextReader& r);
Result<bool> read_bool_value(JsonTextReader& r);
// Integers: "invalid value: integer `{}`, expected {kind}" outside [min, max],
// "invalid type: floating point `{}`, expected {kind}" for fractions and exponents.
Result<std::uint64_t> read_unsigned_value(JsonTextReader& r, std::uint64_t max, const char* kind);
Result<std::int64_t> read_signed_value(JsonTextReader& r, std::int64_t min, std::int64_t max,
                                       const char* kind);

// "invalid type: {what}, expected {expected}" for the value at the reader, placed at that
// value (an object or array at its opening bracket, a scalar after its last byte).
tl::unexpected<std::string> invalid_type_here(JsonTextReader& r, std::string_view expected);

// The shape of a record for the generic object/array reader.
struct FieldSpec {
    std::string_view key;
    bool required_in_object = true;  // absent from an object: error, else the default stays
    bool required_in_array = true;   // array ended before it: error, else the default stays
    std::string_view alias = {};     // a former name read as this member
};

struct RecordSpec {
    std::string_view name;           // "struct Session"
    std::string_view with_elements;  // "struct Session with 8 elements"
    std::span<const FieldSpec> fields;
};

// Reads a record given as an object (any order, unknown keys skipped, duplicates and
// missing members refused) or as an array of its members in order. The callback reads
// member `index` from the reader (text) or from the element (value) into the caller's
// record, whose members hold their defaults beforehand.
using TextMemberReader = std::function<Result<void>(JsonTextReader&, std::size_t index)>;
using ValueMemberReader = std::function<Result<void>(const Json&, std::size_t index)>;
Result<void> read_record(JsonTextReader& r, const RecordSpec& layout,
                         const TextMemberReader& member);
// From a parsed value object members are visited in ascending byte order of their keys;
// a surplus array element gives "invalid length {total}, expected fewer elements in array".
Result<void> read_record(const Json& v, const RecordSpec& layout, const ValueMemberReader& member);

// Writes JSON text in the compact form or the pretty form (two spaces per level, ": "
// between key and value, empty containers as [] and {}, no final line break). Texts are
// escaped minimally: `"`, `\` and U+0000-U+001F only; bytes that are not UTF-8 are
// written as U+FFFD so the output always reads back.
class JsonTextWriter {
  public:
    explicit JsonTextWriter(bool pretty) : pretty_(pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k);
    void string(std::string_view s);
    void opt_string(const std::optional<std::string>& s);
    void null();
    void boolean(bool b);
    void integer(std::int64_t n);
    void unsigned_integer(std::uint64_t n);
    // The shortest text that reads back as the same 32-bit value; null when not finite.
    void float32(float f);

    // A key and its value at once.
    void string_member(std::string_view k, std::string_view v) { key(k), string(v); }
    void opt_string_member(std::string_view k, const std::optional<std::string>& v) {
        key(k), opt_string(v);
    }
    void integer_member(std::string_view k, std::int64_t n) { key(k), integer(n); }
    void unsigned_member(std::string_view k, std::uint64_t n) { key(k), unsigned_integer(n); }
    void float32_member(std::string_view k, float f) { key(k), float32(f); }

    std::string take() { return std::move(out_); }
    const std::string& text() const { return out_; }

  private:
    void open(char c);
    void close(char c);
    void before_value();
    void newline_indent(std::size_t level);
    void quoted(std::string_view s);

    bool pretty_;
    bool after_key_ = false;
    std::vector<std::size_t> counts_;  // items written per open container
    std::string out_;
};

}  // namespace kd
