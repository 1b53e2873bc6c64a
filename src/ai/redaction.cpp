#include "ai/redaction.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base64.hpp"
#include "core/utf8.hpp"

namespace kd {

namespace {

// A stray byte (Latin-1 output, say) is no white space: a value holding one is redacted whole.
constexpr StrayByte kStray = StrayByte::AsReplacement;

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_upper(c) || is_lower(c) || is_digit(c); }
bool is_upper_or_digit(char c) { return is_upper(c) || is_digit(c); }
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool is_base64_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }
bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t run_of(std::string_view s, std::size_t i, bool (*ok)(char)) {
    while (i < s.size() && ok(s[i])) ++i;
    return i;
}

template <class Pred>
bool all_of(std::string_view s, Pred p) {
    return std::all_of(s.begin(), s.end(), p);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

std::size_t content_end(std::string_view line) {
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
std::string replace_spans(std::string_view text, std::vector<Span>& spans) {
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    std::size_t cursor = 0;
    for (std::size_t k = 0; k < spans.size();) {
        std::size_t begin = std::max(spans[k].begin, cursor);
        std::size_t end = spans[k].end;
        for (++k; k < spans.size() && spans[k].begin <= end; ++k) end = std::max(end, spans[k].end);
        if (end <= begin) continue;
        out.append(text.substr(cursor, begin - cursor));
        out.append(REDACTED_TEXT);
        cursor = end;
    }
    out.append(text.substr(cursor));
    return out;
}

// --- Shapes: what random data looks like ----------------------------------------------------

// Thresholds chosen on a corpus of generated secrets against real ordinary output (the unit
// test's corpus holds both sides).
constexpr std::size_t kMinShapeLen = 20;   // letters and digits in a run
constexpr std::size_t kShortPart = 5;      // parts this short say nothing either way
constexpr double kWordHump = 3.5;          // mean hump length of words and identifiers
constexpr std::size_t kMinRandom = 16;     // random characters a run must hold
constexpr double kMinEntropyShare = 0.50;  // of the entropy the run's length allows

bool is_hex_lower(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_hex_upper(char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); }
// The characters of base64, base64url and base62 text, padding aside.
bool shape_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '_' || c == '-'; }
bool shape_separator(char c) { return c == '+' || c == '/' || c == '_' || c == '-'; }

bool pure_hex(std::string_view s) {
    return !s.empty() && (all_of(s, is_hex_lower) || all_of(s, is_hex_upper)) &&
           !all_of(s, is_digit);
}

// Commit ids (short and full) and SHA-1/SHA-256 digests.
bool digest_length(std::size_t n) { return (n >= 7 && n <= 12) || n == 40 || n == 64; }

// Humps of a part: runs of one character class, with "HTTPServer" split as HTTP|Server. Words
// and identifiers have long humps, few runs of digits and vowels in their words; random data
// changes class every two or three characters and has digits all through it.
struct Humps {
    std::size_t all = 0;
    std::size_t digits = 0;     // humps of digits
    std::size_t unsounded = 0;  // characters of letter humps of three or more without a vowel
};

bool is_vowel(char c) { return std::string_view("aeiouyAEIOUY").find(c) != std::string_view::npos; }

Humps humps(std::string_view part) {
    Humps h;
    std::size_t start = 0;
    auto close = [&](std::size_t end) {
        if (end <= start) return;
        std::string_view hump = part.substr(start, end - start);
        ++h.all;
        if (is_digit(hump[0])) {
            ++h.digits;
        } else if (hump.size() >= 3 && !std::any_of(hump.begin(), hump.end(), is_vowel) &&
                   !all_of(hump, is_upper)) {
            h.unsounded += hump.size();
        }
        start = end;
    };
    for (std::size_t i = 1; i < part.size(); ++i) {
        char c = part[i];
        char p = part[i - 1];
        if (is_digit(c) != is_digit(p) || (is_upper(c) && is_lower(p)))
            close(i);
        else if (is_lower(c) && is_upper(p) && i >= 2 && is_upper(part[i - 2]))
            close(i - 1);
    }
    close(part.size());
    return h;
}

// A part (letters and digits between separators) that reads as random data.
bool random_part(std::string_view part) {
    if (part.size() <= kShortPart || all_of(part, is_digit)) return false;
    // Ids and digests inside names: pod-7d9f8b6c5d, moby-<container id>-runc.
    if (pure_hex(part) && (part.size() <= 12 || part.size() == 32 || digest_length(part.size())))
        return false;
    Humps h = humps(part);
    return static_cast<double>(part.size()) / static_cast<double>(h.all) < kWordHump ||
           h.digits >= 3 || h.unsounded * 3 >= part.size();
}

// Shannon entropy (bits per character) of the letters and digits of `s`, against the most
// that many characters can hold: random text of any alphabet comes close to it.
double entropy_share(std::string_view s) {
    std::array<std::uint16_t, 62> count{};
    std::size_t n = 0;
    for (char c : s) {
        int k = is_digit(c)   ? c - '0'
                : is_upper(c) ? 10 + c - 'A'
                : is_lower(c) ? 36 + c - 'a'
                              : -1;
        if (k < 0) continue;
        ++count[static_cast<std::size_t>(k)];
        ++n;
    }
    if (n < 2) return 0;
    double h = 0;
    for (auto k : count) {
        if (k == 0) continue;
        double p = static_cast<double>(k) / static_cast<double>(n);
        h -= p * std::log2(p);
    }
    return h / std::log2(static_cast<double>(std::min<std::size_t>(n, 62)));
}

// Whether a run of shape characters (no padding) has the shape of a credential: long enough,
// mostly made of random-looking parts with more than one character class, and the entropy of
// random data. Pure hex counts only when `hex_counts`: commit ids and digests are everywhere.
bool random_run(std::string_view run, bool hex_counts, std::size_t min_len = kMinShapeLen) {
    std::size_t alnum = 0;
    std::size_t random = 0;
    bool upper = false, lower = false, digit = false;
    for (std::size_t i = 0; i < run.size();) {
        std::size_t end = i;
        while (end < run.size() && !shape_separator(run[end])) ++end;
        std::string_view part = run.substr(i, end - i);
        alnum += part.size();
        if (random_part(part)) {
            random += part.size();
            for (char c : part) {
                upper = upper || is_upper(c);
                lower = lower || is_lower(c);
                digit = digit || is_digit(c);
            }
        }
        i = end + 1;
    }
    if (alnum < min_len) return false;
    bool hex = pure_hex(run);
    if (hex && !hex_counts) return false;
    if (hex) return true;
    if (random < std::min(kMinRandom, min_len) || random * 2 < alnum) return false;
    if (int(upper) + int(lower) + int(digit) < 2) return false;
    return entropy_share(run) >= kMinEntropyShare;
}

// The start of the base64 of an SSH public key blob: a length and a key type.
bool public_key_blob(std::string_view run) {
    if (run.size() < 16 || !run.starts_with("AAAA")) return false;
    auto bytes = base64_decode(run.substr(0, 16));
    if (!bytes) return false;
    std::string_view b = *bytes;
    std::size_t len = static_cast<unsigned char>(b[3]);
    std::string_view type = b.substr(4);
    return len >= 7 && len <= 64 &&
           (type.starts_with("ssh-") || type.starts_with("ecdsa-") || type.starts_with("sk-") ||
            type.starts_with("rsa-"));
}

// An age public key: "age1" and 58 characters of bech32 (lower case).
bool age_recipient(std::string_view run) {
    constexpr std::string_view kBech32 = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    return run.size() == 62 && run.starts_with("age1") &&
           all_of(run.substr(4), [&](char c) { return kBech32.find(c) != std::string_view::npos; });
}

// base64 of a PEM block ("LS0tLS1CRUdJTi" is "-----BEGIN"): public when its label says so.
constexpr std::string_view kBase64Pem = "LS0tLS1CRUdJTi";
bool public_base64_pem(std::string_view run) {
    auto bytes = base64_decode(run.substr(0, std::min<std::size_t>(run.size(), 64) / 4 * 4));
    if (!bytes) return false;
    auto close = bytes->find("-----", 5);
    if (close == std::string::npos) return false;
    std::string_view label = std::string_view(*bytes).substr(0, close);
    return label.ends_with("CERTIFICATE") || label.ends_with("PUBLIC KEY") ||
           label.ends_with("CERTIFICATE REQUEST");
}

// Calls f(begin, end) for every maximal run of shape characters in `s`.
template <class F>
void for_each_run(std::string_view s, F f) {
    for (std::size_t i = 0; i < s.size();) {
        if (!shape_char(s[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < s.size() && shape_char(s[end])) ++end;
        f(i, end);
        i = end;
    }
}

// Random data that is public: SSH public keys, age recipients, base64 certificates.
bool public_run(std::string_view run) {
    return public_key_blob(run) || age_recipient(run) ||
           (run.starts_with(kBase64Pem) && public_base64_pem(run));
}

// A value that has the shape of a secret: some run of it is random data. Hosts, paths,
// numbers and identifiers (ssh-ed25519, scram-sha-256, 16M) have none.
bool secret_shaped(std::string_view value) {
    bool found = false;
    for_each_run(value, [&](std::size_t begin, std::size_t end) {
        std::string_view run = value.substr(begin, end - begin);
        found = found || (!public_run(run) && random_run(run, true, 12));
    });
    return found;
}

// --- Pass 1: private-key blocks ---------------------------------------------------------

std::size_t line_end_at(std::string_view text, std::size_t at) {
    auto nl = text.find('\n', at);
    return nl == std::string_view::npos ? text.size() : nl;
}

// The armour label that starts at `at` (just behind "-----BEGIN " or "-----END ") when it is
// closed by five hyphens on the same line: where those hyphens end. A key inside a JSON string
// has its "\n" escapes on the same line, so only the label itself is read.
std::optional<std::size_t> label_end(std::string_view text, std::size_t at,
                                     std::string_view& label) {
    // Searched up to the next hyphens only, so a line of many boundaries is read once.
    auto close = text.find("-----", at);
    if (close == std::string_view::npos) return std::nullopt;
    label = text.substr(at, close - at);
    if (label.find('\n') != std::string_view::npos) return std::nullopt;
    return close + 5;
}

// PEM key labels end in "KEY"; PGP's armour says "PRIVATE KEY BLOCK".
bool is_key_label(std::string_view label) {
    return label.ends_with("KEY") || label.ends_with("PRIVATE KEY BLOCK");
}

std::optional<std::size_t> key_boundary_end(std::string_view text, std::size_t at) {
    std::string_view label;
    auto end = label_end(text, at, label);
    if (!end || !is_key_label(label)) return std::nullopt;
    return end;
}

// Behind an END line's hyphens: the rest of its line when that holds only carriage returns.
std::size_t past_end_line(std::string_view text, std::size_t at) {
    std::size_t i = at;
    while (i < text.size() && text[i] == '\r') ++i;
    return i == text.size() || text[i] == '\n' ? i : at;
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
        auto opened = key_boundary_end(text, begin + kBegin.size());
        if (!opened) {
            out.append(text.substr(cursor, begin + kBegin.size() - cursor));
            cursor = begin + kBegin.size();
            continue;
        }
        auto end = text.find(kEnd, *opened);
        out.append(text.substr(cursor, begin - cursor));
        out.append(REDACTED_TEXT);
        std::optional<std::size_t> closed;
        if (end != std::string_view::npos) closed = key_boundary_end(text, end + kEnd.size());
        // Without a fitting END line the rest may all be key material.
        if (!closed) return out;
        cursor = past_end_line(text, *closed);
    }
    out.append(text.substr(cursor));
    return out;
}

// Key material whose BEGIN line is not in the text: the context started inside the block. A run
// of base64 lines is a key body when an orphan key END line closes it or when it holds lines of
// a key's width (64 for PEM, 70 for OpenSSH) with letters of both cases, as digests do not.
// Bodies inside other armour (certificates) stay.
std::string redact_headless_keys(std::string_view text) {
    struct Line {
        std::size_t begin;
        std::size_t content;  // end of the line without its line end
        std::size_t end;
    };
    std::vector<Span> spans;
    std::optional<Line> run_first;
    Line run_last{};
    int wide = 0;
    bool in_armour = false;
    auto close_run = [&](std::optional<std::size_t> through) {
        if (run_first && (through || wide >= 2))
            spans.push_back({run_first->begin, through ? *through : run_last.content});
        else if (!run_first && through)
            spans.push_back({run_last.begin, *through});
        run_first.reset();
        wide = 0;
    };
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(line_end_at(text, at) + 1, text.size());
        Line line{at, at + content_end(text.substr(at, end - at)), end};
        std::string_view content = text.substr(line.begin, line.content - line.begin);
        at = end;
        if (content.starts_with("-----BEGIN ")) {
            close_run(std::nullopt);
            in_armour = true;
            continue;
        }
        if (content.starts_with("-----END ")) {
            auto closed = key_boundary_end(text, line.begin + 9);
            if (!in_armour && closed) {
                run_last = line;
                close_run(past_end_line(text, *closed) == line.content ? line.content : *closed);
            } else {
                close_run(std::nullopt);
            }
            in_armour = false;
            continue;
        }
        if (in_armour) continue;
        if (content.empty() || !all_of(content, is_base64_char)) {
            close_run(std::nullopt);
            continue;
        }
        if (!run_first) run_first = line;
        run_last = line;
        bool key_width = content.size() == 64 || content.size() == 70;
        if (key_width && std::any_of(content.begin(), content.end(), is_upper) &&
            std::any_of(content.begin(), content.end(), is_lower))
            ++wide;
    }
    close_run(std::nullopt);
    if (spans.empty()) return std::string(text);
    return replace_spans(text, spans);
}

// --- Lines: names with values, client options, prompts, headers ---------------------------

// One line with what its scans need at every byte, computed once, so that every lookup is
// constant time however many names, quotes or options the line holds.
class LineScan {
  public:
    explicit LineScan(std::string_view line)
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
            escaped = c == '\\' && !escaped;
            if (c == '\'' || (c == '"' && !was_escaped)) quote_char[i] = true;
            if (!quote_char[i]) continue;
            if (open == c)
                open = 0;
            else if (!open && (c == '"' || i == 0 || !is_alnum(line[i - 1])))
                open = c;
        }
        quote_[line.size()] = open;
        std::uint32_t word_end = static_cast<std::uint32_t>(line.size());
        std::uint32_t nq[2] = {word_end, word_end};
        for (std::size_t i = line.size(); i-- > 0;) {
            if (ws_[i]) word_end = static_cast<std::uint32_t>(i);
            word_end_[i] = word_end;
            if (quote_char[i]) nq[line[i] == '"' ? 0 : 1] = static_cast<std::uint32_t>(i);
            next_quote_[0][i] = nq[0];
            next_quote_[1][i] = nq[1];
        }
        word_end_[line.size()] = static_cast<std::uint32_t>(line.size());
        for (std::size_t i = 0; i < stop_;) {
            if (ws_[i]) {
                i += ws_[i];
            } else {
                text_end_ = ++i;
            }
        }
        next_quote_[0][line.size()] = next_quote_[1][line.size()] =
            static_cast<std::uint32_t>(line.size());
        // A ';' that a NAME= follows separates the fields of a connection string.
        next_field_[line.size()] = static_cast<std::uint32_t>(line.size());
        std::vector<bool> field(line.size(), false);
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != ';') continue;
            std::size_t k = i + 1;
            while (k < line.size() && (is_name_char(line[k]) || line[k] == ' ')) ++k;
            field[i] = k > i + 1 && k < line.size() && line[k] == '=';
        }
        for (std::size_t i = line.size(); i-- > 0;)
            next_field_[i] = field[i] ? static_cast<std::uint32_t>(i) : next_field_[i + 1];
    }

    std::string_view line() const { return line_; }
    std::size_t stop() const { return stop_; }
    char at(std::size_t i) const { return i < line_.size() ? line_[i] : '\0'; }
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
    // The next ';' from byte i on that separates NAME=value fields (or the line's end).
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
std::optional<Span> value_at(const LineScan& scan, std::size_t i) {
    if (i >= scan.stop()) return std::nullopt;
    char c = scan.at(i);
    if ((c == '"' || c == '\'') && scan.quote_before(i) != c) {
        std::size_t close = scan.next_quote(c, i + 1);
        if (close <= i + 1) return std::nullopt;
        return Span{i + 1, close};
    }
    if (c == '"' || c == '\'') return std::nullopt;  // closes the string the name stands in
    std::size_t end = scan.word_end(i);
    if (scan.quote_before(i)) end = std::min(end, scan.quote_close(i));
    if (end <= i) return std::nullopt;
    return Span{i, end};
}

// The parts of a name, lower-cased: split at '_', '-' and camel-case humps.
std::vector<std::string> name_parts(std::string_view name) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '_' || c == '-' || c == ' ') {
            if (!parts.back().empty()) parts.emplace_back();
            continue;
        }
        if (is_upper(c) && i > 0 && is_lower(name[i - 1]) && !parts.back().empty())
            parts.emplace_back();
        parts.back() += lower(c);
    }
    if (parts.back().empty()) parts.pop_back();
    return parts;
}

// Words that say a name holds something about a secret, not the secret itself.
constexpr std::string_view kAboutWords[] = {
    "count",      "type",      "types",     "length",      "len",        "size",
    "limit",      "max",       "min",       "expiry",      "expires",    "exp",
    "ttl",        "lifetime",  "url",       "uri",         "endpoint",   "file",
    "path",       "dir",       "name",      "names",       "policy",     "hint",
    "prompt",     "reset",     "required",  "format",      "usage",      "budget",
    "used",       "remaining", "enabled",   "header",      "stdin",      "env",
    "source",     "mode",      "method",    "changed",     "change",     "age",
    "timeout",    "rotation",  "field",     "label",       "command",    "encryption",
    "hash",       "hashing",   "algorithm", "algorithms",  "scheme",     "cipher",
    "store",      "storage",   "backend",   "helper",      "provider",   "strength",
    "complexity", "history",   "digest",    "rounds",      "iterations", "authentication",
    "inactive",   "warn",      "warning",   "fingerprint", "bits",       "expired",
    "refresh",    "manager",   "check",     "days",        "updated"};

bool about_word(std::string_view part) {
    return std::find(std::begin(kAboutWords), std::end(kAboutWords), part) != std::end(kAboutWords);
}

bool ends_with_any(std::string_view part, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](auto w) { return part.ends_with(w); });
}

bool starts_with_any(std::string_view part, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](auto w) { return part.starts_with(w); });
}

constexpr std::string_view kSecretWords[] = {"password", "passwd", "passphrase",
                                             "pass",     "pwd",    "secret",
                                             "token",    "apikey", "authorization"};
constexpr std::string_view kQualifiers[] = {"secret", "access", "api", "private", "auth"};

enum class NameKind {
    None,
    Secret,  // its value is a secret whatever it looks like
    Key,     // its value is a secret when it has a secret's shape
};

// Parts ending in "key" that are no key.
constexpr std::string_view kNotKeys[] = {"monkey", "turkey",  "hockey",
                                         "jockey", "whiskey", "donkey"};

// What a name says it holds: a part ending in password, passwd, passphrase, pass, pwd, secret,
// token or apikey, or a key that also says secret, access, api, private or auth, is a secret;
// any other part ending in key (MASTER_KEY, AccountKey, client-key-data) a key, unless public;
// a later part that makes it a name about the secret (token_count, password_file) says none.
NameKind name_kind(std::string_view name) {
    if (name == "PWD" || name == "OLDPWD") return NameKind::None;  // the shell's
    auto parts = name_parts(name);
    std::optional<std::size_t> hit;
    NameKind kind = NameKind::None;
    bool qualified = false;
    bool is_public = false;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::string_view part = parts[k];
        bool secret = ends_with_any(part, kSecretWords) && part != "bypass" && part != "compass";
        bool key = part.ends_with("key") &&
                   std::find(std::begin(kNotKeys), std::end(kNotKeys), part) == std::end(kNotKeys);
        if (secret || key) {
            hit = k;
            kind = secret || qualified || starts_with_any(part, kQualifiers) ? NameKind::Secret
                                                                             : NameKind::Key;
        }
        if (ends_with_any(part, kQualifiers)) qualified = true;
        if (part.starts_with("pub")) is_public = true;
    }
    if (!hit || (kind == NameKind::Key && is_public)) return NameKind::None;
    for (std::size_t k = *hit + 1; k < parts.size(); ++k) {
        if (about_word(parts[k])) return NameKind::None;
    }
    return kind;
}

bool secret_name(std::string_view name) { return name_kind(name) == NameKind::Secret; }

// Values that hold no secret whatever their name says: references to one ($VAR, ${VAR},
// %VAR%, {{ var }}, <placeholder>), paths, booleans, small numbers and sizes, masks.
bool placeholder_value(std::string_view v) {
    while (!v.empty() && (v.back() == ';' || v.back() == ',')) v.remove_suffix(1);
    if (v.empty() || v[0] == '$' || v[0] == '/' || v.starts_with("~/") || v.starts_with("./") ||
        v.starts_with("../") || v.starts_with("{{") || v.starts_with("file:"))
        return true;
    if (v.size() >= 2 &&
        ((v.front() == '%' && v.back() == '%') || (v.front() == '<' && v.back() == '>')))
        return true;
    constexpr std::string_view kWords[] = {
        "true", "false", "yes",       "no",       "on",      "off",      "none",
        "null", "nil",   "undefined", "disabled", "enabled", "required", "optional"};
    if (std::any_of(std::begin(kWords), std::end(kWords), [&](auto w) { return iequals(v, w); }))
        return true;
    if (all_of(v, [](char c) { return c == '*'; }) || v == REDACTED_TEXT) return true;
    std::size_t digits = run_of(v, 0, is_digit);
    return digits > 0 && digits <= 4 && v.size() - digits <= 2 &&
           all_of(v.substr(digits), is_alpha);
}

// Whether a value found under `kind` is to be redacted.
bool secret_value(NameKind kind, std::string_view v) {
    if (kind == NameKind::None || placeholder_value(v)) return false;
    return kind == NameKind::Secret || secret_shaped(v);
}

bool is_header(std::string_view name, std::string_view header) {
    return name.size() >= header.size() &&
           iequals(name.substr(name.size() - header.size()), header) &&
           (name.size() == header.size() || name[name.size() - header.size() - 1] == '-');
}

// Where a line's own text starts: behind indentation and a YAML list dash.
std::size_t line_start(const LineScan& scan) {
    std::size_t i = scan.skip_blanks(0);
    if (scan.at(i) == '-' && scan.blank(i + 1)) i = scan.skip_blanks(i + 1);
    return i;
}

// An HTTP header's value: inside a quoted argument up to its close; otherwise the scheme and
// credentials of a Basic/Bearer/Token authorization, or the rest of the line.
std::optional<Span> header_value(const LineScan& scan, std::size_t i, bool authorization) {
    if (i >= scan.stop()) return std::nullopt;
    if (scan.quote_before(i)) {
        std::size_t close = scan.quote_close(i);
        return close > i ? std::optional<Span>(Span{i, close}) : std::nullopt;
    }
    if (authorization) {
        std::size_t end = scan.word_end(i);
        std::string_view scheme = scan.line().substr(i, end - i);
        if (iequals(scheme, "basic") || iequals(scheme, "bearer") || iequals(scheme, "token")) {
            std::size_t cred = scan.skip_blanks(end);
            return Span{i, cred < scan.stop() ? scan.word_end(cred) : end};
        }
    }
    return Span{i, std::max(i, scan.text_end())};
}

// Programs that name themselves in their own messages ("passwd: password updated").
constexpr std::string_view kPasswordPrograms[] = {"passwd",    "chpasswd", "gpasswd", "htpasswd",
                                                  "smbpasswd", "kpasswd",  "yppasswd"};

bool password_program(std::string_view word) {
    return std::find(std::begin(kPasswordPrograms), std::end(kPasswordPrograms), word) !=
           std::end(kPasswordPrograms);
}

// Whether the words from `i` on are a command the assignment before them is given to
// (PGPASSWORD=x psql -h db): an option, a shell operator, a path or a known client.
bool command_follows(const LineScan& scan, std::size_t i);

// Values of names that say secret: NAME=value, NAME: value, "name": "value", --name=value,
// define('NAME', 'value'), ENV["NAME"] = "value", and the fields of connection strings.
void name_values(const LineScan& scan, std::vector<Span>& found) {
    std::string_view line = scan.line();
    const std::size_t first = line_start(scan);
    for (std::size_t i = 0; i < scan.stop();) {
        if (!is_name_char(line[i]) || (i > 0 && is_name_char(line[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t name_end = i;
        while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
        std::string_view name = line.substr(i, name_end - i);
        std::size_t name_begin = i;
        i = name_end;
        std::size_t k = name_end;
        bool closed_quote = false;
        if (k < line.size() && (line[k] == '"' || line[k] == '\'') &&
            scan.quote_before(k) == line[k]) {
            ++k;
            closed_quote = true;
            if (scan.at(k) == ']') ++k;  // ENV["NAME"] = value
        }
        bool blank_before = scan.blank(k);
        k = scan.skip_blanks(k);
        char sep = scan.at(k);
        std::size_t v = scan.skip_blanks(k + 1);
        // A quoted name and a quoted value as the arguments of a call.
        bool call = sep == ',' && closed_quote && (scan.at(v) == '"' || scan.at(v) == '\'');
        if (sep != ':' && sep != '=' && !call) continue;
        bool authorization = is_header(name, "authorization");
        bool header = authorization || is_header(name, "cookie");
        bool field = name_begin > 0 && line[name_begin - 1] == ';';
        NameKind kind = name_kind(name);
        if (kind == NameKind::None &&
            (name == "PWD" && sep == '=' && (field || scan.next_field(k) < scan.word_end(k))))
            kind = NameKind::Secret;  // PWD= in a connection string is its password
        if (!header && kind == NameKind::None) continue;
        // A shell assignment ends at a blank: PASS= cmd gives PASS nothing.
        if (sep == '=' && !blank_before && scan.blank(k + 1) && !closed_quote) continue;
        if (v >= scan.stop()) continue;
        // "passwd: password updated successfully" is the program speaking.
        if (sep == ':' && name_begin == first && password_program(name)) continue;
        if (sep == ':' && name == "PASS") continue;  // a test runner's verdict
        char c = line[v];
        bool quoted_value = c == '"' || c == '\'' || scan.quote_before(v);
        std::optional<Span> value;
        if (header && sep == ':') {
            value = header_value(scan, v, authorization);
        } else {
            bool at_start = name_begin == first || (name_begin == first + 1 &&
                                                    (line[first] == '"' || line[first] == '\''));
            // YAML and .env: an unquoted value of a key that starts the line runs to its end,
            // unless the assignment is put in front of a command.
            bool assignment = sep == '=' && !blank_before && !scan.blank(k + 1);
            if (at_start && !quoted_value &&
                !(assignment && command_follows(scan, scan.word_end(v))))
                value = Span{v, std::max(v, scan.text_end())};
            else
                value = value_at(scan, v);
        }
        if (!value) continue;
        if (!quoted_value)
            value->end = std::max(value->begin, std::min(value->end, scan.next_field(v)));
        std::string_view text = line.substr(value->begin, value->end - value->begin);
        if (!header) {
            // name:value without a blank is a pair of words (libsecret-1:amd64, host:port);
            // only a value of a secret's shape counts there.
            bool tight = sep == ':' && !scan.blank(k + 1) && !closed_quote && !quoted_value;
            if (!secret_value(tight ? NameKind::Key : kind, text)) continue;
        }
        found.push_back(*value);
    }
}

// Last words of prompts that ask for a secret ("Enter password:", "New UNIX password:").
constexpr std::string_view kPromptEnds[] = {"password", "passwd", "passphrase", "phrase",
                                            "secret",   "token",  "key",        "pin"};

// A prompt that echoes what was typed: a label that says secret somewhere and ends in ':'
// ("[sudo] password for deploy: ", "AWS Secret Access Key [None]: ", "Enter passphrase (empty
// for no passphrase): ", "Enter password: ") takes the rest of the line. A word about the
// secret after it ("Password expires :", "Last password change :") makes the label a report;
// a colon standing alone is a report's column; options and quotes make it a command.
void prompt_value(const LineScan& scan, std::vector<Span>& found) {
    constexpr int kMaxLabelWords = 10;
    std::string_view line = scan.line();
    bool secret_seen = false;
    int words = 0;
    for (std::size_t i = scan.skip_blanks(line_start(scan));
         i < scan.stop() && words < kMaxLabelWords; i = scan.skip_blanks(i)) {
        std::size_t end = scan.word_end(i);
        std::string_view word = line.substr(i, end - i);
        ++words;
        // Options, assignments and code ({ a, b }, f(x), <T>) are no prompt's words.
        if (word.starts_with('-') || word.find_first_of("={}<>;,") != std::string_view::npos ||
            word.find('(', 1) != std::string_view::npos)
            return;
        i = end;
        // A quoted word names what the prompt is for (git's "Password for 'https://u@h':").
        bool quoted = word[0] == '\'' || word[0] == '"';
        std::string_view bare = word;
        while (!bare.empty() && !is_alnum(bare.back())) bare.remove_suffix(1);
        while (!bare.empty() && !is_alnum(bare.front())) bare.remove_prefix(1);
        if (!quoted && bare.find_first_of(":/") != std::string_view::npos) return;  // no label
        auto parts = name_parts(bare);
        if (!quoted && !parts.empty() && parts.front().starts_with("pub")) return;  // public key:
        bool last_word = word.ends_with(':');
        if (last_word) {
            if (bare.empty() || words < 2) return;
            bool asks = !parts.empty() && ends_with_any(parts.back(), kPromptEnds) &&
                        name_kind(bare) != NameKind::None;
            if (!(secret_seen || asks)) return;
            std::size_t v = scan.skip_blanks(end);
            if (v < scan.stop()) found.push_back({v, std::max(v, scan.text_end())});
            return;
        }
        if (name_kind(bare) == NameKind::Secret && bare != "PASS")
            secret_seen = true;
        else if (!parts.empty() && about_word(parts.back()))
            secret_seen = false;
    }
}

// --- Client command lines -----------------------------------------------------------------

enum class Client {
    Mysql,
    Sshpass,
    Curl,
    Redis,
    Ldap,
    Smb,
    Registry,
    Az,
    Openssl,
    Htpasswd,
    Aws,
    Rabbitmq,
    AnsibleVault,
    Lftp,
    SshKeygen,
};

struct PasswordOption {
    std::string_view flag;
    bool attached;  // -pVALUE (and --flag=VALUE for a long flag)
    bool separate;  // -p VALUE
    char split;     // when set, only what follows it is the password (user:password, pass:pw)
};

// A bare -p makes the mysql clients ask for the password, so only an attached value is one.
constexpr PasswordOption kMysqlOptions[] = {{"-p", true, false, 0}};
constexpr PasswordOption kSshpassOptions[] = {{"-p", true, true, 0}};
constexpr PasswordOption kCurlOptions[] = {{"-u", true, true, ':'}, {"--user", true, true, ':'}};
constexpr PasswordOption kRedisOptions[] = {{"-a", false, true, 0}, {"--pass", true, true, 0}};
constexpr PasswordOption kLdapOptions[] = {{"-w", true, true, 0}};
constexpr PasswordOption kSmbOptions[] = {{"-U", true, true, '%'}, {"--user", true, true, '%'}};
constexpr PasswordOption kLoginOptions[] = {{"-p", false, true, 0}};
constexpr PasswordOption kOpensslOptions[] = {{"-passin", false, true, ':'},
                                              {"-passout", false, true, ':'},
                                              {"-pass", false, true, ':'},
                                              {"-password", false, true, ':'},
                                              {"-k", false, true, 0}};
constexpr PasswordOption kLftpOptions[] = {{"-u", false, true, ','}};
// New and old passphrases.
constexpr PasswordOption kSshKeygenOptions[] = {{"-N", true, true, 0}, {"-P", true, true, 0}};

struct ClientProgram {
    std::string_view program;
    Client client;
    std::span<const PasswordOption> options;
    std::string_view subcommand;  // the options count only after it (docker login)
};

constexpr ClientProgram kClients[] = {
    {"mysql", Client::Mysql, kMysqlOptions, {}},
    {"mysqldump", Client::Mysql, kMysqlOptions, {}},
    {"mysqladmin", Client::Mysql, kMysqlOptions, {}},
    {"mysqlimport", Client::Mysql, kMysqlOptions, {}},
    {"mysqlcheck", Client::Mysql, kMysqlOptions, {}},
    {"mysqlshow", Client::Mysql, kMysqlOptions, {}},
    {"mariadb", Client::Mysql, kMysqlOptions, {}},
    {"mariadb-dump", Client::Mysql, kMysqlOptions, {}},
    {"mariadb-admin", Client::Mysql, kMysqlOptions, {}},
    {"sshpass", Client::Sshpass, kSshpassOptions, {}},
    {"curl", Client::Curl, kCurlOptions, {}},
    {"redis-cli", Client::Redis, kRedisOptions, {}},
    {"ldapsearch", Client::Ldap, kLdapOptions, {}},
    {"ldapadd", Client::Ldap, kLdapOptions, {}},
    {"ldapmodify", Client::Ldap, kLdapOptions, {}},
    {"ldapdelete", Client::Ldap, kLdapOptions, {}},
    {"ldapwhoami", Client::Ldap, kLdapOptions, {}},
    {"ldappasswd", Client::Ldap, kLdapOptions, {}},
    {"smbclient", Client::Smb, kSmbOptions, {}},
    {"docker", Client::Registry, kLoginOptions, "login"},
    {"podman", Client::Registry, kLoginOptions, "login"},
    {"nerdctl", Client::Registry, kLoginOptions, "login"},
    {"az", Client::Az, kLoginOptions, "login"},
    {"openssl", Client::Openssl, kOpensslOptions, {}},
    {"htpasswd", Client::Htpasswd, {}, {}},
    {"aws", Client::Aws, {}, {}},
    {"rabbitmqctl", Client::Rabbitmq, {}, {}},
    {"ansible-vault", Client::AnsibleVault, {}, {}},
    {"lftp", Client::Lftp, kLftpOptions, {}},
    {"ssh-keygen", Client::SshKeygen, kSshKeygenOptions, {}},
};

const ClientProgram* client_program(std::string_view word) {
    auto slash = word.rfind('/');
    if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
    for (const auto& client : kClients) {
        if (client.program == word) return &client;
    }
    return nullptr;
}

// The value that `option` takes in the word [at, end), if the word is that option.
std::optional<Span> option_value(const LineScan& scan, std::size_t at, std::size_t end,
                                 const PasswordOption& option) {
    std::string_view line = scan.line();
    std::string_view word = line.substr(at, end - at);
    std::optional<std::size_t> start;
    if (word == option.flag) {
        if (option.separate) start = scan.skip_blanks(end);
    } else if (option.attached && word.size() > option.flag.size() &&
               word.starts_with(option.flag)) {
        std::size_t i = at + option.flag.size();
        if (!option.flag.starts_with("--"))
            start = i;
        else if (line[i] == '=')
            start = i + 1;
    }
    if (!start || *start >= scan.stop()) return std::nullopt;
    auto v = value_at(scan, *start);
    if (!v) return std::nullopt;
    if (line[*start] != '"' && line[*start] != '\'') {
        // Unquoted, a shell operator right behind the password ends the command, not it.
        while (v->end > v->begin &&
               std::string_view(";|&").find(line[v->end - 1]) != std::string_view::npos)
            --v->end;
    }
    if (option.split) {
        auto split = line.substr(v->begin, v->end - v->begin).find(option.split);
        if (split == std::string_view::npos) return std::nullopt;
        v->begin += split + 1;
    }
    if (v->begin >= v->end) return std::nullopt;
    return v;
}

// What one client's command has read so far.
struct Command {
    const ClientProgram* client = nullptr;
    bool subcommand_seen = false;
    int positional = 0;
    bool batch = false;           // htpasswd -b
    bool no_file = false;         // htpasswd -n
    bool skip_next = false;       // the word after an option that takes one
    bool aws_set = false;         // aws configure set
    bool secret_setting = false;  // aws configure set NAME, where NAME says secret
    int secret_at = 0;            // the positional word that is a password (rabbitmqctl)
    bool vault_string = false;    // ansible-vault encrypt_string: its words are secrets
    int auth_words = 0;           // redis AUTH [user] password: the words still to come
};

// rabbitmqctl's commands that take a user and a password.
constexpr std::string_view kRabbitPasswordCommands[] = {"add_user", "change_password",
                                                        "authenticate_user"};
// ansible-vault options that take the next word.
constexpr std::string_view kVaultValueOptions[] = {
    "--vault-id", "--vault-password-file", "--vault-pass-file", "--name", "-n",
    "--output",   "--encrypt-vault-id",    "--stdin-name"};

// A word that is no option nor value of one: positions where some programs take a password.
std::optional<Span> positional_value(const LineScan& scan, Command& cmd, std::size_t at,
                                     std::size_t end) {
    std::string_view word = scan.line().substr(at, end - at);
    ++cmd.positional;
    switch (cmd.client->client) {
        case Client::Htpasswd:
            // htpasswd -b [file] user password
            if (cmd.batch && cmd.positional == (cmd.no_file ? 2 : 3)) return value_at(scan, at);
            break;
        case Client::Rabbitmq:
            // rabbitmqctl add_user NAME PASSWORD
            if (cmd.positional == 1 &&
                std::find(std::begin(kRabbitPasswordCommands), std::end(kRabbitPasswordCommands),
                          word) != std::end(kRabbitPasswordCommands))
                cmd.secret_at = 3;
            if (cmd.secret_at && cmd.positional == cmd.secret_at) return value_at(scan, at);
            break;
        case Client::AnsibleVault:
            // ansible-vault encrypt_string [options] 'SECRET'
            if (cmd.positional == 1) cmd.vault_string = word == "encrypt_string";
            if (cmd.positional > 1 && cmd.vault_string) return value_at(scan, at);
            break;
        case Client::Redis:
            // redis-cli [options] AUTH [user] password
            if (cmd.auth_words > 0) {
                --cmd.auth_words;
                return value_at(scan, at);
            }
            if (iequals(word, "auth")) cmd.auth_words = 2;
            break;
        case Client::Aws:
            // aws configure set aws_secret_access_key VALUE
            if (cmd.positional == 1) cmd.aws_set = word == "configure";
            if (cmd.positional == 2) cmd.aws_set = cmd.aws_set && word == "set";
            if (cmd.positional == 3) cmd.secret_setting = cmd.aws_set && secret_name(word);
            if (cmd.positional == 4 && cmd.secret_setting) return value_at(scan, at);
            break;
        default:
            break;
    }
    return std::nullopt;
}

void command_values(const LineScan& scan, std::vector<Span>& found) {
    std::string_view line = scan.line();
    const std::size_t stop = scan.stop();
    Command cmd;
    for (std::size_t i = scan.skip_blanks(0); i < stop; i = scan.skip_blanks(i)) {
        std::size_t end = scan.word_end(i);
        std::string_view word = line.substr(i, end - i);
        std::size_t next = end;
        bool mysql = cmd.client && cmd.client->client == Client::Mysql;
        if (const ClientProgram* named = client_program(word)) {
            cmd = Command{named};
        } else if (word.starts_with("--") && word.find('=') == std::string_view::npos &&
                   !word.starts_with("--no-") && name_kind(word.substr(2)) != NameKind::None &&
                   !mysql &&
                   !(cmd.client && !cmd.client->options.empty() &&
                     std::any_of(cmd.client->options.begin(), cmd.client->options.end(),
                                 [&](const auto& o) { return o.flag == word; }))) {
            // --password VALUE, --token VALUE, --account-key VALUE for any program.
            std::size_t v = scan.skip_blanks(end);
            if (v < stop && line[v] != '-') {
                auto value = value_at(scan, v);
                if (value && secret_value(name_kind(word.substr(2)),
                                          line.substr(value->begin, value->end - value->begin))) {
                    found.push_back(*value);
                    next = std::max(end, std::min(scan.word_end(value->end), stop));
                }
            }
        } else if (cmd.client) {
            bool matched = false;
            bool options_live = cmd.client->subcommand.empty() || cmd.subcommand_seen;
            if (options_live) {
                for (const auto& option : cmd.client->options) {
                    if (auto v = option_value(scan, i, end, option)) {
                        found.push_back(*v);
                        // A quoted value may reach past its option's word.
                        next = std::max(end, std::min(scan.word_end(v->end), stop));
                        matched = true;
                        break;
                    }
                }
            }
            if (!matched) {
                if (cmd.skip_next) {
                    cmd.skip_next = false;
                } else if (word.starts_with("-") && word.size() > 1) {
                    if (cmd.client->client == Client::Htpasswd && !word.starts_with("--")) {
                        if (word.find('b') != std::string_view::npos) cmd.batch = true;
                        if (word.find('n') != std::string_view::npos) cmd.no_file = true;
                        cmd.skip_next = word == "-C" || word == "-r";
                    } else if (cmd.client->client == Client::Aws && word.starts_with("--")) {
                        cmd.skip_next = true;
                    } else if (cmd.client->client == Client::AnsibleVault) {
                        cmd.skip_next =
                            std::find(std::begin(kVaultValueOptions), std::end(kVaultValueOptions),
                                      word) != std::end(kVaultValueOptions);
                    } else if (cmd.client->client == Client::Redis) {
                        cmd.skip_next = word == "-h" || word == "-p" || word == "-n" ||
                                        word == "--user" || word == "-u" || word == "--tls-cert";
                    }
                } else if (!cmd.client->subcommand.empty() && !cmd.subcommand_seen) {
                    if (word == cmd.client->subcommand)
                        cmd.subcommand_seen = true;
                    else
                        cmd.client = nullptr;
                } else {
                    if (auto v = positional_value(scan, cmd, i, end)) {
                        found.push_back(*v);
                        next = std::max(end, std::min(scan.word_end(v->end), stop));
                    }
                }
            }
        }
        // A shell operator ends the command.
        char last = line[next - 1];
        if (last == ';' || last == '|' || last == '&') cmd = Command{};
        i = next;
    }
}

bool command_follows(const LineScan& scan, std::size_t i) {
    std::string_view line = scan.line();
    bool first = true;
    for (std::size_t j = scan.skip_blanks(i); j < scan.stop(); j = scan.skip_blanks(j)) {
        std::size_t end = scan.word_end(j);
        std::string_view word = line.substr(j, end - j);
        j = end;
        if (first && (client_program(word) || word.find('/') != std::string_view::npos))
            return true;
        first = false;
        if ((word.size() > 1 && word[0] == '-') || word == "|" || word == "||" || word == "&&" ||
            word.ends_with(';'))
            return true;
    }
    return false;
}

// --- Secrets fed to programs on their input ------------------------------------------------

struct Segment {
    std::size_t begin;
    std::size_t end;
    bool piped;  // a '|' ends it
};

// The commands of a line, split at the shell's operators outside quotes.
std::vector<Segment> segments(const LineScan& scan) {
    std::string_view line = scan.line();
    std::vector<Segment> out;
    std::size_t begin = line_start(scan);
    for (std::size_t i = begin; i < scan.stop(); ++i) {
        char c = line[i];
        if ((c != '|' && c != ';' && c != '&') || scan.quote_before(i)) continue;
        bool pipe = c == '|' && scan.at(i + 1) != '|' && (i == 0 || line[i - 1] != '|');
        out.push_back({begin, i, pipe});
        while (i + 1 < scan.stop() && (line[i + 1] == '|' || line[i + 1] == '&')) ++i;
        begin = i + 1;
    }
    out.push_back({begin, scan.stop(), false});
    return out;
}

enum class Reader { None, Plain, UserColon };

std::string_view base_name(std::string_view word) {
    auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Whether a command reads a password from its input: sudo -S, chpasswd (user:password lines),
// passwd --stdin, htpasswd -i, a registry login with --password-stdin.
Reader segment_reader(const LineScan& scan, const Segment& seg) {
    std::string_view line = scan.line();
    bool sudo_options = false;
    bool passwd = false;
    bool htpasswd = false;
    for (std::size_t i = scan.skip_blanks(seg.begin); i < seg.end; i = scan.skip_blanks(i)) {
        std::size_t end = std::min(scan.word_end(i), seg.end);
        std::string_view word = line.substr(i, end - i);
        std::string_view base = base_name(word);
        i = end;
        bool short_options = word.size() > 1 && word[0] == '-' && word[1] != '-';
        if (base == "sudo") {
            sudo_options = true;
            continue;
        }
        if (sudo_options && short_options && word.find('S') != std::string_view::npos)
            return Reader::Plain;
        if (sudo_options && word == "--stdin") return Reader::Plain;
        if (!short_options && !word.starts_with("--")) sudo_options = false;
        if (base == "chpasswd") return Reader::UserColon;
        passwd = passwd || base == "passwd";
        htpasswd = htpasswd || base == "htpasswd";
        if (passwd && word == "--stdin") return Reader::Plain;
        if (htpasswd && short_options && word.find('i') != std::string_view::npos)
            return Reader::Plain;
        if (word == "--password-stdin") return Reader::Plain;
    }
    return Reader::None;
}

// The text a value stands for: inside its quotes when it is quoted whole.
std::optional<Span> payload(const LineScan& scan, std::size_t begin, std::size_t end) {
    std::string_view line = scan.line();
    begin = scan.skip_blanks(begin);
    while (end > begin && scan.blank(end - 1)) --end;
    if (end <= begin) return std::nullopt;
    char q = line[begin];
    if ((q == '"' || q == '\'') && end - begin >= 2 && line[end - 1] == q) {
        ++begin;
        --end;
    }
    if (end <= begin || line[begin] == '$') return std::nullopt;  // a variable: no secret here
    return Span{begin, end};
}

void add_fed(const LineScan& scan, std::optional<Span> value, Reader reader,
             std::vector<Span>& found) {
    if (!value) return;
    if (reader == Reader::UserColon) {
        std::string_view text = scan.line().substr(value->begin, value->end - value->begin);
        auto colon = text.find(':');
        if (colon == std::string_view::npos) return;
        value->begin += colon + 1;
        if (value->begin >= value->end) return;
    }
    found.push_back(*value);
}

// What echo or printf writes: the words after the command and its options.
std::optional<Span> echoed(const LineScan& scan, const Segment& seg) {
    std::string_view line = scan.line();
    std::size_t i = scan.skip_blanks(seg.begin);
    std::size_t end = std::min(scan.word_end(i), seg.end);
    std::string_view program = base_name(line.substr(i, end - i));
    if (program != "echo" && program != "printf") return std::nullopt;
    for (i = scan.skip_blanks(end); i < seg.end; i = scan.skip_blanks(end)) {
        end = std::min(scan.word_end(i), seg.end);
        std::string_view word = line.substr(i, end - i);
        if (!(word == "-n" || word == "-e" || word == "-ne" || word == "-en")) break;
    }
    return payload(scan, i, seg.end);
}

// Secrets fed to programs that read them: echo 'pw' | sudo -S cmd, echo 'u:pw' | chpasswd,
// and here-strings (chpasswd <<< 'u:pw').
void fed_secrets(const LineScan& scan, std::vector<Span>& found) {
    std::string_view line = scan.line();
    auto segs = segments(scan);
    for (std::size_t k = 0; k < segs.size(); ++k) {
        Reader reader = segment_reader(scan, segs[k]);
        if (reader == Reader::None) continue;
        if (k > 0 && segs[k - 1].piped) add_fed(scan, echoed(scan, segs[k - 1]), reader, found);
        auto here = line.substr(segs[k].begin, segs[k].end - segs[k].begin).find("<<<");
        if (here == std::string_view::npos) continue;
        std::size_t v = scan.skip_blanks(segs[k].begin + here + 3);
        if (v >= segs[k].end) continue;
        auto value = value_at(scan, v);
        if (value && line[v] != '$') add_fed(scan, value, reader, found);
    }
}

// --- Lines of credential files and consoles ------------------------------------------------

// The words of a line, up to `limit`.
std::vector<Span> line_words(const LineScan& scan, std::size_t limit) {
    std::vector<Span> words;
    for (std::size_t i = scan.skip_blanks(0); i < scan.stop() && words.size() < limit;) {
        std::size_t end = scan.word_end(i);
        words.push_back({i, end});
        i = scan.skip_blanks(end);
    }
    return words;
}

// "machine HOST login USER password PW" (.netrc): every password word's next word.
void netrc_values(const LineScan& scan, const std::vector<Span>& words, std::vector<Span>& found) {
    std::string_view line = scan.line();
    auto text = [&](const Span& w) { return line.substr(w.begin, w.end - w.begin); };
    if (words.empty()) return;
    bool netrc =
        text(words[0]) == "machine" || text(words[0]) == "default" ||
        std::any_of(words.begin(), words.end(), [&](const Span& w) { return text(w) == "login"; });
    if (!netrc) return;
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
        if ((text(words[k]) == "password" || text(words[k]) == "account") &&
            !placeholder_value(text(words[k + 1])))
            found.push_back(words[k + 1]);
    }
}

// "requirepass PW", "  password PW": a line of two words whose first says secret. The
// password programs themselves (passwd deploy) are commands, and a sentence is no value.
void directive_value(const LineScan& scan, const std::vector<Span>& words,
                     std::vector<Span>& found) {
    if (words.size() != 2) return;
    std::string_view line = scan.line();
    std::string_view name = line.substr(words[0].begin, words[0].end - words[0].begin);
    std::string_view value = line.substr(words[1].begin, words[1].end - words[1].begin);
    if (!all_of(name, is_name_char) || password_program(name) || client_program(name)) return;
    if (value.starts_with('-') || value.ends_with('.') || value.ends_with('!') ||
        value.ends_with(','))
        return;
    // "Token expired", "password incorrect": a report, not a setting.
    constexpr std::string_view kStates[] = {"invalid", "incorrect", "missing", "mismatch",
                                            "ok",      "failure",   "error",   "unchanged"};
    if (all_of(value, is_alpha) &&
        (iequals(value.substr(value.size() >= 2 ? value.size() - 2 : 0), "ed") ||
         std::any_of(std::begin(kStates), std::end(kStates),
                     [&](auto w) { return iequals(value, w); })))
        return;
    if (secret_value(name_kind(name), value)) found.push_back(words[1]);
}

// host:port:database:user:password (.pgpass): the last field.
void pgpass_value(const LineScan& scan, const std::vector<Span>& words, std::vector<Span>& found) {
    if (words.size() != 1) return;
    std::string_view line = scan.line();
    std::string_view text = line.substr(words[0].begin, words[0].end - words[0].begin);
    std::size_t colons[4];
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ':' || (i > 0 && text[i - 1] == '\\')) continue;
        if (n == 4) return;
        colons[n++] = i;
    }
    if (n != 4 || colons[3] + 1 >= text.size()) return;
    std::string_view port = text.substr(colons[0] + 1, colons[1] - colons[0] - 1);
    if (port != "*" && (port.empty() || !all_of(port, is_digit))) return;
    found.push_back({words[0].begin + colons[3] + 1, words[0].end});
}

// "127.0.0.1:6379> AUTH [user] PW": the redis console echoes the command.
void console_auth(const LineScan& scan, const std::vector<Span>& words, std::vector<Span>& found) {
    if (words.size() < 3) return;
    std::string_view line = scan.line();
    std::string_view prompt = line.substr(words[0].begin, words[0].end - words[0].begin);
    std::string_view command = line.substr(words[1].begin, words[1].end - words[1].begin);
    if (!prompt.ends_with('>') || !iequals(command, "auth")) return;
    for (std::size_t k = 2; k < words.size() && k < 4; ++k) found.push_back(words[k]);
}

// "CONFIG SET requirepass PW", "npm config set //registry/:_authToken PW",
// "dotnet user-secrets set Db:Password PW": set, a name that says secret, its value.
void set_values(const LineScan& scan, const std::vector<Span>& words, std::vector<Span>& found) {
    std::string_view line = scan.line();
    for (std::size_t k = 0; k + 2 < words.size(); ++k) {
        if (!iequals(line.substr(words[k].begin, words[k].end - words[k].begin), "set")) continue;
        std::string_view name =
            line.substr(words[k + 1].begin, words[k + 1].end - words[k + 1].begin);
        while (!name.empty() && !is_name_char(name.back())) name.remove_suffix(1);
        std::size_t start = name.size();
        while (start > 0 && is_name_char(name[start - 1])) --start;
        auto value = value_at(scan, words[k + 2].begin);
        if (!value) continue;
        if (secret_value(name_kind(name.substr(start)),
                         line.substr(value->begin, value->end - value->begin)))
            found.push_back(*value);
    }
}

void line_forms(const LineScan& scan, std::vector<Span>& found) {
    constexpr std::size_t kMaxWords = 64;  // credential lines are short
    auto words = line_words(scan, kMaxWords);
    netrc_values(scan, words, found);
    directive_value(scan, words, found);
    pgpass_value(scan, words, found);
    console_auth(scan, words, found);
    set_values(scan, words, found);
}

// --- Credential shapes ---------------------------------------------------------------------

bool token_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool alnum_dash(char c) { return is_alnum(c) || c == '-'; }
bool lower_or_digit(char c) { return is_lower(c) || is_digit(c); }
bool token_char_or_eq(char c) { return token_char(c) || c == '='; }

struct TokenShape {
    std::string_view prefix;
    bool (*body)(char);
    std::size_t min_body;
    bool mixed;  // the body holds upper-case letters, lower-case letters and digits
};

// Published prefixes, each with the shape that must follow it, so a host named sk-web-01
// or a word like key-value stays.
constexpr TokenShape kTokenShapes[] = {
    {"ghp_", is_alnum, 30, false},           {"gho_", is_alnum, 30, false},
    {"ghu_", is_alnum, 30, false},           {"ghs_", is_alnum, 30, false},
    {"ghr_", is_alnum, 30, false},           {"github_pat_", token_char, 22, false},
    {"glpat-", token_char, 20, false},       {"xoxb-", alnum_dash, 10, false},
    {"xoxa-", alnum_dash, 10, false},        {"xoxp-", alnum_dash, 10, false},
    {"xoxr-", alnum_dash, 10, false},        {"xoxs-", alnum_dash, 10, false},
    {"xapp-", alnum_dash, 10, false},        {"sk_live_", is_alnum, 16, false},
    {"rk_live_", is_alnum, 16, false},       {"sk-", token_char, 32, true},
    {"AIza", token_char, 30, false},         {"hf_", is_alnum, 30, false},
    {"npm_", is_alnum, 30, false},           {"dckr_pat_", token_char, 20, false},
    {"hvs.", token_char, 20, false},         {"hvb.", token_char, 20, false},
    {"key-", lower_or_digit, 32, false},     {"AGE-SECRET-KEY-1", is_upper_or_digit, 50, false},
    {"ATATT", token_char_or_eq, 100, false}, {"dapi", is_hex_lower, 32, false},
    {"SK", is_hex_lower, 32, false},         {"glsa_", token_char, 32, false},
    {"shpat_", is_alnum, 32, false},         {"shpss_", is_alnum, 32, false},
    {"dop_v1_", is_hex_lower, 64, false},    {"doo_v1_", is_hex_lower, 64, false},
    {"pypi-", token_char, 50, false},        {"lin_api_", is_alnum, 32, false},
};

constexpr std::array<std::string_view, 8> kAwsKeyPrefixes{"AKIA", "ASIA", "AGPA", "AIDA",
                                                          "AROA", "ANPA", "ANVA", "AIPA"};

bool mixed(std::string_view s) {
    return std::any_of(s.begin(), s.end(), is_upper) && std::any_of(s.begin(), s.end(), is_lower) &&
           std::any_of(s.begin(), s.end(), is_digit);
}

// The end of a JSON web token at `i` ("eyJ", three dot-separated base64url parts), if one is.
std::optional<std::size_t> jwt_at(std::string_view s, std::size_t i) {
    if (!s.substr(i).starts_with("eyJ")) return std::nullopt;
    std::size_t k = i;
    for (int part = 0; part < 3; ++part) {
        std::size_t end = run_of(s, k, token_char);
        if (end == k) return std::nullopt;
        k = end;
        if (part < 2) {
            if (k >= s.size() || s[k] != '.') return std::nullopt;
            ++k;
        }
    }
    if (k < s.size() && (s[k] == '.' || s[k] == '=')) return std::nullopt;
    return k;
}

// SendGrid: "SG." and two base64url parts split by a dot.
std::optional<std::size_t> sendgrid_at(std::string_view s, std::size_t i) {
    if (!s.substr(i).starts_with("SG.")) return std::nullopt;
    std::size_t a = run_of(s, i + 3, token_char);
    if (a - (i + 3) < 16 || a >= s.size() || s[a] != '.') return std::nullopt;
    std::size_t b = run_of(s, a + 1, token_char);
    if (b - (a + 1) < 16) return std::nullopt;
    return b;
}

// Tokens by their shapes, wherever they stand in the text. Every candidate starts where a run
// of token characters starts, and a match is skipped over, so the scan stays linear.
void token_spans(std::string_view s, std::vector<Span>& found) {
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        bool boundary = i == 0 || !token_char(s[i - 1]);
        if (is_upper(c) && (i == 0 || !is_upper_or_digit(s[i - 1]))) {
            // AWS key IDs: four letters and sixteen capitals or digits, not inside a longer run.
            constexpr std::size_t kLen = 20;
            std::string_view rest = s.substr(i);
            if (rest.size() >= kLen &&
                std::any_of(kAwsKeyPrefixes.begin(), kAwsKeyPrefixes.end(),
                            [&](auto p) { return rest.starts_with(p); }) &&
                all_of(rest.substr(4, kLen - 4), is_upper_or_digit) &&
                (rest.size() == kLen || !is_upper_or_digit(rest[kLen]))) {
                found.push_back({i, i + kLen});
                i += kLen;
                continue;
            }
        }
        if (!boundary) {
            ++i;
            continue;
        }
        std::optional<std::size_t> end = jwt_at(s, i);
        if (!end) end = sendgrid_at(s, i);
        if (!end) {
            for (const auto& shape : kTokenShapes) {
                if (!s.substr(i).starts_with(shape.prefix)) continue;
                std::size_t body = i + shape.prefix.size();
                std::size_t stop = run_of(s, body, shape.body);
                if (stop - body < shape.min_body) continue;
                if (stop < s.size() && token_char(s[stop])) continue;  // part of a longer word
                if (shape.mixed && !mixed(s.substr(body, stop - body))) continue;
                end = stop;
                break;
            }
        }
        if (end) {
            found.push_back({i, *end});
            i = *end;
        } else {
            ++i;
        }
    }
}

bool url_stop(char c) {
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The user-info of URLs that holds a password or a token (scheme://user:pw@host,
// https://TOKEN@host) as a whole, and the secret path of Slack webhooks.
void url_spans(std::string_view s, std::vector<Span>& found) {
    std::size_t from = 0;
    for (auto sep = s.find("://"); sep != std::string_view::npos;
         sep = s.find("://", std::max(sep + 3, from))) {
        if (sep == 0 || !is_alnum(s[sep - 1])) continue;
        std::size_t host = sep + 3;
        std::size_t host_end = host;
        while (host_end < s.size() && !url_stop(s[host_end]) &&
               white_space_len_at(s, host_end, kStray) == 0)
            ++host_end;
        std::string_view authority = s.substr(host, host_end - host);
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view user_info = authority.substr(0, at);
            auto colon = user_info.find(':');
            std::vector<Span> tokens;
            token_spans(user_info, tokens);
            if ((colon != std::string_view::npos && colon + 1 < user_info.size()) ||
                !tokens.empty())
                found.push_back({host, host + at});
        }
        constexpr std::string_view kSlack = "hooks.slack.com/services/";
        if (s.substr(host).starts_with(kSlack)) {
            std::size_t path = host + kSlack.size();
            std::size_t end = path;
            while (end < s.size() && s[end] != '"' && s[end] != '\'' &&
                   white_space_len_at(s, end, kStray) == 0)
                ++end;
            if (end > path) found.push_back({path, end});
            from = end;
        }
    }
}

// --- Shape layer: credentials no rule names --------------------------------------------------

bool ends_with_digest_prefix(std::string_view before) {
    constexpr std::string_view kPrefixes[] = {
        "sha256:", "sha1:", "sha384:", "sha512:", "md5:", "h1:"};
    return std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [&](auto p) {
        return before.size() >= p.size() && iequals(before.substr(before.size() - p.size()), p);
    });
}

// Runs of base64/base62/base64url characters with the shape of random data, wherever they
// stand, less the random data that is public: digests after their algorithm, subresource
// integrity values, SSH public keys, hashed known_hosts names and base64 certificates.
void shape_spans(const LineScan& scan, std::vector<Span>& found) {
    std::string_view line = scan.line().substr(0, scan.stop());
    for_each_run(line, [&](std::size_t begin, std::size_t end) {
        // Leading hyphens and slashes belong to options and paths, not to the data.
        while (begin < end && (line[begin] == '-' || line[begin] == '/')) ++begin;
        std::string_view run = line.substr(begin, end - begin);
        if (run.empty()) return;
        std::string_view before = line.substr(0, begin);
        std::size_t padded = end;
        while (padded < line.size() && padded < end + 2 && line[padded] == '=') ++padded;
        if (run.starts_with(kBase64Pem)) {
            if (!public_base64_pem(run)) found.push_back({begin, padded});
            return;
        }
        if (ends_with_digest_prefix(before) || run.starts_with("sha256-") ||
            run.starts_with("sha384-") || run.starts_with("sha512-") || before.ends_with("|1|") ||
            before.ends_with("=|") || public_run(run) ||
            run.starts_with("_Z"))  // a C++ symbol as the linker writes it
            return;
        bool quoted = scan.quote_before(begin) != 0;
        if (random_run(run, quoted && !digest_length(run.size()))) found.push_back({begin, padded});
    });
}

// What a line's neighbours say about it.
struct LineContext {
    bool public_armour = false;  // inside a certificate or public key block: its body is public
    int private_lines = 0;       // lines of a PuTTY key's private body still to come
};

// Reads the lines that open and close envelopes; true when the line itself is key material.
bool envelope_line(std::string_view content, LineContext& ctx) {
    if (content.starts_with("-----BEGIN ")) {
        ctx.public_armour = !key_boundary_end(content, 11);
        return false;
    }
    if (content.starts_with("-----END ")) {
        ctx.public_armour = false;
        return false;
    }
    // A certificate's body is lines of base64 only; anything else ends it.
    if (ctx.public_armour && (content.empty() || !all_of(content, is_base64_char)))
        ctx.public_armour = false;
    if (ctx.private_lines > 0) {
        --ctx.private_lines;
        if (!content.empty() && all_of(content, is_base64_char)) return true;
        ctx.private_lines = 0;
    }
    constexpr std::string_view kPrivateLines = "Private-Lines:";
    if (content.starts_with(kPrivateLines)) {
        int n = 0;
        for (char c : content.substr(kPrivateLines.size())) {
            if (is_digit(c) && n < 10000) n = n * 10 + (c - '0');
        }
        ctx.private_lines = n;
    }
    return false;
}

void redact_line(std::string_view line, LineContext& ctx, std::string& out) {
    std::size_t stop = content_end(line);
    if (envelope_line(line.substr(0, stop), ctx)) {
        out.append(REDACTED_TEXT);
        out.append(line.substr(stop));
        return;
    }
    LineScan scan(line);
    std::vector<Span> spans;
    name_values(scan, spans);
    prompt_value(scan, spans);
    command_values(scan, spans);
    fed_secrets(scan, spans);
    line_forms(scan, spans);
    std::string_view content = line.substr(0, scan.stop());
    token_spans(content, spans);
    url_spans(content, spans);
    if (!ctx.public_armour) shape_spans(scan, spans);
    if (spans.empty()) {
        out.append(line);
        return;
    }
    out.append(replace_spans(line, spans));
}

}  // namespace

std::string redact_token_word(std::string_view word) {
    std::vector<Span> spans;
    token_spans(word, spans);
    url_spans(word, spans);
    return replace_spans(word, spans);
}

std::string redact_terminal_context(std::string_view text) {
    std::string blocks = redact_headless_keys(redact_key_blocks(text));
    std::string out;
    out.reserve(blocks.size());
    std::string_view rest = blocks;
    LineContext ctx;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
        redact_line(rest.substr(0, len), ctx, out);
        rest.remove_prefix(len);
    }
    return out;
}

}  // namespace kd
