#include "core/json_describe.hpp"

#include <cmath>
#include <cstdio>

#include "core/json_text.hpp"

namespace kd {

std::string format_float(double d) {
    char buf[64];
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
        std::snprintf(buf, sizeof buf, "%.1f", d);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%.17g", d);
    // Shortest text that reads back to the same double.
    for (int prec = 1; prec <= 17; ++prec) {
        char b2[64];
        std::snprintf(b2, sizeof b2, "%.*g", prec, d);
        if (std::strtod(b2, nullptr) == d) return b2;
    }
    return buf;
}

std::string message_excerpt(std::string_view s) {
    if (s.size() <= kMessageExcerpt) return std::string(s);
    std::size_t n = kMessageExcerpt;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n)) + "...";
}

std::string quote_for_message(const std::string& s) { return to_compact(Json(message_excerpt(s))); }

std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + format_float(v.get<double>()) + "`";
        case Json::value_t::string:
            return "string " + quote_for_message(v.get<std::string>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "bytes";
    }
}

std::string to_compact(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parse_json_message(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth >= JsonTextReader::kMaxDepth) return std::nullopt;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

}  // namespace kd
