// Pass 1: armour blocks. Private key blocks between their BEGIN and END lines, key bodies whose
// BEGIN line is not in the text, PuTTY's counted private lines; and which lines are public key
// material (certificates, public keys, signatures in any armour), which later passes leave.
#include <optional>

#include "ai/redaction_passes.hpp"
#include "ai/redaction_rules.hpp"

namespace kd::redaction {

namespace {

bool secret_label(std::string_view label) {
    for (const auto& row : kArmourLabels) {
        if (label.ends_with(row.ending)) return row.secret;
    }
    return false;
}

struct Boundary {
    std::size_t at;         // where its hyphens start
    std::size_t label_end;  // behind the hyphens that close its label
    bool secret;
};

// The armour boundary whose word ("BEGIN " or "END ") stands at `word`, if the hyphens of one
// of the styles stand before it and its label closes on the same line. A key inside a JSON
// string has its "\n" escapes on the same line, so only the label itself is read.
std::optional<Boundary> boundary_at(std::string_view text, std::size_t word, bool begin) {
    for (const auto& style : kArmourStyles) {
        std::string_view open = begin ? style.begin : style.end;
        std::size_t dashes = open.size() - (begin ? 6 : 4);  // the hyphens and their blank
        if (word < dashes || text.substr(word - dashes, open.size()) != open) continue;
        std::size_t label = word - dashes + open.size();
        // Labels are short: searched that far only, so a line of many boundaries is read once.
        auto close = text.substr(label, kMaxArmourLabel + style.close.size()).find(style.close);
        if (close == std::string_view::npos) return std::nullopt;
        close += label;
        std::string_view name = text.substr(label, close - label);
        if (name.find('\n') != std::string_view::npos) return std::nullopt;
        return Boundary{word - dashes, close + style.close.size(), secret_label(name)};
    }
    return std::nullopt;
}

// The next boundary from `from` on.
std::optional<Boundary> next_boundary(std::string_view text, std::size_t from, bool begin) {
    std::string_view word = begin ? "BEGIN " : "END ";
    for (auto at = text.find(word, from); at != std::string_view::npos;
         at = text.find(word, at + 1)) {
        if (auto b = boundary_at(text, at, begin)) return b;
    }
    return std::nullopt;
}

// A boundary that starts a line's text.
std::optional<Boundary> boundary_line(std::string_view content, bool begin) {
    constexpr std::size_t kDashes = 5;
    if (content.size() < kDashes || !content.substr(kDashes).starts_with(begin ? "BEGIN " : "END "))
        return std::nullopt;
    return boundary_at(content, kDashes, begin);
}

// Private key blocks, each from its BEGIN boundary through its END line's label. Without a
// fitting END line the rest of the text may all be key material.
std::vector<Span> private_blocks(std::string_view text) {
    std::vector<Span> blocks;
    for (std::size_t cursor = 0;;) {
        auto begin = next_boundary(text, cursor, true);
        if (!begin) break;
        if (!begin->secret) {
            cursor = begin->label_end;
            continue;
        }
        auto end = next_boundary(text, begin->label_end, false);
        if (!end || !end->secret) {
            blocks.push_back({begin->at, text.size()});
            break;
        }
        blocks.push_back({begin->at, end->label_end});
        cursor = end->label_end;
    }
    return blocks;
}

bool base64_line(std::string_view content) {
    return !content.empty() && all_of(content, is_base64_char);
}

// "Comment: ...", "Version: GnuPG v2": the headers of an armour block.
bool armour_header(std::string_view content) {
    std::size_t colon = content.find(": ");
    return colon != std::string_view::npos && colon > 0 &&
           all_of(content.substr(0, colon), [](char c) { return is_name_char(c); });
}

class ArmourScan {
  public:
    ArmourScan(std::string_view text, const std::vector<Line>& lines) : text_(text), lines_(lines) {
        out_.key_lines.assign(lines.size(), false);
        out_.public_lines.assign(lines.size(), false);
    }

    Armour run() {
        for (const Span& block : private_blocks(text_)) mark_key(block);
        for (std::size_t k = 0; k < lines_.size(); ++k) read_line(k);
        close_run(std::nullopt);
        std::sort(out_.spans.begin(), out_.spans.end(),
                  [](const Span& a, const Span& b) { return a.begin < b.begin; });
        return std::move(out_);
    }

  private:
    std::string_view content(std::size_t k) const {
        return text_.substr(lines_[k].begin, lines_[k].content - lines_[k].begin);
    }

    // Key material over any number of lines: each line's part of it becomes one span.
    void mark_key(Span block) {
        auto first = std::upper_bound(lines_.begin(), lines_.end(), block.begin,
                                      [](std::size_t at, const Line& l) { return at < l.begin; });
        std::size_t k = first == lines_.begin() ? 0 : std::size_t(first - lines_.begin()) - 1;
        for (; k < lines_.size() && lines_[k].begin < block.end; ++k) {
            const Line& l = lines_[k];
            Span piece{std::max(block.begin, l.begin), std::min(block.end, l.content)};
            if (piece.begin < piece.end) out_.spans.push_back(piece);
            if (block.begin <= l.begin && block.end >= l.content) out_.key_lines[k] = true;
        }
    }

    void mark_key_line(std::size_t k) { mark_key({lines_[k].begin, lines_[k].content}); }

    void read_line(std::size_t k) {
        if (out_.key_lines[k]) {
            close_run(std::nullopt);
            in_public_ = false;
            counted_ = 0;
            return;
        }
        std::string_view c = content(k);
        if (counted_ > 0) {
            --counted_;
            if (base64_line(c)) {
                if (counted_secret_)
                    mark_key_line(k);
                else
                    out_.public_lines[k] = true;
                return;
            }
            counted_ = 0;
        }
        for (const auto& header : kLineCountHeaders) {
            if (!c.starts_with(header.label)) continue;
            close_run(std::nullopt);
            counted_ = 0;
            for (char d : c.substr(header.label.size())) {
                if (is_digit(d) && counted_ < 10000) counted_ = counted_ * 10 + (d - '0');
            }
            counted_secret_ = header.secret;
            return;
        }
        if (boundary_line(c, true)) {
            close_run(std::nullopt);
            in_public_ = true;
            continued_header_ = false;
            out_.public_lines[k] = true;
            return;
        }
        if (auto end = boundary_line(c, false)) {
            if (in_public_) {
                out_.public_lines[k] = true;
            } else if (end->secret) {
                // The END line of a key whose BEGIN line is not in the text.
                close_run(true);
                mark_key({lines_[k].begin, lines_[k].begin + end->label_end});
            } else {
                close_run(false);
                out_.public_lines[k] = true;
            }
            in_public_ = false;
            return;
        }
        if (in_public_) {
            // A body is headers (which a '\' continues), blank lines and base64.
            bool header = continued_header_ || armour_header(c);
            if (header || c.empty() || base64_line(c)) {
                continued_header_ = header && c.ends_with('\\');
                out_.public_lines[k] = true;
                return;
            }
            in_public_ = false;
        }
        if (!base64_line(c)) {
            close_run(std::nullopt);
            return;
        }
        add_to_run(k, c);
    }

    // Key bodies whose BEGIN line is not in the text: runs of base64 lines, closed by an END
    // line that says what they are, or without one taken for key material when they hold
    // lines of a key body's width (with letters of both cases, as digests have not).
    void add_to_run(std::size_t k, std::string_view c) {
        if (!run_) {
            run_ = Run{k, k, {}, {}, false, {}};
        }
        run_->last = k;
        run_->certificate = run_->certificate || certificate_line(c);
        for (std::size_t b = 0; b < std::size(kKeyBodies); ++b) {
            const KeyBody& body = kKeyBodies[b];
            bool width = c.size() == body.widths[0] || c.size() == body.widths[1];
            bool shape = body.hex ? all_of(c, is_hex_lower)
                                  : std::any_of(c.begin(), c.end(), is_upper) &&
                                        std::any_of(c.begin(), c.end(), is_lower);
            if (width && shape) {
                ++run_->body_lines[b];
                // A line printed twice (a machine id) is no key body.
                if (!run_->previous.empty() && c != run_->previous) run_->distinct[b] = true;
            }
        }
        run_->previous = c;
    }

    // `secret`: what an END line said the run is; none for a run that ended otherwise.
    void close_run(std::optional<bool> secret) {
        if (!run_) return;
        std::size_t lines = run_->last - run_->first + 1;
        bool key = false;
        if (secret) {
            key = *secret;
        } else if (run_->certificate) {
            // A certificate whose BEGIN and END lines are not in the text.
            secret = false;
        } else {
            for (std::size_t b = 0; b < std::size(kKeyBodies); ++b) {
                const KeyBody& body = kKeyBodies[b];
                bool enough = run_->body_lines[b] >= body.min_lines && run_->distinct[b];
                // A hex body is nothing but lines of its width.
                if (enough && (!body.hex || run_->body_lines[b] == int(lines))) key = true;
            }
        }
        for (std::size_t k = run_->first; k <= run_->last; ++k) {
            if (key)
                mark_key_line(k);
            else if (secret)
                out_.public_lines[k] = true;
        }
        run_.reset();
    }

    struct Run {
        std::size_t first;
        std::size_t last;
        std::array<int, std::size(kKeyBodies)> body_lines{};
        std::array<bool, std::size(kKeyBodies)> distinct{};
        bool certificate = false;  // a line of it is a certificate's
        std::string_view previous;
    };

    std::string_view text_;
    const std::vector<Line>& lines_;
    Armour out_;
    std::optional<Run> run_;
    bool in_public_ = false;
    bool continued_header_ = false;
    int counted_ = 0;  // lines still to come of a counted envelope
    bool counted_secret_ = false;
};

}  // namespace

Armour armour_blocks(std::string_view text, const std::vector<Line>& lines) {
    return ArmourScan(text, lines).run();
}

}  // namespace kd::redaction
