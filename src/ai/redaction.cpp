#include "ai/redaction.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "core/utf8.hpp"

namespace kd {

namespace {

// A stray byte (Latin-1 output, say) is no white space: a value holding one is redacted whole.
constexpr StrayByte kStray = StrayByte::AsReplacement;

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

// --- Pass 2: keyword values and client password options ---------------------------------

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

std::size_t skip_blanks(std::string_view line, std::size_t i) {
    while (std::size_t n = white_space_len_at(line, i, kStray)) i += n;
    return i;
}

std::size_t word_end(std::string_view line, std::size_t i) {
    while (i < line.size() && white_space_len_at(line, i, kStray) == 0) ++i;
    return i;
}

std::size_t content_end(std::string_view line) {
    std::size_t n = line.size();
    if (n > 0 && line[n - 1] == '\n') --n;
    if (n > 0 && line[n - 1] == '\r') --n;
    return n;
}

// One line and the runs found in it so far, so that a line made of thousands of keywords, or
// of one long value that holds them, is still read a bounded number of times.
class LineScan {
  public:
    explicit LineScan(std::string_view line) : line_(line), lower_(line) {
        for (char& ch : lower_) {
            if (is_upper(ch)) ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    std::string_view line() const { return line_; }
    std::string_view lower() const { return lower_; }

    std::size_t word_end(std::size_t i) {
        return cached(word_, i, [&] { return kd::word_end(line_, i); });
    }
    std::size_t name_end(std::size_t i) {
        return cached(name_, i, [&] {
            while (i < line_.size() && is_name_char(line_[i])) ++i;
            return i;
        });
    }

  private:
    struct Run {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    template <class Scan>
    static std::size_t cached(Run& run, std::size_t i, Scan scan) {
        if (i >= run.begin && i < run.end) return run.end;
        run = {i, scan()};
        return run.end;
    }

    std::string_view line_;
    std::string lower_;
    Run word_;
    Run name_;
};

struct Value {
    std::size_t from;   // where the keyword or the option starts; the leftmost match wins
    std::size_t begin;  // the bytes replaced
    std::size_t end;
};

// The value that starts at `i`: a quoted one runs to its closing quote (blanks included) or to
// the line end, and its quotes stay; otherwise the word.
std::optional<Value> value_at(LineScan& scan, std::size_t from, std::size_t i) {
    std::string_view line = scan.line();
    if (i >= content_end(line)) return std::nullopt;
    if (line[i] == '"' || line[i] == '\'') {
        auto close = line.find(line[i], i + 1);
        std::size_t end = close == std::string_view::npos ? content_end(line) : close;
        if (end <= i + 1) return std::nullopt;
        return Value{from, i + 1, end};
    }
    return Value{from, i, scan.word_end(i)};
}

// Where the name holding the keyword at `at` ends: right after the keyword, or at the end of a
// longer name that goes on with '_', '-' or a camel-case capital (AWS_SECRET_ACCESS_KEY,
// clientSecretValue), but not after plain letters (passwords, tokenizer).
std::size_t keyword_name_end(LineScan& scan, std::size_t at, std::string_view keyword) {
    std::string_view line = scan.line();
    std::size_t i = at + keyword.size();
    if (i >= line.size()) return i;
    bool joined = line[i] == '_' || line[i] == '-' || (is_upper(line[i]) && is_lower(line[i - 1]));
    return joined ? scan.name_end(i) : i;
}

// The value after a keyword's name: an optional closing quote (a JSON or YAML key), blanks,
// ':' or '=', blanks and something before the line end.
std::optional<Value> value_after(LineScan& scan, std::size_t at, std::size_t name_end,
                                 std::string_view keyword) {
    std::string_view line = scan.line();
    std::size_t i = name_end;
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
    return value_at(scan, at, i);
}

void keyword_values(LineScan& scan, std::vector<Value>& found) {
    std::string_view lower = scan.lower();
    for (auto keyword : kKeywords) {
        // Occurrences inside one name share its value; the leftmost of them is enough.
        std::size_t last_name_end = std::string_view::npos;
        for (auto at = lower.find(keyword); at != std::string_view::npos;
             at = lower.find(keyword, at + keyword.size())) {
            std::size_t name_end = keyword_name_end(scan, at, keyword);
            if (name_end == last_name_end) continue;
            last_name_end = name_end;
            if (auto v = value_after(scan, at, name_end, keyword)) found.push_back(*v);
        }
    }
}

// A client's option that carries a password.
struct PasswordOption {
    std::string_view flag;
    bool attached;  // -pVALUE (and --flag=VALUE for a long flag)
    bool separate;  // -p VALUE
    char split;     // when set, only what follows it is the password (user:password)
};

struct PasswordClient {
    std::string_view program;
    std::span<const PasswordOption> options;
};

// A bare -p makes these clients ask for the password, so only an attached value is one.
constexpr PasswordOption kMysqlOptions[] = {{"-p", true, false, 0}};
constexpr PasswordOption kSshpassOptions[] = {{"-p", true, true, 0}};
constexpr PasswordOption kCurlOptions[] = {{"-u", true, true, ':'}, {"--user", true, true, ':'}};
constexpr PasswordOption kRedisOptions[] = {{"-a", false, true, 0}, {"--pass", true, true, 0}};
constexpr PasswordOption kLdapOptions[] = {{"-w", true, true, 0}};
constexpr PasswordOption kSmbOptions[] = {{"-U", true, true, '%'}, {"--user", true, true, '%'}};

constexpr PasswordClient kPasswordClients[] = {
    {"mysql", kMysqlOptions},         {"mysqldump", kMysqlOptions},
    {"mysqladmin", kMysqlOptions},    {"mysqlimport", kMysqlOptions},
    {"mysqlcheck", kMysqlOptions},    {"mysqlshow", kMysqlOptions},
    {"mariadb", kMysqlOptions},       {"mariadb-dump", kMysqlOptions},
    {"mariadb-admin", kMysqlOptions}, {"sshpass", kSshpassOptions},
    {"curl", kCurlOptions},           {"redis-cli", kRedisOptions},
    {"ldapsearch", kLdapOptions},     {"ldapadd", kLdapOptions},
    {"ldapmodify", kLdapOptions},     {"ldapdelete", kLdapOptions},
    {"ldapwhoami", kLdapOptions},     {"ldappasswd", kLdapOptions},
    {"smbclient", kSmbOptions},
};

const PasswordClient* password_client(std::string_view word) {
    auto slash = word.rfind('/');
    if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
    for (const auto& client : kPasswordClients) {
        if (client.program == word) return &client;
    }
    return nullptr;
}

// The password that `option` takes in the word at `at`, if the word is that option.
std::optional<Value> option_value(LineScan& scan, std::size_t at, std::size_t end,
                                  const PasswordOption& option) {
    std::string_view line = scan.line();
    std::string_view word = line.substr(at, end - at);
    std::optional<std::size_t> start;
    if (word == option.flag) {
        if (option.separate) start = skip_blanks(line, end);
    } else if (option.attached && word.size() > option.flag.size() &&
               word.starts_with(option.flag)) {
        std::size_t i = at + option.flag.size();
        if (!option.flag.starts_with("--"))
            start = i;
        else if (line[i] == '=')
            start = i + 1;
    }
    if (!start) return std::nullopt;
    auto v = value_at(scan, at, *start);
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

// Passwords given on the command line of the clients above, up to the end of their command.
void option_values(LineScan& scan, std::vector<Value>& found) {
    std::string_view line = scan.line();
    const std::size_t stop = content_end(line);
    const PasswordClient* client = nullptr;
    for (std::size_t i = skip_blanks(line, 0); i < stop; i = skip_blanks(line, i)) {
        std::size_t end = std::min(scan.word_end(i), stop);
        std::string_view word = line.substr(i, end - i);
        std::size_t next = end;
        if (const PasswordClient* named = password_client(word)) {
            client = named;
        } else if (client) {
            for (const auto& option : client->options) {
                if (auto v = option_value(scan, i, end, option)) {
                    found.push_back(*v);
                    // A quoted value may reach past its option's word.
                    next = std::max(end, std::min(scan.word_end(v->end), stop));
                    break;
                }
            }
        }
        // A shell operator ends the client's command.
        char last = line[next - 1];
        if (last == ';' || last == '|' || last == '&') client = nullptr;
        i = next;
    }
}

// --- Pass 3: credential-shaped words ------------------------------------------------------

void redact_words(std::string_view text, std::string& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t n = white_space_len_at(text, i, kStray)) {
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
    LineScan scan(line);
    std::vector<Value> values;
    keyword_values(scan, values);
    option_values(scan, values);
    std::sort(values.begin(), values.end(),
              [](const Value& a, const Value& b) { return a.from < b.from; });
    // Every value goes, leftmost first; what lies between them is still checked for
    // credential-shaped words.
    std::size_t cursor = 0;
    for (const auto& v : values) {
        if (v.from < cursor) continue;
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

// AWS access key IDs, wherever they stand in a word (KEY_ID=AKIA...), as long as they are
// not part of a longer run of capitals and digits.
void aws_key_ids(std::string_view word, std::vector<std::pair<std::size_t, std::size_t>>& found) {
    constexpr std::size_t kLen = 20;
    for (auto at = word.find("AKIA"); at != std::string_view::npos;
         at = word.find("AKIA", at + 1)) {
        if (at > 0 && is_upper_or_digit(word[at - 1])) continue;
        if (word.size() - at < kLen || !all_of(word.substr(at + 4, kLen - 4), is_upper_or_digit))
            continue;
        if (at + kLen < word.size() && is_upper_or_digit(word[at + kLen])) continue;
        found.emplace_back(at, at + kLen);
        at += kLen - 1;
    }
}

// The password of a URL's user part (scheme://user:password@host); the user stays.
void url_passwords(std::string_view word, std::vector<std::pair<std::size_t, std::size_t>>& found) {
    // The authority ends at the first '/', so no two URLs' authorities overlap.
    for (auto sep = word.find("://"); sep != std::string_view::npos;
         sep = word.find("://", sep + 3)) {
        if (sep == 0 || !is_alnum(word[sep - 1])) continue;
        std::size_t host = sep + 3;
        std::size_t host_end = std::min(word.find_first_of("/?#", host), word.size());
        std::string_view authority = word.substr(host, host_end - host);
        auto at = authority.rfind('@');
        if (at == std::string_view::npos) continue;
        auto colon = authority.substr(0, at).find(':');
        if (colon == std::string_view::npos || colon + 1 == at) continue;
        found.emplace_back(host + colon + 1, host + at);
    }
}

std::string redact_inside_word(std::string_view word) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    url_passwords(word, spans);
    aws_key_ids(word, spans);
    if (spans.empty()) return std::string(word);
    std::sort(spans.begin(), spans.end());
    std::string out;
    std::size_t cursor = 0;
    for (auto [begin, end] : spans) {
        if (begin < cursor) continue;
        out.append(word.substr(cursor, begin - cursor));
        out.append(REDACTED_TEXT);
        cursor = end;
    }
    out.append(word.substr(cursor));
    return out;
}

}  // namespace

std::string redact_token_word(std::string_view word) {
    auto redacted = [] { return std::string(REDACTED_TEXT); };
    if (has_prefix_then(word, "ghp_", is_alnum)) return redacted();
    if (has_prefix_then(word, "ghs_", is_alnum)) return redacted();
    if (has_prefix_then(word, "sk-", [](char c) { return is_alnum(c) || c == '-' || c == '_'; }))
        return redacted();
    for (std::string_view prefix : {"xoxb-", "xoxa-", "xoxp-", "xoxr-", "xoxs-"}) {
        if (has_prefix_then(word, prefix, [](char c) { return is_alnum(c) || c == '-'; }))
            return redacted();
    }
    if (is_jwt(word)) return redacted();
    return redact_inside_word(word);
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
