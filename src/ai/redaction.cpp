#include "ai/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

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
          ws_(line.size() + 1, 0),
          word_end_(line.size() + 1),
          next_quote_{std::vector<std::uint32_t>(line.size() + 1),
                      std::vector<std::uint32_t>(line.size() + 1)},
          quote_(line.size() + 1, 0) {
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

  private:
    std::string_view line_;
    std::size_t stop_;
    std::vector<std::uint8_t> ws_;
    std::vector<std::uint32_t> word_end_;
    std::vector<std::uint32_t> next_quote_[2];
    std::vector<char> quote_;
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
constexpr std::array<std::string_view, 46> kAboutWords{
    "count",    "type",    "types",    "length", "len",    "size",     "limit",  "max",
    "min",      "expiry",  "expires",  "exp",    "ttl",    "lifetime", "url",    "uri",
    "endpoint", "file",    "path",     "dir",    "name",   "names",    "policy", "hint",
    "prompt",   "reset",   "required", "format", "usage",  "budget",   "used",   "remaining",
    "enabled",  "header",  "stdin",    "env",    "source", "mode",     "method", "changed",
    "age",      "timeout", "rotation", "field",  "label",  "command"};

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
constexpr std::string_view kPromptEnds[] = {"password", "passwd", "passphrase", "phrase",
                                            "secret",   "token",  "key"};

// Whether a name says it holds a secret: a part ending in password, passwd, passphrase, pass,
// pwd, secret, token or apikey, or a key that also says secret, access, api, private or auth;
// and no later part that makes it a name about the secret (token_count, password_file).
bool secret_name(std::string_view name) {
    if (name == "PWD" || name == "OLDPWD") return false;  // the shell's working directory
    auto parts = name_parts(name);
    std::optional<std::size_t> hit;
    bool qualified = false;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::string_view part = parts[k];
        bool secret = ends_with_any(part, kSecretWords) && part != "bypass" && part != "compass";
        bool key = part.ends_with("key") && (qualified || starts_with_any(part, kQualifiers));
        if (secret || key) hit = k;
        if (ends_with_any(part, kQualifiers)) qualified = true;
    }
    if (!hit) return false;
    for (std::size_t k = *hit + 1; k < parts.size(); ++k) {
        if (std::find(kAboutWords.begin(), kAboutWords.end(), parts[k]) != kAboutWords.end())
            return false;
    }
    return true;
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

// Values of names that say secret: NAME=value, NAME: value, "name": "value", --name=value.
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
        }
        bool blank_before = scan.blank(k);
        k = scan.skip_blanks(k);
        char sep = scan.at(k);
        if (sep != ':' && sep != '=') continue;
        bool authorization = is_header(name, "authorization");
        bool header = authorization || is_header(name, "cookie");
        if (!header && !secret_name(name)) continue;
        // A shell assignment ends at a blank: PASS= cmd gives PASS nothing.
        if (sep == '=' && !blank_before && scan.blank(k + 1) && !closed_quote) continue;
        std::size_t v = scan.skip_blanks(k + 1);
        if (v >= scan.stop()) continue;
        std::optional<Span> value;
        if (header && sep == ':') {
            value = header_value(scan, v, authorization);
        } else {
            bool at_start = name_begin == first || (name_begin == first + 1 &&
                                                    (line[first] == '"' || line[first] == '\''));
            char c = line[v];
            // YAML and .env: an unquoted value of a key that starts the line runs to its end.
            if (at_start && c != '"' && c != '\'' && !scan.quote_before(v))
                value = Span{v, std::max(v, scan.text_end())};
            else
                value = value_at(scan, v);
        }
        if (value) found.push_back(*value);
    }
}

// "AWS Secret Access Key [None]: value": a prompt that echoes what was typed.
void prompt_value(const LineScan& scan, std::vector<Span>& found) {
    std::string_view line = scan.line();
    std::size_t begin = line_start(scan);
    std::size_t colon = line.find(": ", begin);
    if (colon == std::string_view::npos || colon >= scan.stop()) return;
    std::string_view label = line.substr(begin, colon - begin);
    if (label.ends_with(']')) {
        auto open = label.rfind('[');
        if (open == std::string_view::npos) return;
        label = label.substr(0, open);
        while (!label.empty() && label.back() == ' ') label.remove_suffix(1);
    }
    // A prompt's label is words; a single name before ':' is an assignment, read above.
    if (label.find(' ') == std::string_view::npos ||
        label.find_first_of("=:\"'") != std::string_view::npos)
        return;
    auto parts = name_parts(label);
    if (parts.size() < 2 || !secret_name(label)) return;
    const std::string& last = parts.back();
    if (!ends_with_any(last, kPromptEnds)) return;
    std::size_t v = scan.skip_blanks(colon + 1);
    if (v < scan.stop()) found.push_back({v, std::max(v, scan.text_end())});
}

// --- Client command lines -----------------------------------------------------------------

enum class Client { Mysql, Sshpass, Curl, Redis, Ldap, Smb, Registry, Az, Openssl, Htpasswd, Aws };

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
};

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
                   !word.starts_with("--no-") && secret_name(word.substr(2)) && !mysql &&
                   !(cmd.client && !cmd.client->options.empty() &&
                     std::any_of(cmd.client->options.begin(), cmd.client->options.end(),
                                 [&](const auto& o) { return o.flag == word; }))) {
            // --password VALUE, --token VALUE, --http-password VALUE for any program.
            std::size_t v = scan.skip_blanks(end);
            if (v < stop && line[v] != '-') {
                if (auto value = value_at(scan, v)) {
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

// --- Credential shapes ---------------------------------------------------------------------

bool token_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool alnum_dash(char c) { return is_alnum(c) || c == '-'; }
bool lower_or_digit(char c) { return is_lower(c) || is_digit(c); }

struct TokenShape {
    std::string_view prefix;
    bool (*body)(char);
    std::size_t min_body;
    bool mixed;  // the body holds upper-case letters, lower-case letters and digits
};

// Published prefixes, each with the shape that must follow it, so a host named sk-web-01
// or a word like key-value stays.
constexpr TokenShape kTokenShapes[] = {
    {"ghp_", is_alnum, 30, false},       {"gho_", is_alnum, 30, false},
    {"ghu_", is_alnum, 30, false},       {"ghs_", is_alnum, 30, false},
    {"ghr_", is_alnum, 30, false},       {"github_pat_", token_char, 22, false},
    {"glpat-", token_char, 20, false},   {"xoxb-", alnum_dash, 10, false},
    {"xoxa-", alnum_dash, 10, false},    {"xoxp-", alnum_dash, 10, false},
    {"xoxr-", alnum_dash, 10, false},    {"xoxs-", alnum_dash, 10, false},
    {"xapp-", alnum_dash, 10, false},    {"sk_live_", is_alnum, 16, false},
    {"rk_live_", is_alnum, 16, false},   {"sk-", token_char, 32, true},
    {"AIza", token_char, 30, false},     {"hf_", is_alnum, 30, false},
    {"npm_", is_alnum, 30, false},       {"dckr_pat_", token_char, 20, false},
    {"hvs.", token_char, 20, false},     {"hvb.", token_char, 20, false},
    {"key-", lower_or_digit, 32, false},
};

constexpr std::array<std::string_view, 8> kAwsKeyPrefixes{"AKIA", "ASIA", "AGPA", "AIDA",
                                                          "AROA", "ANPA", "ANVA", "AIPA"};

std::size_t run_of(std::string_view s, std::size_t i, bool (*ok)(char)) {
    while (i < s.size() && ok(s[i])) ++i;
    return i;
}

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

void redact_line(std::string_view line, std::string& out) {
    LineScan scan(line);
    std::vector<Span> spans;
    name_values(scan, spans);
    prompt_value(scan, spans);
    command_values(scan, spans);
    std::string_view content = line.substr(0, scan.stop());
    token_spans(content, spans);
    url_spans(content, spans);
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
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
        redact_line(rest.substr(0, len), out);
        rest.remove_prefix(len);
    }
    return out;
}

}  // namespace kd
