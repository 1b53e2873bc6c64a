/*
 * Builds the wording of argument error messages and parses JSON messages arriving from outside.
 * `describe_json` names a value by its kind, showing numbers and a quoted excerpt of strings;
 * `format_float` and `message_excerpt` keep that text short. `parse_json_message` first scans the
 * raw text for nesting depth, then parses it with a callback that records keys seen twice in each
 * object. For objects nested inside the message, the callback replaces such a member with a binary
 * value of a private subtype. `repeated_key_in` later finds that mark wherever it sits.
 */
#include "core/json_describe.hpp"

#include <cmath>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "core/json_text.hpp"
#include "core/utf8.hpp"

namespace kd {

std::string format_float(double d) {
    char buf[64];
    // Whole values below 1e16 print with one decimal, so 22 gives "22.0".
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
    // `utf8_prefix` cuts at no more than 64 bytes without splitting a UTF-8 sequence, then "..."
    // is added.
    return std::string(utf8_prefix(s, kMessageExcerpt)) + "...";
}

// Encoding the excerpt as a JSON string adds the quotes and escapes control characters.
std::string quote_for_message(const std::string& s) { return to_compact(Json(message_excerpt(s))); }

std::string invalid_type_text(std::string_view what, std::string_view expected) {
    std::string m = "invalid type: ";
    m.append(what);
    m += ", expected ";
    m.append(expected);
    return m;
}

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
        // Binary and any other remaining kinds read as "bytes".
        default:
            return "bytes";
    }
}

std::string to_compact(const Json& v) {
    // Indent -1 gives compact output and ensure_ascii false keeps UTF-8. The replace handler turns
    // invalid UTF-8 into U+FFFD instead of throwing.
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// A value JSON text cannot produce, so nothing parsed can pass for it.
constexpr std::uint64_t kRepeatedKeyMark = 0x6b64;

Json repeated_key_mark(const std::string& key) {
    // The key's bytes become the binary payload, so `repeated_key_in` can return the name itself.
    return Json::binary(Json::binary_t::container_type(key.begin(), key.end()), kRepeatedKeyMark);
}

}  // namespace

// Walks arrays and objects depth first, checking members in iteration order; nlohmann's default
// object keeps its keys sorted.
std::optional<std::string> repeated_key_in(const Json& v) {
    if (v.is_binary()) {
        const auto& b = v.get_binary();
        if (b.has_subtype() && b.subtype() == kRepeatedKeyMark)
            return std::string(b.begin(), b.end());
        return std::nullopt;
    }
    if (!v.is_structured()) return std::nullopt;
    for (const auto& item : v) {
        if (auto k = repeated_key_in(item)) return k;
    }
    return std::nullopt;
}

std::optional<Json> parse_json_message(std::string_view text) {
    // Counts brackets outside strings, skipping the character after each backslash, and refuses
    // the text once depth reaches the reader's limit, so the recursive parser never sees deeper
    // nesting. Unbalanced brackets are left for the parser to reject.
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
    // Keys met so far in each open object, and the ones met again.
    struct Open {
        std::unordered_set<std::string> keys;
        std::vector<std::string> repeated;
    };
    std::vector<Open> open;
    auto watch = [&](int level, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case Json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                // The `insert` fails for a second occurrence; each later repeat is listed again,
                // which only causes an extra overwrite.
                if (!open.back().keys.insert(key).second) open.back().repeated.push_back(key);
                break;
            }
            case Json::parse_event_t::object_end:
                // Depth 0 is the message's own object, which keeps the parser's last value for a
                // repeated key; nested objects get the mark.
                if (level > 0) {
                    for (const auto& key : open.back().repeated)
                        parsed[key] = repeated_key_mark(key);
                }
                open.pop_back();
                break;
            default:
                break;
        }
        // Returning true keeps every parsed element.
        return true;
    };
    // With exceptions off, malformed text gives a discarded value instead of throwing.
    Json v = Json::parse(text, watch, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

}  // namespace kd
