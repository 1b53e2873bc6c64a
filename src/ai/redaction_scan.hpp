// Text helpers every pass of the redaction shares: character classes, spans to replace, the
// lines of a text, and the per-line tables that keep every lookup constant time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace kd::redaction {

// A stray byte (Latin-1 output, say) is no white space: a value holding one is redacted whole.
inline constexpr StrayByte kStray = StrayByte::AsReplacement;

inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
inline bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
inline bool is_upper_or_digit(char c) { return is_upper(c) || is_digit(c); }
inline bool non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
inline bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }
inline bool is_base64_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }
inline bool is_hex_lower(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
inline bool is_hex_upper(char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); }
inline char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// A word without the punctuation around it ("'Password", "token:" -> Password, token).
inline std::string_view alnum_core(std::string_view word) {
    while (!word.empty() && !is_alnum(word.back())) word.remove_suffix(1);
    while (!word.empty() && !is_alnum(word.front())) word.remove_prefix(1);
    return word;
}

inline std::size_t run_of(std::string_view s, std::size_t i, bool (*ok)(char)) {
    while (i < s.size() && ok(s[i])) ++i;
    return i;
}

template <class Pred>
bool all_of(std::string_view s, Pred p) {
    return std::all_of(s.begin(), s.end(), p);
}

// `a` equals `b`, which is lower case, in any letter case.
inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

inline bool iends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && iequals(s.substr(s.size() - end.size()), end);
}

// Whether `word` equals one of `words` (lower case) in any letter case.
inline bool iequals_any(std::string_view word, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](auto w) { return iequals(word, w); });
}

inline bool ends_with_any(std::string_view s, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](auto w) { return s.ends_with(w); });
}

inline bool starts_with_any(std::string_view s, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](auto w) { return s.starts_with(w); });
}

// Whether `word` is one of the blank-separated `list`, each with '|'-separated alternatives;
// an alternative ending in '*' matches a beginning. Letter case is ignored.
bool in_word_list(std::string_view word, std::string_view list);

// The last path component of a word (/usr/bin/mysql -> mysql).
inline std::string_view base_name(std::string_view word) {
    auto slash = word.rfind('/');
    return slash == std::string_view::npos || slash + 1 == word.size() ? word
                                                                       : word.substr(slash + 1);
}

// The end of a line's text: before its line feed and the carriage returns before that.
inline std::size_t content_end(std::string_view line) {
    std::size_t n = line.size();
    if (n > 0 && line[n - 1] == '\n') --n;
    while (n > 0 && line[n - 1] == '\r') --n;
    return n;
}

struct Span {
    std::size_t begin;
    std::size_t end;
};

// Every span replaced by one "[REDACTED]"; overlapping or touching spans become one.
void append_replaced(std::string_view text, std::vector<Span>& spans, std::string& out);
std::string replace_spans(std::string_view text, std::vector<Span>& spans);

// One line of a text: [begin, content) its text, [content, end) its line end.
struct Line {
    std::size_t begin;
    std::size_t content;
    std::size_t end;
};

std::vector<Line> split_lines(std::string_view text);

// One line with what its scans need at every byte, computed once, so that every lookup is
// constant time however many names, quotes or options the line holds.
class LineScan {
  public:
    explicit LineScan(std::string_view line);

    std::string_view line() const { return line_; }
    std::size_t stop() const { return stop_; }
    char at(std::size_t i) const { return i < line_.size() ? line_[i] : '\0'; }
    std::string_view text(Span s) const { return line_.substr(s.begin, s.end - s.begin); }
    bool blank(std::size_t i) const { return i < line_.size() && ws_[i] != 0; }
    std::size_t skip_blanks(std::size_t i) const {
        while (i < line_.size() && ws_[i]) i += ws_[i];
        return i;
    }
    std::size_t word_end(std::size_t i) const { return std::min<std::size_t>(word_end_[i], stop_); }
    // The quote open just before byte i, or 0.
    char quote_before(std::size_t i) const { return quote_[std::min(i, line_.size())]; }
    // The next quote `q` from byte i on (or the line's content end).
    std::size_t next_quote(char q, std::size_t i) const {
        return std::min<std::size_t>(next_quote_[q == '"' ? 0 : 1][i], stop_);
    }
    // Where the quote open before byte i closes.
    std::size_t quote_close(std::size_t i) const { return next_quote(quote_before(i), i); }
    // The end of the line's text without its trailing blanks.
    std::size_t text_end() const { return text_end_; }
    // The next ';' or '&' from byte i on that separates NAME=value fields (or the line's end).
    std::size_t next_field(std::size_t i) const {
        return std::min<std::size_t>(next_field_[std::min(i, line_.size())], stop_);
    }

  private:
    std::string_view line_;
    std::size_t stop_;
    std::unique_ptr<std::uint8_t[]> ws_;
    std::unique_ptr<std::uint32_t[]> word_end_;
    std::unique_ptr<std::uint32_t[]> next_quote_[2];
    std::unique_ptr<char[]> quote_;
    std::unique_ptr<std::uint32_t[]> next_field_;
    std::size_t text_end_ = 0;
};

// A value starting at `i`: quoted, it runs to its closing quote (the quotes stay); otherwise to
// the end of the word, but not past the close of a quote it stands in.
std::optional<Span> value_at(const LineScan& scan, std::size_t i);

// Where a line's own text starts: behind indentation, a diff's mark and a YAML list dash.
std::size_t line_start(const LineScan& scan);

// Where the command after a shell's prompt starts ("$ ", "user@host:~$ ", "root@db:/# ",
// "C:\Users\alice>", "PS C:\>", "mysql> "); 0 when the line shows no prompt.
std::size_t prompt_end(const LineScan& scan);

// The words of a line, up to `limit`.
std::vector<Span> line_words(const LineScan& scan, std::size_t limit);

// The commands of a line, split at the shell's operators outside quotes.
struct Segment {
    std::size_t begin;
    std::size_t end;
    bool piped;  // a '|' ends it
};

std::vector<Segment> segments(const LineScan& scan);

}  // namespace kd::redaction
