#include "ai/redaction.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/utf8.hpp"

namespace kd {

namespace {

constexpr std::array<std::string_view, 8> kKeywords{
    "password", "passwd", "secret", "token", "api_key", "api-key", "apikey", "authorization"};

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

template <class Pred>
bool all_of(std::string_view s, Pred p) {
    return std::all_of(s.begin(), s.end(), p);
}

// --- Pass 1: private-key blocks ---------------------------------------------------------

std::string_view line_from(std::string_view text, std::size_t at) {
    auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// PEM key labels end in "KEY"; PGP's armour says "PRIVATE KEY BLOCK".
bool closes_key_label(std::string_view line) {
    return line.size() >= 8 &&
           (line.ends_with("KEY-----") || line.ends_with("PRIVATE KEY BLOCK-----"));
}

std::string redact_key_blocks(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kEnd = "-----END ";
    std::string out;
    out.reserve(text.size());
    std::size_t cursor = 0;
    for (;;) {
        auto begin = text.find(kBegin, cursor);
        if (begin == std::string_view::npos) break;
        std::string_view begin_line = line_from(text, begin);
        if (!closes_key_label(begin_line)) {
            out.append(text.substr(cursor, begin + kBegin.size() - cursor));
            cursor = begin + kBegin.size();
            continue;
        }
        auto begin_line_end = text.find('\n', begin);
        if (begin_line_end == std::string_view::npos) begin_line_end = text.size();
        auto end = text.find(kEnd, begin_line_end);
        out.append(text.substr(cursor, begin - cursor));
        out.append(REDACTED_TEXT);
        if (end == std::string_view::npos || !closes_key_label(line_from(text, end))) {
            // Without a fitting END line the rest may all be key material.
            return out;
        }
        auto end_line_end = text.find('\n', end);
        cursor = end_line_end == std::string_view::npos ? text.size() : end_line_end;
    }
    out.append(text.substr(cursor));
    return out;
}

// --- Pass 2: keyword values ---------------------------------------------------------------

std::size_t skip_blanks(std::string_view line, std::size_t i) {
    while (std::size_t n = white_space_len_at(line, i)) i += n;
    return i;
}

std::size_t word_end(std::string_view line, std::size_t i) {
    while (i < line.size() && white_space_len_at(line, i) == 0) ++i;
    return i;
}

std::size_t content_end(std::string_view line) {
    std::size_t n = line.size();
    if (n > 0 && line[n - 1] == '\n') --n;
    if (n > 0 && line[n - 1] == '\r') --n;
    return n;
}

struct Value {
    std::size_t keyword_at;
    std::size_t begin;
    std::size_t end;
};

// The value after the keyword at `at`, when the keyword is followed by an optional closing
// quote (a JSON or YAML key), blanks, ':' or '=', blanks and something before the line end.
std::optional<Value> value_after(std::string_view line, std::size_t at, std::string_view keyword) {
    std::size_t i = at + keyword.size();
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;
    i = skip_blanks(line, i);
    if (i >= line.size() || (line[i] != ':' && line[i] != '=')) return std::nullopt;
    i = skip_blanks(line, i + 1);
    if (i >= line.size()) return std::nullopt;
    if (keyword == "authorization") {
        std::size_t end = content_end(line);
        if (end <= i) return std::nullopt;
        return Value{at, i, end};
    }
    if (line[i] == '"' || line[i] == '\'') {
        // A quoted value runs to its closing quote (blanks included), or to the line end.
        auto close = line.find(line[i], i + 1);
        std::size_t end = close == std::string_view::npos ? content_end(line) : close;
        if (end <= i + 1) return std::nullopt;
        return Value{at, i + 1, end};
    }
    return Value{at, i, word_end(line, i)};
}

std::vector<Value> keyword_values(std::string_view line) {
    std::string lower(line);
    for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    std::vector<Value> found;
    for (auto keyword : kKeywords) {
        for (auto at = lower.find(keyword); at != std::string::npos;
             at = lower.find(keyword, at + keyword.size())) {
            if (auto v = value_after(lower, at, keyword)) found.push_back(*v);
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Value& a, const Value& b) { return a.keyword_at < b.keyword_at; });
    return found;
}

// --- Pass 3: credential-shaped words ------------------------------------------------------

void redact_words(std::string_view text, std::string& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t n = white_space_len_at(text, i)) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        std::size_t end = word_end(text, i);
        out.append(redact_token_word(text.substr(i, end - i)));
        i = end;
    }
}

void redact_line(std::string_view line, std::string& out) {
    // Every keyword value goes, leftmost first; what lies between them is still checked for
    // credential-shaped words.
    std::size_t cursor = 0;
    for (const auto& v : keyword_values(line)) {
        if (v.keyword_at < cursor) continue;
        redact_words(line.substr(cursor, v.begin - cursor), out);
        out.append(REDACTED_TEXT);
        cursor = v.end;
    }
    redact_words(line.substr(cursor), out);
}

bool has_prefix_then(std::string_view word, std::string_view prefix, bool (*ok)(char)) {
    if (!word.starts_with(prefix) || word.size() == prefix.size()) return false;
    return all_of(word.substr(prefix.size()), ok);
}

bool is_jwt(std::string_view word) {
    if (!word.starts_with("eyJ")) return false;
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        auto dot = word.find('.', start);
        std::string_view part =
            word.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty() ||
            !all_of(part, [](char c) { return is_alnum(c) || c == '-' || c == '_'; }))
            return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

}  // namespace

std::string redact_token_word(std::string_view word) {
    auto redacted = [] { return std::string(REDACTED_TEXT); };
    if (word.size() == 20 && word.starts_with("AKIA") && all_of(word.substr(4), is_upper_or_digit))
        return redacted();
    if (has_prefix_then(word, "ghp_", is_alnum)) return redacted();
    if (has_prefix_then(word, "ghs_", is_alnum)) return redacted();
    if (has_prefix_then(word, "sk-", [](char c) { return is_alnum(c) || c == '-' || c == '_'; }))
        return redacted();
    for (std::string_view prefix : {"xoxb-", "xoxa-", "xoxp-", "xoxr-", "xoxs-"}) {
        if (has_prefix_then(word, prefix, [](char c) { return is_alnum(c) || c == '-'; }))
            return redacted();
    }
    if (is_jwt(word)) return redacted();
    return std::string(word);
}

std::string redact_terminal_context(std::string_view text) {
    std::string blocks = redact_key_blocks(text);
    std::string out;
    out.reserve(blocks.size());
    std::string_view rest = blocks;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
        redact_line(rest.substr(0, len), out);
        rest.remove_prefix(len);
    }
    return out;
}

}  // namespace kd
