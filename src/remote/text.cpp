/*
 * Splitting and strict number reading for the remote parsers. Every piece returned is a view into
 * the caller's text, so that text must outlive it. Space is found with white_space_len_at, and
 * words are stepped through with utf8_next. Integers are read digit by digit; floats go through
 * from_chars after a character check.
 */
#include "remote/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/utf8.hpp"

namespace kd::remote {

namespace {

// Advances over a run of white space, by the length white_space_len_at reports each time, until it
// reports 0.
std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        std::size_t n = white_space_len_at(s, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}

std::size_t skip_word(std::string_view s, std::size_t i) {
    while (i < s.size() && white_space_len_at(s, i) == 0) utf8_next(s, i);
    return i;
}

// Tests before multiplying whether v * 10 + d would pass the maximum. For 32 bits, v = 429496729
// with d = 5 gives 4294967295, while d = 6 is refused. "+" alone, a "-" or a blank gives nothing.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        T d = static_cast<T>(c - '0');
        if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
        v = static_cast<T>(v * 10 + d);
    }
    return v;
}

// Only the letters of s are lower-cased (ASCII only), so word must be given in lower case.
bool is_word(std::string_view s, std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// "-inf" gives minus infinity, and "+-1" gives nothing. The words are tested before the character
// check, which would turn them away.
template <class T>
std::optional<T> parse_float(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    if (is_word(s, "inf") || is_word(s, "infinity")) {
        T inf = std::numeric_limits<T>::infinity();
        return negative ? -inf : inf;
    }
    if (is_word(s, "nan")) return std::numeric_limits<T>::quiet_NaN();
    // Digits, one point, an exponent: nothing from_chars would take beyond that (no words,
    // no hexadecimal).
    for (char c : s) {
        bool ok =
            (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!ok) return std::nullopt;
    }
    T v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // A sign inside the number, as in "1-2", stops from_chars early, so the text is refused here.
    if (r.ptr != s.data() + s.size()) return std::nullopt;
    // For float, "1e-50" has a negative exponent and becomes 0, while "1e39" becomes infinity. A
    // long "0.000…1" with no exponent is checked as a double and, being below 1, also becomes 0.
    if (r.ec == std::errc::result_out_of_range) {
        auto e = s.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        if (!tiny) {
            // A long mantissa may still overflow with a small or no exponent.
            double d = 0;
            auto rd = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
            tiny = rd.ec == std::errc() && std::fabs(d) < 1;
        }
        v = tiny ? T(0) : std::numeric_limits<T>::infinity();
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

}  // namespace

// "a  b c " with max_pieces 2 gives "a" and "b c ". 0 means no limit, and empty or all-space text
// gives no pieces.
std::vector<std::string_view> split_ws(std::string_view s, std::size_t max_pieces) {
    std::vector<std::string_view> out;
    std::size_t i = skip_space(s, 0);
    while (i < s.size()) {
        if (max_pieces != 0 && out.size() + 1 == max_pieces) {
            out.push_back(s.substr(i));
            break;
        }
        std::size_t end = skip_word(s, i);
        out.push_back(s.substr(i, end - i));
        i = skip_space(s, end);
    }
    return out;
}

// "a\r\nb\n" gives "a" and "b", and empty text gives no lines. A carriage return with no line feed
// after it stays in the line.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        auto nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

// There is always at least one piece. "a,,b" cut on "," gives "a", "", "b", and empty text gives
// one empty piece.
std::vector<std::string_view> split_on(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + sep.size());
    }
}

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    return parse_unsigned<std::uint32_t>(s);
}
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    return parse_unsigned<std::uint64_t>(s);
}
std::optional<float> parse_f32(std::string_view s) { return parse_float<float>(s); }
std::optional<double> parse_f64(std::string_view s) { return parse_float<double>(s); }

}  // namespace kd::remote
