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

std::string redact_terminal_context(std::string_view text) {
    const auto lines = split_lines(text);
    const Armour armour = armour_blocks(text, lines);
    std::string out;
    out.reserve(text.size());
    LineContext ctx;
    std::vector<Span> spans;
    std::size_t next_armour = 0;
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
            if (!armour.public_lines[k]) {
                std::string_view content = line.substr(0, scan.stop());
                token_spans(content, spans);
                url_spans(content, spans);
                shape_spans(scan, spans);
            }
        }
        append_replaced(line, spans, out);
    }
    return out;
}

}  // namespace kd
