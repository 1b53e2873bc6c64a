#pragma once

// Strict JSON text reading for the files the store keeps.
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_describe.hpp"
#include "core/result.hpp"

namespace kd {

// A scalar read from text. Integers too large for 64 bits keep their digits so that
// messages can show them as written.
struct JsonScalar {
    Json value;               // null, boolean, integer, floating point or string
    std::string big_integer;  // non-empty: an integer outside the 64-bit range, as digits

    // "null", "integer `5`", "string \"x\"", ... as in the reader's messages.
    std::string describe() const;
};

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

}  // namespace kd
