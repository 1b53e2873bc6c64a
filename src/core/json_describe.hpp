#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kd {

using Json = nlohmann::json;

// How a JSON value is named inside "invalid type" / "invalid value" messages.
std::string describe_json(const Json& v);

// Quotes a text for use inside such a message: "string \"abc\"".
std::string quote_for_message(const std::string& s);

// Formats a floating point value the way messages show it ("22.0", "1.5", "1e300").
std::string format_float(double d);

// Compact JSON text of a value (invalid UTF-8 replaced, never throws).
std::string to_compact(const Json& v);

inline std::string json_null() { return "null"; }
inline std::string json_bool(bool b) { return b ? "true" : "false"; }
inline std::string json_text(const std::string& s) { return to_compact(Json(s)); }

}  // namespace kd
