#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kd {

using Json = nlohmann::json;

// How a JSON value is named inside "invalid type" / "invalid value" messages.
std::string describe_json(const Json& v);
// "invalid type: {what}, expected {expected}".
std::string invalid_type_text(std::string_view what, std::string_view expected);

// Quotes a text for use inside such a message: "string \"abc\"". A long text is cut to its
// first kMessageExcerpt bytes and "..." (a 10 MB value must not come back as a 10 MB error).
std::string quote_for_message(const std::string& s);
inline constexpr std::size_t kMessageExcerpt = 64;
// The text, or its first kMessageExcerpt bytes (whole UTF-8 sequences) and "...".
std::string message_excerpt(std::string_view s);

// Formats a floating point value the way messages show it ("22.0", "1.5", "1e300").
std::string format_float(double d);

// Compact JSON text of a value (invalid UTF-8 replaced, never throws).
std::string to_compact(const Json& v);

// Parses a message from outside (the page, the driver's input). Nesting deeper than the
// strict reader's limit is refused before parsing: copying or printing such a value would
// recurse once per level. nullopt for malformed or too deep text.
//
// A key given twice in an object inside the message (its own members keep the last) leaves
// a mark in place of that member's value, which repeated_key_in finds: whoever reads that
// part then refuses it instead of silently taking one of the two.
std::optional<Json> parse_json_message(std::string_view text);

// The first key marked as repeated anywhere in `v` (members in key order, then depth).
std::optional<std::string> repeated_key_in(const Json& v);

inline std::string json_null() { return "null"; }
inline std::string json_bool(bool b) { return b ? "true" : "false"; }
inline std::string json_text(const std::string& s) { return to_compact(Json(s)); }

}  // namespace kd
