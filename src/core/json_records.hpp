#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "core/json_reader.hpp"

namespace kd {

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

}  // namespace kd
