// Terminal text before it goes to the AI provider: the passes (redaction_passes.hpp) find the
// spans to replace, line by line, over the lines the armour pass has marked.
#include "ai/redaction.hpp"

#include "ai/redaction_passes.hpp"

namespace kd {

using namespace redaction;

std::string redact_token_word(std::string_view word) {
    std::vector<Span> spans;
    token_spans(word, spans);
    url_spans(word, spans);
    return replace_spans(word, spans);
}

namespace {

// How deep quoted arguments are read as lines of their own (sh -c "echo '...' | chpasswd").
constexpr int kMaxQuoteDepth = 3;

void quoted_spans(const LineScan& scan, int depth, std::vector<Span>& found);

// The spans of `inner`, which starts at byte `at` of the line, read as a line of its own. Its
// escaped quotes (a JSON body inside a double-quoted argument) are read as quotes.
void nested_spans(std::string_view inner, std::size_t at, int depth, std::vector<Span>& found) {
    std::string unescaped;
    std::vector<std::size_t> where;  // the inner byte each unescaped byte came from
    const bool escapes = inner.find("\\\"") != std::string_view::npos;
    if (escapes) {
        for (std::size_t k = 0; k < inner.size(); ++k) {
            if (inner[k] == '\\' && k + 1 < inner.size() &&
                (inner[k + 1] == '"' || inner[k + 1] == '\\'))
                ++k;
            unescaped += inner[k];
            where.push_back(k);
        }
        where.push_back(inner.size());
    }
    LineScan nested(escapes ? std::string_view(unescaped) : inner);
    LineContext own;
    std::vector<Span> spans;
    value_spans(nested, own, spans);
    command_spans(nested, spans);
    quoted_spans(nested, depth + 1, spans);
    for (const Span& s : spans) {
        std::size_t b = escapes ? where[s.begin] : s.begin;
        std::size_t e = escapes ? (s.end > s.begin ? where[s.end - 1] + 1 : b) : s.end;
        found.push_back({b + at, e + at});
    }
}

// The text of every quoted argument of a line, read with the rules of a line: a JSON or form
// body given to -d, a command given to sh -c or ssh. Its spans are moved to the line's bytes.
void quoted_spans(const LineScan& scan, int depth, std::vector<Span>& found) {
    if (depth >= kMaxQuoteDepth) return;
    std::string_view line = scan.line();
    for (std::size_t i = 0; i < scan.stop(); ++i) {
        char q = line[i];
        if ((q != '"' && q != '\'') || scan.quote_before(i) != 0 || scan.quote_before(i + 1) != q)
            continue;
        std::size_t close = scan.next_quote(q, i + 1);
        std::string_view inner = line.substr(i + 1, close - i - 1);
        // Only a text with a separator can hold a name's value or a command's input.
        if (inner.size() >= 4 && inner.find_first_of(":=|") != std::string_view::npos)
            nested_spans(inner, i + 1, depth, found);
        i = close;
    }
}

}  // namespace

std::string redact_terminal_context(std::string_view text) {
    const auto lines = split_lines(text);
    const Armour armour = armour_blocks(text, lines);
    std::string out;
    out.reserve(text.size());
    LineContext ctx;
    std::vector<Span> spans;
    std::size_t next_armour = 0;
    bool cut_token = false;  // the line before ended in the head of a token
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const Line& l = lines[k];
        std::string_view line = text.substr(l.begin, l.end - l.begin);
        spans.clear();
        for (; next_armour < armour.spans.size() && armour.spans[next_armour].begin < l.end;
             ++next_armour)
            spans.push_back({armour.spans[next_armour].begin - l.begin,
                             armour.spans[next_armour].end - l.begin});
        if (!armour.key_lines[k]) {
            LineScan scan(line);
            value_spans(scan, ctx, spans);
            command_spans(scan, spans);
            quoted_spans(scan, 0, spans);
            if (!armour.public_lines[k]) {
                std::string_view content = line.substr(0, scan.stop());
                token_spans(content, spans);
                url_spans(content, spans);
                shape_spans(scan, spans);
            }
        }
        std::string_view content = line.substr(0, l.content - l.begin);
        if (cut_token) {
            // The rest of the token, folded onto this line.
            std::size_t b = 0;
            while (b < content.size() && content[b] == ' ') ++b;
            std::size_t e = b;
            while (e < content.size() && (is_base64_char(content[e]) || content[e] == '_' ||
                                          content[e] == '-' || content[e] == ','))
                ++e;
            if (e > b && e == content.size()) spans.push_back({b, e});
        }
        cut_token = ends_in_cut_token(content);
        append_replaced(line, spans, out);
    }
    return out;
}

}  // namespace kd
