/*
 * Provides the scanning helpers the redaction passes share: matching a word against a word list,
 * collapsing spans into the redaction marker, splitting a text into lines, and reading values,
 * prompts, words and commands from one line. A LineScan must be built over a line first; its
 * constructor fills per-byte tables for blanks, word ends, quote state, next quotes and field
 * separators. value_at, line_start, prompt_end, line_words and segments then only read those
 * tables, and segments builds on line_start and prompt_end.
 */
#include "ai/redaction_scan.hpp"

#include "ai/redaction.hpp"

namespace kd::redaction {

// Blanks and '|' both split entries, so alternatives and words are matched alike; "pass*|pwd"
// matches "Passphrase" through its prefix "pass".
bool in_word_list(std::string_view word, std::string_view list) {
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [](char x, char y) { return lower(x) == lower(y); });
    };
    for (std::size_t i = 0; i < list.size();) {
        std::size_t end = list.find_first_of(" |", i);
        if (end == std::string_view::npos) end = list.size();
        std::string_view entry = list.substr(i, end - i);
        i = end + 1;
        // A doubled separator gives an empty entry, which matches nothing.
        if (entry.empty()) continue;
        if (entry.ends_with('*')) {
            // An entry of just "*" becomes empty here and so matches every word.
            entry.remove_suffix(1);
            if (word.size() >= entry.size() && same(word.substr(0, entry.size()), entry))
                return true;
        } else if (same(word, entry)) {
            return true;
        }
    }
    return false;
}

void append_replaced(std::string_view text, std::vector<Span>& spans, std::string& out) {
    // Sorting reorders the caller's vector, so that overlapping spans can be merged in one pass.
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::size_t cursor = 0;
    for (std::size_t k = 0; k < spans.size();) {
        // Clamping to the cursor keeps text that was already replaced from being written again.
        std::size_t begin = std::max(spans[k].begin, cursor);
        std::size_t end = spans[k].end;
        // A span that begins at or before the group's end joins it, so spans that touch merge:
        // {2,5},{5,8},{10,12} become two markers, for [2,8) and [10,12).
        for (++k; k < spans.size() && spans[k].begin <= end; ++k) end = std::max(end, spans[k].end);
        // A group lying wholly inside text already replaced adds no second marker.
        if (end <= begin) continue;
        out.append(text.substr(cursor, begin - cursor));
        out.append(REDACTED_TEXT);
        cursor = end;
    }
    out.append(text.substr(cursor));
}

std::string replace_spans(std::string_view text, std::vector<Span>& spans) {
    std::string out;
    out.reserve(text.size());
    append_replaced(text, spans, out);
    return out;
}

// Each Line's end includes its '\n', and content excludes any "\r" before it: "ab\r\ncd" gives
// {0,2,4} and {4,6,6}. An empty text gives no lines.
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    for (std::size_t at = 0; at < text.size();) {
        auto nl = text.find('\n', at);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back({at, at + content_end(text.substr(at, end - at)), end});
        at = end;
    }
    return lines;
}

// Every table has one extra entry, at index line.size(), so lookups at the line's end stay in
// bounds.
LineScan::LineScan(std::string_view line)
    : line_(line),
      stop_(content_end(line)),
      // Every entry is written below: no zeroing pass over a long line's tables.
      ws_(std::make_unique_for_overwrite<std::uint8_t[]>(line.size() + 1)),
      word_end_(std::make_unique_for_overwrite<std::uint32_t[]>(line.size() + 1)),
      next_quote_{std::make_unique_for_overwrite<std::uint32_t[]>(line.size() + 1),
                  std::make_unique_for_overwrite<std::uint32_t[]>(line.size() + 1)},
      quote_(std::make_unique_for_overwrite<char[]>(line.size() + 1)),
      next_field_(std::make_unique_for_overwrite<std::uint32_t[]>(line.size() + 1)) {
    ws_[line.size()] = 0;
    for (std::size_t i = 0; i < line.size(); ++i)
        ws_[i] = static_cast<std::uint8_t>(white_space_len_at(line, i, kStray));
    // Quote state before each byte: 0 outside, or the quote that is open. A backslash
    // escapes a double quote; an apostrophe inside a word opens nothing.
    char open = 0;
    std::vector<bool> quote_char(line.size(), false);  // a quote not escaped
    bool escaped = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        quote_[i] = open;
        char c = line[i];
        bool was_escaped = escaped;
        // A backslash escapes only when it is not itself escaped, so in \\" the quote is live.
        escaped = c == '\\' && !escaped;
        if (c == '\'' || (c == '"' && !was_escaped)) quote_char[i] = true;
        if (!quote_char[i]) continue;
        // Only the same kind of quote closes; the other kind inside it is recorded but changes
        // nothing.
        if (open == c)
            open = 0;
        else if (!open && (c == '"' || i == 0 || !is_alnum(line[i - 1])))
            open = c;
    }
    quote_[line.size()] = open;
    std::uint32_t word_end = static_cast<std::uint32_t>(line.size());
    std::uint32_t nq[2] = {word_end, word_end};
    // Walking backwards, each byte gets the nearest blank and the nearest unescaped quote of each
    // kind at or after it.
    for (std::size_t i = line.size(); i-- > 0;) {
        if (ws_[i]) word_end = static_cast<std::uint32_t>(i);
        word_end_[i] = word_end;
        if (quote_char[i]) nq[line[i] == '"' ? 0 : 1] = static_cast<std::uint32_t>(i);
        next_quote_[0][i] = nq[0];
        next_quote_[1][i] = nq[1];
    }
    word_end_[line.size()] = static_cast<std::uint32_t>(line.size());
    // text_end_ ends up just past the last non-blank byte before stop_, and stays 0 when the line
    // is all blanks.
    for (std::size_t i = 0; i < stop_;) {
        if (ws_[i]) {
            i += ws_[i];
        } else {
            text_end_ = ++i;
        }
    }
    next_quote_[0][line.size()] = next_quote_[1][line.size()] =
        static_cast<std::uint32_t>(line.size());
    // A ';' or '&' that a NAME= follows separates the fields of a connection string or query.
    next_field_[line.size()] = static_cast<std::uint32_t>(line.size());
    std::vector<bool> field(line.size(), false);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != ';' && line[i] != '&') continue;
        std::size_t k = i + 1;
        while (k < line.size() && (is_name_char(line[k]) || line[k] == ' ')) ++k;
        // In "a=1;b=2" the ';' counts, since "b" and then '=' follow it; in "x && y" neither '&'
        // counts.
        field[i] = k > i + 1 && k < line.size() && line[k] == '=';
    }
    for (std::size_t i = line.size(); i-- > 0;)
        next_field_[i] = field[i] ? static_cast<std::uint32_t>(i) : next_field_[i + 1];
}

std::optional<Span> value_at(const LineScan& scan, std::size_t i) {
    if (i >= scan.stop()) return std::nullopt;
    char c = scan.at(i);
    // A quote that does not close the open string starts a quoted value: in "abc" at 0 the span is
    // {1,4}. Without a closing quote, the value runs to stop().
    if ((c == '"' || c == '\'') && scan.quote_before(i) != c) {
        std::size_t close = scan.next_quote(c, i + 1);
        // Empty quotes give no value.
        if (close <= i + 1) return std::nullopt;
        return Span{i + 1, close};
    }
    if (c == '"' || c == '\'') return std::nullopt;  // closes the string the name stands in
    std::size_t end = scan.word_end(i);
    if (scan.quote_before(i)) end = std::min(end, scan.quote_close(i));
    if (end <= i) return std::nullopt;
    return Span{i, end};
}

std::size_t line_start(const LineScan& scan) {
    std::size_t i = scan.skip_blanks(0);
    // A diff's line is read as the line without its mark (+    api_key: ..., -password: x).
    if (i == 0 && (scan.at(0) == '+' || scan.at(0) == '-') && scan.at(1) != scan.at(0))
        i = scan.skip_blanks(1);
    // "+  - password: x" starts at 'p': the mark, the blanks and the dash are skipped.
    if (scan.at(i) == '-' && scan.blank(i + 1)) i = scan.skip_blanks(i + 1);
    return i;
}

std::size_t prompt_end(const LineScan& scan) {
    constexpr std::size_t kMaxPrompt = 96;
    std::string_view line = scan.line().substr(0, scan.stop());
    std::size_t i = std::min(scan.skip_blanks(0), line.size());
    std::string_view rest = line.substr(i, kMaxPrompt);
    // C:\Users\alice>, PS C:\>
    std::size_t drive = rest.starts_with("PS ") ? 3 : 0;
    if (rest.size() > drive + 2 && is_alpha(rest[drive]) && rest[drive + 1] == ':' &&
        rest[drive + 2] == '\\') {
        // A '<', '|' or '"' before the '>' means this is no prompt.
        auto gt = rest.find('>', drive);
        if (gt != std::string_view::npos &&
            rest.substr(0, gt).find_first_of("<|\"") == std::string_view::npos)
            return scan.skip_blanks(i + gt + 1);
    }
    // $ , # , user@host:~$ , root@db:/# , [user@host dir]$ , mysql> : a mark and a blank, with
    // no blank before it outside brackets.
    bool bracket = false;
    for (std::size_t k = i; k < line.size() && k - i < kMaxPrompt; ++k) {
        char c = line[k];
        if (c == '[') bracket = true;
        if (c == ']') bracket = false;
        // A blank outside brackets before any mark ends the search: the line has no prompt.
        if (scan.blank(k)) {
            if (bracket) continue;
            return 0;
        }
        // "root@db:/# ls" has '#' at 9 followed by a blank, so the command starts at 11.
        if ((c == '$' || c == '#' || c == '>') && (scan.blank(k + 1) || k + 1 == line.size()))
            return scan.skip_blanks(k + 1);
    }
    return 0;
}

std::vector<Span> line_words(const LineScan& scan, std::size_t limit) {
    std::vector<Span> words;
    // Words end only at blanks, so punctuation stays in a word.
    for (std::size_t i = scan.skip_blanks(0); i < scan.stop() && words.size() < limit;) {
        std::size_t end = scan.word_end(i);
        words.push_back({i, end});
        i = scan.skip_blanks(end);
    }
    return words;
}

std::vector<Segment> segments(const LineScan& scan) {
    std::string_view line = scan.line();
    std::vector<Segment> out;
    std::size_t begin = std::max(line_start(scan), prompt_end(scan));
    for (std::size_t i = begin; i < scan.stop(); ++i) {
        char c = line[i];
        if ((c != '|' && c != ';' && c != '&') || scan.quote_before(i)) continue;
        // Only a lone '|' pipes; "||" does not.
        bool pipe = c == '|' && scan.at(i + 1) != '|' && (i == 0 || line[i - 1] != '|');
        out.push_back({begin, i, pipe});
        while (i + 1 < scan.stop() && (line[i + 1] == '|' || line[i + 1] == '&')) ++i;
        begin = i + 1;
    }
    // The last segment is always added, even when empty, so the result is never empty.
    out.push_back({begin, scan.stop(), false});
    return out;
}

}  // namespace kd::redaction
