// Pass 2, lines and values: values of names that say secret (NAME=value, "name": "value",
// YAML block scalars, XML elements, URL query signatures), prompts that echo a secret,
// credential files (.netrc, .pgpass, directives), SQL that sets a password, and what a tool
// prints on the lines after a password was named.
#include <optional>

#include "ai/redaction_passes.hpp"
#include "ai/redaction_rules.hpp"

namespace kd::redaction {

namespace {

// The full-width colon of Chinese and Japanese labels.
constexpr std::string_view kFullwidthColon = "\xEF\xBC\x9A";

bool fullwidth_colon(std::string_view line, std::size_t i) {
    return line.substr(i, kFullwidthColon.size()) == kFullwidthColon;
}

// A character of a name: ASCII letters, digits, '_' and '-', and the letters of other
// scripts (Passwort, contraseña, Пароль, 密码), but no blank and no full-width colon.
bool label_char(const LineScan& scan, std::size_t i) {
    std::string_view line = scan.line();
    if (i >= line.size()) return false;
    if (is_name_char(line[i])) return true;
    if (!non_ascii(line[i]) || scan.blank(i)) return false;
    for (std::size_t back = 0; back < kFullwidthColon.size() && back <= i; ++back)
        if (fullwidth_colon(line, i - back)) return false;
    // White space of several bytes: a blank at the character's first byte.
    std::size_t lead = i;
    while (lead > 0 && (static_cast<unsigned char>(line[lead]) & 0xC0) == 0x80) --lead;
    return !scan.blank(lead);
}

bool is_header(std::string_view name, std::string_view header) {
    return iends_with(name, header) &&
           (name.size() == header.size() || name[name.size() - header.size() - 1] == '-');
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

// Whether a header's value holds credentials: more than a scheme word, a format's fields or
// a reference ("Basic %s" % auth, 'Basic ' + creds).
bool credentials(std::string_view value) {
    std::size_t blank = value.find(' ');
    std::string_view cred = blank == std::string_view::npos ? value : value.substr(blank + 1);
    while (!cred.empty() && cred.front() == ' ') cred.remove_prefix(1);
    while (!cred.empty() && cred.back() == ' ') cred.remove_suffix(1);
    if (blank == std::string_view::npos &&
        iequals_any(value, std::array<std::string_view, 3>{"basic", "bearer", "token"}))
        return false;
    // "cookie": { opens an object; "cookie": "0.7.2" names a package's version.
    return !cred.empty() && !reference_value(cred) && !placeholder_value(cred);
}

// Whether an Authorization value holds credentials rather than prose: one word (a raw token),
// or a scheme word and what follows it.
bool authorization_credentials(std::string_view value) {
    std::size_t blank = value.find(' ');
    if (blank == std::string_view::npos) return true;
    return iequals_any(value.substr(0, blank), kAuthSchemes);
}

// Whether a cookie header's pairs hold a secret: a value of a secret's shape, or a name that
// says session or secret (theme=dark and lang=en are settings).
bool cookie_secret(std::string_view value) {
    for (std::size_t i = 0; i < value.size();) {
        std::size_t end = std::min(value.find(';', i), value.size());
        std::string_view pair = value.substr(i, end - i);
        i = end + 1;
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
            if (secret_shaped(pair)) return true;
            continue;
        }
        std::string name = lowered(pair.substr(0, eq));
        std::string_view v = pair.substr(eq + 1);
        bool session =
            name.find("sess") != std::string::npos || name.find("sid") != std::string::npos ||
            name.find("auth") != std::string::npos || name.find("csrf") != std::string::npos ||
            name.find("xsrf") != std::string::npos || name.find("jwt") != std::string::npos ||
            name_kind(name) != NameKind::None;
        if ((session && !v.empty() && !placeholder_value(v)) || secret_shaped(v)) return true;
    }
    return false;
}

// A sentence that describes the secret: plain words that name it ("A challenge password",
// "Imports a password", "The password for the authentication."), none of them a value it is
// said to be ("The password of admin is Bluebird42").
bool description(std::string_view value) {
    constexpr std::size_t kMaxSentence = 200;
    if (value.size() > kMaxSentence) return false;
    bool names = false;
    int words = 0;
    for (std::size_t i = 0; i < value.size();) {
        std::size_t end = std::min(value.find(' ', i), value.size());
        std::string_view word = value.substr(i, end - i);
        i = end + 1;
        while (!word.empty() &&
               std::string_view(".,;!?").find(word.back()) != std::string_view::npos)
            word.remove_suffix(1);
        if (word.empty()) continue;
        if (!all_of(word, is_alpha)) return false;
        if (iequals_any(word, kCopulas)) return false;
        ++words;
        if (name_kind(word) == NameKind::Secret) names = true;
    }
    return words >= 2 && names;
}

// "(sensitive value)", "(hidden)": words in parentheses stand for a value, not one.
bool parenthesised_words(std::string_view v) {
    auto close = v.substr(0, kMaxNameLength).find(')');
    if (!v.starts_with('(') || close == std::string_view::npos || close < 2) return false;
    return all_of(v.substr(1, close - 1),
                  [](char ch) { return is_alpha(ch) || ch == ' ' || ch == '-'; });
}

// The end of a value that runs to the line's end: before a comment (" # prod").
std::size_t comment_start(const LineScan& scan, std::size_t v) {
    std::size_t end = std::max(v, scan.text_end());
    for (std::size_t i = v + 1; i < end; ++i) {
        if (scan.at(i) != '#' || !scan.blank(i - 1)) continue;
        while (i > v && scan.blank(i - 1)) --i;
        return i;
    }
    return end;
}

// Whether an assignment follows the word that ends at `i` (a = b = '').
bool chained(const LineScan& scan, std::size_t i) {
    std::size_t k = scan.skip_blanks(i);
    return k > i && scan.at(k) == '=' && scan.at(k + 1) != '=';
}

// A YAML block scalar's indicator: |, >, |-, >+, |2 ...
bool block_indicator(std::string_view v) {
    return !v.empty() && (v[0] == '|' || v[0] == '>') && v.size() <= 3 &&
           all_of(v.substr(1), [](char c) { return c == '-' || c == '+' || is_digit(c); });
}

// Values of names that say secret: NAME=value, NAME: value, "name": "value", --name=value,
// define('NAME', 'value'), ENV["NAME"] = "value", the fields of connection strings and the
// signatures of URL queries. A YAML block scalar under such a name opens a block.
void name_values(const LineScan& scan, LineContext& ctx, std::vector<Span>& found) {
    std::string_view line = scan.line();
    const std::size_t first = line_start(scan);
    for (std::size_t i = first; i < scan.stop();) {
        if (!label_char(scan, i) || (i > first && label_char(scan, i - 1))) {
            ++i;
            continue;
        }
        std::size_t name_end = i;
        while (name_end < line.size() && label_char(scan, name_end)) ++name_end;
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
        if (sep == ':' && scan.at(k + 1) == '=') v = scan.skip_blanks(k + 2);  // Name := "v"
        const bool wide = fullwidth_colon(line, k);
        if (wide) {  // 密码：... (no blank follows a full-width colon)
            sep = ':';
            v = scan.skip_blanks(k + kFullwidthColon.size());
        }
        // A quoted constant's name and a quoted value as the arguments of a call
        // (define('DB_PASSWORD', 'v'), setenv("API_TOKEN", "v")); a list of other names is code.
        bool call = sep == ',' && closed_quote && (scan.at(v) == '"' || scan.at(v) == '\'') &&
                    all_of(name, [](char c) { return is_upper_or_digit(c) || c == '_'; });
        if (sep != ':' && sep != '=' && !call) continue;
        bool authorization = is_header(name, "authorization");
        bool header = authorization || is_header(name, "cookie");
        char before = name_begin > 0 ? line[name_begin - 1] : '\0';
        bool field = before == ';';
        bool member = ends_with_any(line.substr(0, name_begin), kObjectNames);
        NameKind kind = name_kind(name);
        // A label of a few words ("public key: ...", "Private Key: ...") is read whole.
        // So is one aligned in a table before '=' (nomad's "Secret ID    = ...").
        if ((sep == ':' || (sep == '=' && blank_before)) && name_begin > first &&
            name_end - first <= kMaxNameLength) {
            std::string_view label = line.substr(first, name_end - first);
            if (all_of(label, [](char ch) { return is_alpha(ch) || ch == ' ' || non_ascii(ch); }) &&
                std::count(label.begin(), label.end(), ' ') < 3)
                kind = name_kind(label);
        }
        if (kind == NameKind::None &&
            (name == "PWD" && sep == '=' && (field || scan.next_field(k) < scan.word_end(k))))
            kind = NameKind::Secret;  // PWD= in a connection string is its password
        bool query = sep == '=' && (before == '?' || before == '&');
        if (query && iequals_any(name, kSecretQueryParameters))
            kind = NameKind::Secret;  // a URL's signature
        // passphrases = ["...", "..."]: a list of them.
        if (kind == NameKind::None && name.ends_with('s') && scan.at(v) == '[' &&
            name_kind(name.substr(0, name.size() - 1)) == NameKind::Secret)
            kind = NameKind::Secret;
        if (!header && kind == NameKind::None) continue;
        // A shell assignment ends at a blank: PASS= cmd gives PASS nothing.
        if (sep == '=' && !blank_before && scan.blank(k + 1) && !closed_quote) continue;
        if (v >= scan.stop()) continue;
        // "passwd: password updated successfully" is the program speaking.
        if (sep == ':' && name_begin == first && password_program(name)) continue;
        if (sep == ':' && name == "PASS") continue;  // a test runner's verdict
        char c = line[v];
        // A list's first element (["a passphrase"]); a parenthesised phrase is a placeholder
        // ((sensitive value), (hidden)).
        if (c == '[' &&
            (scan.at(scan.skip_blanks(v + 1)) == '"' || scan.at(scan.skip_blanks(v + 1)) == '\'')) {
            v = scan.skip_blanks(v + 1);
            c = line[v];
        }
        if (c == '(' && parenthesised_words(line.substr(v, scan.stop() - v))) continue;
        bool quoted_value = c == '"' || c == '\'' || scan.quote_before(v);
        // Unquoted, what code assigns (name = ...) is an expression (self.passwd = passwd,
        // pw = passwd or ''), and a '#' starts a comment. In a chain (a = b = 'x') the value is
        // the chain's last one.
        bool code = sep == '=' && blank_before && scan.blank(k + 1);
        if (code && !quoted_value && chained(scan, scan.word_end(v))) {
            std::size_t w = v;
            while (w < scan.stop() && chained(scan, scan.word_end(w)))
                w = scan.skip_blanks(scan.skip_blanks(scan.word_end(w)) + 1);
            if (scan.at(w) == '"' || scan.at(w) == '\'') {
                if (auto last = value_at(scan, w); last && secret_value(kind, scan.text(*last)))
                    found.push_back(*last);
            }
            continue;
        }
        if (!quoted_value &&
            (c == '#' || (code && (member || code_expression(scan.text({v, scan.text_end()}))))))
            continue;
        bool at_start = name_begin == first ||
                        (name_begin == first + 1 && (line[first] == '"' || line[first] == '\''));
        if (sep == ':' && at_start && kind == NameKind::Secret &&
            block_indicator(line.substr(v, scan.text_end() - v))) {
            ctx.in_block = true;
            ctx.block_indent = name_begin;
            ctx.block_close.clear();
            continue;
        }
        std::optional<Span> value;
        if (header && sep == ':') {
            value = header_value(scan, v, authorization);
        } else {
            // YAML and .env: an unquoted value of a key that starts the line runs to its end,
            // unless the assignment is put in front of a command.
            bool assignment = sep == '=' && !blank_before && !scan.blank(k + 1);
            if (at_start && !quoted_value &&
                !(assignment && command_follows(scan, scan.word_end(v))))
                value = Span{v, comment_start(scan, v)};
            else
                value = value_at(scan, v);
            // name: Type = default (a typed field, as code declares it): the default is the value.
            if (value && sep == ':' && !quoted_value) {
                std::string_view t = scan.text(*value);
                auto eq = t.find(" = ");
                if (eq != std::string_view::npos && eq > 0 && all_of(t.substr(0, eq), [](char ch) {
                        return is_name_char(ch) || ch == '[' || ch == ']' || ch == '.' ||
                               ch == ',' || ch == ' ' || ch == '|';
                    })) {
                    std::size_t d = scan.skip_blanks(value->begin + eq + 3);
                    value = value_at(scan, d);
                    if (!value) continue;
                    quoted_value = scan.at(d) == '"' || scan.at(d) == '\'';
                }
            }
        }
        if (!value) continue;
        // Pwd={a;b}: braces hold a value that holds the fields' separator.
        if (c == '{' && !quoted_value && !scan.text({v, scan.stop()}).starts_with("{{")) {
            // "}}" is a brace inside the value (Pwd={x}}y};).
            std::string_view content = line.substr(0, scan.stop());
            auto close = content.find('}', v);
            while (close != std::string_view::npos && close + 1 < content.size() &&
                   content[close + 1] == '}')
                close = content.find('}', close + 2);
            if (close != std::string_view::npos) {
                Span braced{v + 1, close};
                if (braced.begin < braced.end && secret_value(kind, scan.text(braced)))
                    found.push_back(braced);
                continue;
            }
        }
        // A field ends at the next one, also inside a quoted URL.
        if (!quoted_value || query)
            value->end = std::max(value->begin, std::min(value->end, scan.next_field(v)));
        std::string_view text = scan.text(*value);
        if (header) {
            if (!credentials(text)) continue;
            if (authorization && !quoted_value && !authorization_credentials(text)) continue;
            if (!authorization && !cookie_secret(text)) continue;
        } else {
            // name:value without a blank is a pair of words (libsecret-1:amd64, host:port);
            // only a value of a secret's shape counts there.
            bool tight =
                sep == ':' && !wide && !scan.blank(k + 1) && !closed_quote && !quoted_value;
            if (!secret_value(tight ? NameKind::Key : kind, text)) continue;
            if (!quoted_value &&
                (metavar(text) || description(scan.text({value->begin, scan.text_end()}))))
                continue;
        }
        found.push_back(*value);
    }
}

// A prompt that echoes what was typed: a label that says secret somewhere and ends in ':'
// ("[sudo] password for deploy: ", "AWS Secret Access Key [None]: ", "Enter passphrase (empty
// for no passphrase): ", "Enter password: ") takes the rest of the line. A word about the
// secret after it ("Password expires :", "Token count:") makes the label a report; a colon
// standing alone is a report's column; options, quotes and code make it a command.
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
        if (word.starts_with('-') || word.starts_with("[-") ||
            word.find_first_of("={}<>;,") != std::string_view::npos ||
            word.find('(', 1) != std::string_view::npos)
            return;
        i = end;
        // A quoted word names what the prompt is for (git's "Password for 'https://u@h':").
        bool quoted = word[0] == '\'' || word[0] == '"';
        std::string_view bare = alnum_core(word);
        if (words == 1 && iequals_any(bare, kCodeWords)) return;
        // "value is shown with the key:" is a sentence; "Your new key is:" a label.
        if (iequals_any(bare, kCopulas) && !word.ends_with(':')) return;
        if (bare.size() > kMaxNameLength) return;
        if (!quoted && bare.find_first_of(":/") != std::string_view::npos) return;  // no label
        auto parts = name_parts(bare);
        if (!quoted && !parts.empty() && parts.front().starts_with("pub")) return;  // public key:
        bool about = !parts.empty() && about_word(parts.back());
        if (word.ends_with(':')) {
            if (bare.empty() || words < 2 || about) return;
            bool asks = !parts.empty() && ends_with_any(parts.back(), kPromptEnds) &&
                        name_kind(bare) != NameKind::None;
            if (!(secret_seen || asks)) return;
            std::size_t v = scan.skip_blanks(end);
            std::string_view rest = line.substr(v, std::max(v, scan.text_end()) - v);
            // "Closes: #1056188" refers to a bug; "(hidden)" stands for the value.
            if (v < scan.stop() && !rest.starts_with('#') && !parenthesised_words(rest) &&
                !placeholder_value(rest))
                found.push_back({v, std::max(v, scan.text_end())});
            return;
        }
        if (name_kind(bare) == NameKind::Secret && bare != "PASS")
            secret_seen = true;
        else if (about)
            secret_seen = false;
    }
}

// <password>value</password> (Maven's settings.xml): an element whose name says secret,
// starting the line's text or right behind another tag. Its text cannot hold '<', so its
// closing tag is the next one; an element left open at the line's end opens a block that its
// closing tag ends.
void xml_elements(const LineScan& scan, LineContext& ctx, std::vector<Span>& found) {
    std::string_view line = scan.line().substr(0, scan.stop());
    const std::size_t text_start = scan.skip_blanks(0);
    for (auto lt = line.find('<'); lt != std::string_view::npos;) {
        auto next = line.find('<', lt + 1);
        if (lt != text_start && line[lt - 1] != '>') {
            lt = next;
            continue;
        }
        std::size_t name_begin = lt + 1;
        std::size_t name_end = name_begin;
        while (name_end < line.size() && (is_name_char(line[name_end]) || line[name_end] == ':'))
            ++name_end;
        std::string_view name = line.substr(name_begin, name_end - name_begin);
        std::string_view local = name.substr(std::min(name.size(), name.rfind(':') + 1));
        NameKind kind = name.empty() ? NameKind::None : name_kind(local);
        auto gt =
            line.substr(0, next == std::string_view::npos ? line.size() : next).find('>', name_end);
        if (kind != NameKind::None && gt != std::string_view::npos && line[gt - 1] != '/') {
            std::size_t text = gt + 1;
            std::size_t close = next == std::string_view::npos ? line.size() : next;
            bool closed = line.substr(close).starts_with("</");
            Span value{text, close};
            if (closed && value.begin < value.end && secret_value(kind, scan.text(value)))
                found.push_back(value);
            if (!closed && next == std::string_view::npos && text >= scan.text_end()) {
                ctx.in_block = true;
                ctx.block_indent = 0;
                ctx.block_close = "</" + std::string(name) + ">";
            }
        }
        lt = next;
    }
}

// A line inside a block that earlier lines opened; false when the block has ended.
bool block_line(const LineScan& scan, LineContext& ctx, std::vector<Span>& found) {
    std::size_t text = scan.skip_blanks(0);
    if (!ctx.block_close.empty()) {
        auto close = scan.line().substr(0, scan.stop()).find(ctx.block_close);
        std::size_t end = close == std::string_view::npos ? scan.text_end() : close;
        if (text < end) found.push_back({text, end});
        if (close != std::string_view::npos) ctx.in_block = false;
        return true;
    }
    if (text >= scan.stop()) return true;  // a blank line inside the block
    if (text <= ctx.block_indent) {
        ctx.in_block = false;
        return false;
    }
    found.push_back({text, scan.text_end()});
    return true;
}

// --- Lines of credential files and consoles ------------------------------------------------

// "machine HOST login USER password PW" (.netrc): every password word's next word.
void netrc_values(const LineScan& scan, const std::vector<Span>& words, std::vector<Span>& found) {
    auto text = [&](const Span& w) { return scan.text(w); };
    if (words.empty()) return;
    // machine HOST ..., default ..., or keyword and value pairs (login u password p).
    bool netrc = text(words[0]) == "machine" || text(words[0]) == "default";
    if (!netrc && words.size() >= 4 && words.size() % 2 == 0) {
        netrc = true;
        for (std::size_t k = 0; k < words.size(); k += 2)
            netrc = netrc && in_word_list(text(words[k]), kNetrcWords);
    }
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
    std::string_view name = scan.text(words[0]);
    std::string_view value = scan.text(words[1]);
    // grep -n's "1042:requirepass", pulumi's "app:dbPassword": the name behind the last ':'.
    if (auto colon = name.rfind(':'); colon != std::string_view::npos && colon + 1 < name.size())
        name = name.substr(colon + 1);
    if (!all_of(name, is_name_char) || password_program(name) || known_tool(name)) return;
    if (value.starts_with('-') || value.ends_with('.') || value.ends_with('!') ||
        value.ends_with(',') || metavar(value))
        return;
    // "Password Changes", "Password Aging": a heading says what about the secret it is.
    if (all_of(value, is_alpha)) {
        std::string about = lowered(value);
        if (about_word(about) ||
            (about.ends_with('s') && about_word(about.substr(0, about.size() - 1))))
            return;
    }
    // "Token expired", "password incorrect": a report, not a setting.
    if (all_of(value, is_alpha) &&
        (iequals(value.substr(value.size() >= 2 ? value.size() - 2 : 0), "ed") ||
         iequals_any(value, kReportWords)))
        return;
    if (secret_value(name_kind(name), value)) found.push_back(words[1]);
}

// Whether a line searches or prints a config rather than being a line of one (grep -n
// key-string r1.cfg): the keyword is then a pattern and what follows it a file. A router's own
// prompt (r1(config-if)#) may still stand before a config line.
bool searches_config(const LineScan& scan, const std::vector<Span>& words) {
    std::size_t start = prompt_end(scan);
    auto first =
        std::find_if(words.begin(), words.end(), [&](const Span& w) { return w.begin >= start; });
    if (first == words.end()) return false;
    std::string_view program = base_name(scan.text(*first));
    return iequals_any(program, kSearchers) || iequals_any(program, kPrinters);
}

// "neighbor 10.0.0.2 password PW", "snmp-server community PW RO 10", "crypto isakmp key PW
// address A": a word that says secret, not the line's first, then the value, at the line's end
// or before a word of the config's own. A line with words of prose is a sentence.
void config_values(const LineScan& scan, const std::vector<Span>& words, std::vector<Span>& found) {
    if (words.size() < 3) return;
    if (searches_config(scan, words)) return;
    for (const Span& w : words) {
        if (iequals_any(scan.text(w), kProseWords)) return;
    }
    for (std::size_t k = 1; k + 1 < words.size(); ++k) {
        std::string_view name = scan.text(words[k]);
        if (!all_of(name, is_name_char)) continue;
        // The keyword itself (password, key, community) or a compound of the config's own
        // (plaintext-password, authentication-key); try_first_pass is a flag.
        NameKind kind = iequals_any(name, kConfigSecretWords) ? NameKind::Secret : name_kind(name);
        bool keyword = iequals_any(name, kSecretWords) || iequals(name, "key") ||
                       iequals_any(name, kConfigSecretWords) ||
                       (name.find('-') != std::string_view::npos && kind != NameKind::None);
        if (kind == NameKind::None || !keyword) continue;
        if (k + 2 < words.size()) {
            std::string_view next = scan.text(words[k + 2]);
            if (!iequals_any(next, kConfigTrailers)) continue;
        }
        auto value = value_at(scan, words[k + 1].begin);
        if (!value) continue;
        std::string_view text = scan.text(*value);
        // A plain word is prose or a setting ("token length", "secret list", "yescrypt").
        std::string_view bare = alnum_core(text);
        bool plain_word = bare.empty() || all_of(bare, is_lower) ||
                          (is_upper(bare[0]) && all_of(bare.substr(1), is_lower));
        if (iequals_any(scan.text(words[k + 1]), kTypedPasswordTypes) || metavar(text) ||
            text.starts_with('-') || plain_word || !secret_value(kind, text))
            continue;
        found.push_back(*value);
    }
}

// "stats auth admin:PW", auth = "admin:PW": the password of a user:password pair after a word
// that says so.
void user_password_pairs(const LineScan& scan, const std::vector<Span>& words,
                         std::vector<Span>& found) {
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
        std::string_view name = scan.text(words[k]);
        bool assigned = name.ends_with('=');
        while (!name.empty() && !is_name_char(name.back())) name.remove_suffix(1);
        if (!iequals_any(name, kUserPasswordWords)) continue;
        std::size_t at = words[k + 1].begin;
        if (!assigned && scan.text(words[k + 1]) == "=" && k + 2 < words.size())
            at = words[k + 2].begin;
        auto value = value_at(scan, at);
        if (!value) continue;
        std::string_view text = scan.text(*value);
        auto colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size() ||
            !all_of(text.substr(0, colon),
                    [](char c) { return is_name_char(c) || c == '.' || c == '@'; }))
            continue;
        if (placeholder_value(text.substr(colon + 1))) continue;
        found.push_back({value->begin + colon + 1, value->end});
    }
}

// <add key="ClearTextPassword" value="PW" /> (nuget.config, app.config): a value attribute
// beside a key attribute that names a secret.
void key_value_attributes(const LineScan& scan, std::vector<Span>& found) {
    std::string_view line = scan.line().substr(0, scan.stop());
    auto key = line.find("key=\"");
    auto val = line.find("value=\"");
    if (key == std::string_view::npos || val == std::string_view::npos) return;
    std::size_t name_begin = key + 5;
    std::size_t name_end = line.find('"', name_begin);
    if (name_end == std::string_view::npos) return;
    NameKind kind = name_kind(line.substr(name_begin, name_end - name_begin));
    auto value = value_at(scan, val + 6);
    if (value && secret_value(kind, scan.text(*value))) found.push_back(*value);
}

// db.auth("user", "pw"): the argument of a call that is its password.
void call_values(const LineScan& scan, std::vector<Span>& found) {
    std::string_view line = scan.line().substr(0, scan.stop());
    for (const auto& call : kPasswordCalls) {
        for (auto at = line.find(call.name); at != std::string_view::npos;
             at = line.find(call.name, at + 1)) {
            std::size_t i = at + call.name.size();
            for (int arg = 1; i < line.size(); ++arg) {
                i = scan.skip_blanks(i);
                auto value = value_at(scan, i);
                if (!value) break;
                std::size_t after = value->end;
                if (after < line.size() && (line[after] == '"' || line[after] == '\'')) ++after;
                if (arg == call.index) {
                    if (!reference_value(scan.text(*value)) &&
                        (scan.at(i) == '"' || scan.at(i) == '\''))
                        found.push_back(*value);
                    break;
                }
                i = scan.skip_blanks(after);
                if (i >= line.size() || line[i] != ',') break;
                ++i;
            }
        }
    }
}

// host:port:database:user:password (.pgpass): the last field.
void pgpass_value(const LineScan& scan, const std::vector<Span>& words, std::vector<Span>& found) {
    if (words.size() != 1) return;
    std::string_view text = scan.text(words[0]);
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
    // 67:08:eb:66:de is a line of a hex dump.
    if (colons[0] <= 2 && all_of(text, [](char c) { return is_hex_lower(c) || c == ':'; })) return;
    found.push_back({words[0].begin + colons[3] + 1, words[0].end});
}

// Administrator:500:LMHASH:NTHASH::: (pwdump, secretsdump): both hashes.
void pwdump_values(const LineScan& scan, const std::vector<Span>& words, std::vector<Span>& found) {
    if (words.size() != 1) return;
    std::string_view text = scan.text(words[0]);
    std::vector<std::size_t> colons;
    for (std::size_t i = 0; i < text.size() && colons.size() < 4; ++i)
        if (text[i] == ':') colons.push_back(i);
    if (colons.size() < 4) return;
    std::string_view rid = text.substr(colons[0] + 1, colons[1] - colons[0] - 1);
    if (rid.empty() || !all_of(rid, is_digit)) return;
    for (int f = 1; f <= 2; ++f) {
        std::size_t b = colons[f] + 1;
        std::string_view hash = text.substr(b, colons[f + 1] - b);
        if (hash.size() != 32 || !(all_of(hash, is_hex_lower) || all_of(hash, is_hex_upper)))
            return;
    }
    found.push_back({words[0].begin + colons[1] + 1, words[0].begin + colons[3]});
}

// "password 7 0822455D0A16", "enable secret 5 $1$...", "key 7 ...": a word that says secret,
// a type number and the password or its hash.
void typed_passwords(const LineScan& scan, const std::vector<Span>& words,
                     std::vector<Span>& found) {
    for (std::size_t k = 0; k + 2 < words.size(); ++k) {
        std::string_view name = scan.text(words[k]);
        if (!iequals_any(scan.text(words[k + 1]), kTypedPasswordTypes)) continue;
        std::string_view value = scan.text(words[k + 2]);
        if (name_kind(alnum_core(name)) == NameKind::None || iequals_any(value, kProseWords) ||
            parenthesised_words(value))
            continue;
        found.push_back(words[k + 2]);
    }
}

// "ip ospf message-digest-key 1 md5 PW", "ntp authentication-key 1 md5 PW 7", "key-string
// 7 PW": a router key line whose value may stand behind a key id, an algorithm and a type
// number; the value ends the line or stands before a type number or a word of the config's own.
// A line with words of prose is a sentence about the command.
void key_lines(const LineScan& scan, const std::vector<Span>& words, std::vector<Span>& found) {
    for (const Span& w : words) {
        if (iequals_any(scan.text(w), kProseWords)) return;
    }
    if (searches_config(scan, words)) return;
    auto digits = [&](std::size_t i) {
        return i < words.size() && all_of(scan.text(words[i]), is_digit);
    };
    auto algorithm = [&](std::size_t i) {
        return i < words.size() && iequals_any(scan.text(words[i]), kKeyAlgorithms);
    };
    for (std::size_t k = 0; k < words.size(); ++k) {
        std::string_view word = scan.text(words[k]);
        if ((word.size() > 1 && word.starts_with('-')) || word == "|") return;  // a command
        if (!iequals_any(word, kKeyLineWords)) continue;
        std::size_t i = k + 1;
        if (digits(i) && algorithm(i + 1))
            i += 2;  // key id and algorithm
        else if (algorithm(i))
            ++i;
        if (i + 1 < words.size() && iequals_any(scan.text(words[i]), kTypedPasswordTypes)) ++i;
        if (i >= words.size()) continue;
        if (i + 1 < words.size()) {
            std::string_view next = scan.text(words[i + 1]);
            if (i + 2 < words.size() ||
                !(iequals_any(next, kTypedPasswordTypes) || iequals_any(next, kConfigTrailers)))
                continue;
        }
        auto value = value_at(scan, words[i].begin);
        if (!value) continue;
        std::string_view text = scan.text(*value);
        if (text.starts_with('-') || metavar(text) || placeholder_value(text) ||
            reference_value(text))
            continue;
        found.push_back(*value);
    }
}

// KafkaServer { ...PlainLoginModule required username="admin" password="PW" user_admin="PW"
// user_alice="PW"; }: the options of a JAAS login module, on its own line or the lines after
// it, up to the ';' that ends them; each user_<name>= option is a password.
void login_module_options(const LineScan& scan, const std::vector<Span>& words, LineContext& ctx,
                          std::vector<Span>& found) {
    // A new command ends what a file left open (a module cut short by head).
    if (prompt_end(scan) > 0) ctx.login_module = false;
    std::size_t from = 0;
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
        if (scan.text(words[k]).find(kLoginModuleMark) != std::string_view::npos &&
            iequals_any(alnum_core(scan.text(words[k + 1])), kLoginModuleFlags)) {
            ctx.login_module = true;
            from = k + 2;
            break;
        }
    }
    if (!ctx.login_module) return;
    for (std::size_t k = from; k < words.size(); ++k) {
        std::string_view word = scan.text(words[k]);
        auto eq = word.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view option = word.substr(0, eq);
        bool user = std::any_of(std::begin(kLoginModuleUserOptions),
                                std::end(kLoginModuleUserOptions), [&](std::string_view p) {
                                    return option.size() > p.size() && option.starts_with(p) &&
                                           all_of(option, is_name_char);
                                });
        if (!user) continue;
        auto value = value_at(scan, words[k].begin + eq + 1);
        if (value && !reference_value(scan.text(*value))) found.push_back(*value);
    }
    std::string_view content = scan.line().substr(0, scan.text_end());
    if (content.ends_with(';') || content.ends_with('}')) ctx.login_module = false;
}

// "[smtp.gmail.com]:587 alerts@acme.example:app pass word" (postfix sasl_passwd): a host and
// user:password, the password to the line's end (app passwords hold blanks).
void host_login_value(const LineScan& scan, const std::vector<Span>& words,
                      std::vector<Span>& found) {
    if (words.size() < 2) return;
    std::string_view host = scan.text(words[0]);
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return;
        std::string_view port = host.substr(close + 1);
        if (!port.empty() &&
            !(port[0] == ':' && port.size() > 1 && all_of(port.substr(1), is_digit)))
            return;
        host = host.substr(1, close - 1);
    }
    if (host.find('.') == std::string_view::npos ||
        !all_of(host, [](char c) { return is_alnum(c) || c == '.' || c == '-'; }))
        return;
    std::string_view login = scan.text(words[1]);
    auto at = login.find('@');
    auto colon = login.find(':', at == std::string_view::npos ? 0 : at);
    if (at == std::string_view::npos || colon == std::string_view::npos ||
        colon + 1 == login.size())
        return;
    found.push_back({words[1].begin + colon + 1, scan.text_end()});
}

// "127.0.0.1:6379> AUTH [user] PW": the redis console echoes the command.
void console_auth(const LineScan& scan, const std::vector<Span>& words, std::vector<Span>& found) {
    if (words.size() < 3) return;
    if (!scan.text(words[0]).ends_with('>') || !iequals(scan.text(words[1]), "auth")) return;
    for (std::size_t k = 2; k < words.size() && k < 4; ++k) found.push_back(words[k]);
}

// "CONFIG SET requirepass PW", "npm config set //registry/:_authToken PW",
// "dotnet user-secrets set Db:Password PW": set, a name that says secret, its value.
void set_values(const LineScan& scan, const std::vector<Span>& words, std::vector<Span>& found) {
    for (std::size_t k = 0; k + 2 < words.size(); ++k) {
        if (!iequals(scan.text(words[k]), "set")) continue;
        std::string_view name = scan.text(words[k + 1]);
        while (!name.empty() && !is_name_char(name.back())) name.remove_suffix(1);
        std::size_t start = name.size();
        while (start > 0 && is_name_char(name[start - 1])) --start;
        auto value = value_at(scan, words[k + 2].begin);
        if (!value) continue;
        std::string_view text = scan.text(*value);
        if (iequals_any(text, kProseWords)) continue;  // "Set password for use with ..."
        if (secret_value(name_kind(name.substr(start)), text)) found.push_back(*value);
    }
}

// SQL that sets a password: IDENTIFIED [WITH plugin] BY 'pw' (and Oracle's unquoted
// IDENTIFIED BY pw), [ENCRYPTED] PASSWORD 'pw', PASSWORD('pw').
void sql_values(const LineScan& scan, const std::vector<Span>& words, std::vector<Span>& found) {
    auto literal = [&](std::size_t at) -> std::optional<Span> {
        auto v = value_at(scan, at);
        if (!v) return std::nullopt;
        if (scan.at(at) != '\'' && scan.at(at) != '"') {
            // Unquoted, the statement's punctuation is no part of it.
            while (v->end > v->begin &&
                   std::string_view(";,)").find(scan.at(v->end - 1)) != std::string_view::npos)
                --v->end;
        }
        if (v->begin >= v->end || reference_value(scan.text(*v))) return std::nullopt;
        return v;
    };
    for (std::size_t k = 0; k < words.size(); ++k) {
        std::string_view word = scan.text(words[k]);
        if (iequals(word, kSqlIdentified)) {
            // IDENTIFIED BY / IDENTIFIED WITH plugin BY|AS, within three words, in a statement
            // or before a quoted literal ("identified by its alias" is prose).
            bool statement = std::any_of(words.begin(), words.begin() + k, [&](const Span& w) {
                return iequals_any(scan.text(w), kSqlVerbs);
            });
            for (std::size_t j = k + 1; j < words.size() && j <= k + 3; ++j) {
                if (!iequals_any(scan.text(words[j]), kSqlBy)) continue;
                std::size_t v = j + 1;
                if (v < words.size() && iequals_any(scan.text(words[v]), kSqlValueKeywords)) ++v;
                if (v >= words.size() || iequals(scan.text(words[v]), kSqlNoValue)) break;
                bool quoted = scan.at(words[v].begin) == '\'' || scan.at(words[v].begin) == '"';
                // Outside a statement, an unquoted word after it may be prose ("identified by
                // its alias").
                std::string_view after = scan.text(words[v]);
                bool prose_follows =
                    v + 1 < words.size() && iequals_any(scan.text(words[v + 1]), kProseWords);
                if (!statement && !quoted &&
                    (iequals_any(after, kProseWords) || metavar(after) || after.starts_with('-') ||
                     prose_follows ||
                     std::string_view(".,;:)").find(after.back()) != std::string_view::npos))
                    break;
                if (auto value = literal(words[v].begin)) found.push_back(*value);
                break;
            }
            continue;
        }
        // PASSWORD 'pw' or PASSWORD('pw'): a quoted literal right behind the word.
        std::size_t at;
        if (iequals(word, kSqlPasswordWord) && k + 1 < words.size())
            at = words[k + 1].begin;
        else if (word.size() > kSqlPasswordWord.size() &&
                 iequals(word.substr(0, kSqlPasswordWord.size()), kSqlPasswordWord) &&
                 word[kSqlPasswordWord.size()] == '(')
            at = words[k].begin + kSqlPasswordWord.size() + 1;
        else
            continue;
        // SET PASSWORD FOR 'u'@'h' = 'pw': the literal after the '='.
        if (k + 3 < words.size() && iequals(scan.text(words[k + 1]), "for") &&
            scan.text(words[k + 3]) == "=" && k + 4 < words.size())
            at = words[k + 4].begin;
        if (scan.at(at) != '\'' && scan.at(at) != '"') continue;
        if (scan.quote_before(at) == scan.at(at)) continue;  // the literal closes, not opens
        if (auto value = literal(at); value && !metavar(scan.text(*value))) found.push_back(*value);
    }
}

// --- What earlier lines announce -----------------------------------------------------------

bool says_secret(std::string_view word) {
    std::string_view bare = alnum_core(word);
    return !bare.empty() && name_kind(bare) == NameKind::Secret;
}

// The label of "Label: value" (up to its colon), if the line is one.
std::optional<std::size_t> label_colon(const LineScan& scan) {
    auto colon = scan.line().substr(0, scan.stop()).find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    return colon;
}

// Whether a command reveals a secret in what it prints: a word of it names a secret, a key, a
// cookie or credentials (echo $DB_PASSWORD, cat config/master.key, argocd admin
// initial-password, printenv API_TOKEN), or it makes one (openssl rand, pwgen). The password
// programs' own files (/etc/passwd) hold none.
bool reveals(const LineScan& scan, std::size_t from) {
    std::string_view line = scan.line().substr(0, scan.stop());
    for (std::size_t i = from; i < line.size();) {
        if (!is_alnum(line[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && is_name_char(line[end])) ++end;
        std::string_view piece = line.substr(i, end - i);
        i = end;
        if (iequals_any(piece, kGenerators) || iequals_any(piece, kRevealWords)) return true;
        if (password_program(piece)) continue;
        if (name_kind(piece) != NameKind::None) return true;
        // rsyncd.secrets, passwords.txt
        if (piece.size() > 1 && (piece.back() == 's' || piece.back() == 'S') &&
            name_kind(piece.substr(0, piece.size() - 1)) == NameKind::Secret)
            return true;
    }
    return false;
}

// Whether a command names a token or an API key (snyk config get api, pveum user token add).
bool names_token(const LineScan& scan, std::size_t from) {
    std::string_view line = scan.line().substr(0, scan.stop());
    for (std::size_t i = from; i < line.size();) {
        std::size_t end = i;
        while (end < line.size() && is_alnum(line[end])) ++end;
        if (end > i && iequals_any(line.substr(i, end - i), kTokenCommandWords)) return true;
        i = end + 1;
    }
    return false;
}

// In what such a command printed, a UUID is the token when it stands alone on its line or the
// line labels it as the value or a secret.
void token_uuids(const LineScan& scan, const std::vector<Span>& words, std::vector<Span>& found) {
    bool labelled = words.size() == 1;
    for (const Span& w : words) {
        std::string_view bare = alnum_core(scan.text(w));
        if (iequals_any(bare, kTokenValueLabels) || name_kind(bare) == NameKind::Secret)
            labelled = true;
    }
    if (!labelled) return;
    for (const Span& w : words) {
        if (uuid(alnum_core(scan.text(w)))) found.push_back(w);
    }
}

// Where a command starts on a line that is one: behind a prompt, or a line that starts with a
// program that prints (echo $TOKEN, cat .../initialAdminPassword, pwgen 16); npos otherwise.
std::size_t command_start(const LineScan& scan, const std::vector<Span>& words) {
    if (std::size_t p = prompt_end(scan); p > 0) return p;
    if (words.empty()) return std::string_view::npos;
    std::string_view first = base_name(scan.text(words[0]));
    if (iequals_any(first, kPrinters) || iequals_any(first, kGenerators)) return words[0].begin;
    return std::string_view::npos;
}

// "1 SHA1 HEX:<hex>", "2 MD5 ASCII:<text>" anywhere, and "ID TYPE KEY" in what a command that
// names an NTP key file (chrony.keys, ntp.keys) printed: the key.
void ntp_key_lines(const LineScan& scan, const std::vector<Span>& words, LineContext& ctx,
                   std::vector<Span>& found) {
    if (std::size_t command = command_start(scan, words); command != std::string_view::npos) {
        std::string_view line = scan.line().substr(command, scan.stop() - command);
        ctx.ntp_keys =
            std::any_of(std::begin(kNtpKeyFiles), std::end(kNtpKeyFiles),
                        [&](std::string_view f) { return line.find(f) != std::string_view::npos; });
        return;
    }
    if (words.size() < 3 || !all_of(scan.text(words[0]), is_digit) ||
        !iequals_any(scan.text(words[1]), kNtpKeyTypes))
        return;
    if (words.size() > 3 && !scan.text(words[3]).starts_with('#')) return;
    std::string_view key = scan.text(words[2]);
    for (auto encoding : kNtpKeyEncodings) {
        if (key.size() > encoding.size() && iequals(key.substr(0, encoding.size()), encoding)) {
            found.push_back({words[2].begin + encoding.size(), words[2].end});
            return;
        }
    }
    if (ctx.ntp_keys) found.push_back(words[2]);
}

// What a command printed after a command that reveals a secret: each line of one word is the
// secret, whatever its length or alphabet (93jLkQFzLRMSdX1s, 32 hex digits); a line of more
// words ends what it printed. Numbers, paths and settings are no secret.
bool revealed_value(const LineScan& scan, const std::vector<Span>& words, LineContext& ctx,
                    std::vector<Span>& found) {
    if (!ctx.revealing) return false;
    if (words.empty()) return true;
    if (words.size() > 1) {
        ctx.revealing = false;
        return false;
    }
    // Structured output (network={, ssid="x", }) and comments are no bare value.
    std::string_view word = scan.text(words[0]);
    std::string_view unpadded = word.substr(0, word.find_last_not_of('=') + 1);
    bool structured = word.starts_with('#') || word.ends_with(':') ||
                      unpadded.find_first_of("{}=") != std::string_view::npos;
    // The name of a secret is none (grep -o 'API_TOKEN', env | cut -d= -f1).
    bool name = all_of(word, [](char c) { return is_upper_or_digit(c) || c == '_'; }) &&
                word.find('_') != std::string_view::npos && name_kind(word) != NameKind::None;
    if (name || metavar(word)) return true;
    // user:secret (rsyncd.secrets): the secret behind the user's name.
    if (auto colon = word.find(':'); colon != std::string_view::npos && colon > 0 &&
                                     colon + 1 < word.size() &&
                                     all_of(word.substr(0, colon), is_name_char)) {
        std::string_view secret = word.substr(colon + 1);
        if (!placeholder_value(secret)) found.push_back({words[0].begin + colon + 1, words[0].end});
        return true;
    }
    if (!structured && !placeholder_value(word)) found.push_back(words[0]);
    return true;
}

// A recovery phrase on its label's line ("Your recovery phrase: witch collapse ...",
// "mnemonic": "...", --seed-phrase "..."): the first run of word-list words behind the label.
void phrase_on_line(const LineScan& scan, const std::vector<Span>& words,
                    std::vector<Span>& found) {
    std::string text = lowered(scan.line().substr(0, scan.stop()));
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
    std::size_t label_end = std::string::npos;
    for (auto label : kPhraseLabels) {
        auto at = text.find(label);
        if (at != std::string::npos) label_end = std::min(label_end, at + label.size());
    }
    if (label_end == std::string::npos) return;
    auto list_word = [&](const Span& w) {
        std::string_view t = scan.text(w);
        while (!t.empty() && std::string_view("\"',[").find(t.front()) != std::string_view::npos)
            t.remove_prefix(1);
        while (!t.empty() && std::string_view("\"',]").find(t.back()) != std::string_view::npos)
            t.remove_suffix(1);
        return t.size() >= 3 && t.size() <= 8 && all_of(t, is_lower);
    };
    std::size_t run = 0;
    for (std::size_t k = 0; k <= words.size(); ++k) {
        if (k < words.size() && words[k].begin >= label_end && list_word(words[k])) {
            ++run;
            continue;
        }
        if (run >= kMinPhraseWords) {
            found.push_back({words[k - run].begin, words[k - 1].end});
            return;
        }
        run = 0;
    }
}

// Lines that announce what the next lines hold, and the lines that hold it: what a command
// that reveals a secret printed, a list of codes after "scratch codes are:", the words of a
// recovery phrase after "Your recovery phrase:", and a new value printed after a password was
// named.
void announced_values(const LineScan& scan, const std::vector<Span>& words, LineContext& ctx,
                      std::vector<Span>& found) {
    std::string_view line = scan.line();
    std::size_t command = command_start(scan, words);
    if (command == std::string_view::npos && revealed_value(scan, words, ctx, found)) return;
    if (std::size_t p = prompt_end(scan); p > 0) {
        std::size_t begin = scan.skip_blanks(0);
        std::size_t end = p;
        while (end > begin && scan.blank(end - 1)) --end;
        std::string_view prompt = line.substr(begin, end - begin);
        // What a revealing command printed without a line end, the next prompt right behind
        // it (sunflower42$ ls): the text before the prompt seen last.
        if (ctx.revealing && !ctx.prompt.empty() && prompt.size() > ctx.prompt.size() &&
            prompt.ends_with(ctx.prompt)) {
            Span value{begin, end - ctx.prompt.size()};
            if (!placeholder_value(scan.text(value))) found.push_back(value);
        } else {
            ctx.prompt = prompt;
        }
    }
    ctx.revealing = command != std::string_view::npos && reveals(scan, command);
    if (command != std::string_view::npos)
        ctx.token_output = names_token(scan, command);
    else if (ctx.token_output)
        token_uuids(scan, words, found);
    if (ctx.code_list) {
        bool codes = !words.empty() && std::all_of(words.begin(), words.end(), [&](const Span& w) {
            std::string_view t = scan.text(w);
            return t.size() >= 4 && t.size() <= 24 &&
                   all_of(t, [](char c) { return is_alnum(c) || c == '-'; }) &&
                   std::any_of(t.begin(), t.end(), is_digit);
        });
        if (codes) {
            found.insert(found.end(), words.begin(), words.end());
            return;
        }
        ctx.code_list = false;
    }
    if (ctx.phrase_lines > 0) {
        if (words.empty()) {
            if (ctx.phrase_taken) ctx.phrase_lines = 0;
        } else if (label_colon(scan) || line.substr(0, scan.text_end()).ends_with(':')) {
            ctx.phrase_lines = 0;
        } else {
            found.push_back({words.front().begin, words.back().end});
            --ctx.phrase_lines;
            ctx.phrase_taken = true;
            return;
        }
    }
    if (ctx.announced > 0) {
        --ctx.announced;
        if (auto colon = label_colon(scan)) {
            std::size_t begin = scan.skip_blanks(0);
            std::string_view label = line.substr(begin, *colon - begin);
            std::size_t v = scan.skip_blanks(*colon + 1);
            if (iequals_any(label, kNewValueLabels) && v < scan.stop())
                found.push_back({v, scan.text_end()});
        }
    }
    for (const Span& w : words) {
        if (says_secret(scan.text(w))) ctx.announced = kAnnouncedLines;
    }
    // "Your emergency scratch codes are:", "Your recovery phrase:"
    std::string_view content = line.substr(0, scan.text_end());
    if (content.ends_with(':')) {
        std::string text = lowered(content);
        for (auto label : kSecretListLabels) {
            if (text.find(label) != std::string::npos) ctx.code_list = true;
        }
        for (auto label : kPhraseLabels) {
            if (text.find(label) != std::string::npos) {
                ctx.phrase_lines = kMaxPhraseLines;
                ctx.phrase_taken = false;
            }
        }
    }
}

// An expect script: after a pattern that waits for a password prompt, `send "pw\r"` sends
// the password.
void expect_send(const LineScan& scan, const std::vector<Span>& words, LineContext& ctx,
                 std::vector<Span>& found) {
    auto prompt_in = [](std::string_view text) {
        std::string lower_text = lowered(text);
        return std::any_of(std::begin(kExpectPrompts), std::end(kExpectPrompts),
                           [&](auto p) { return lower_text.find(p) != std::string::npos; });
    };
    // A prompt's pattern holds for its own line and the next.
    if (ctx.expect_secret > 0) --ctx.expect_secret;
    for (std::size_t k = 0; k < words.size(); ++k) {
        std::string_view word = scan.text(words[k]);
        if (word == "expect") {
            bool prompt = prompt_in(scan.line().substr(words[k].end, scan.stop() - words[k].end));
            ctx.expect_secret = prompt ? 2 : 0;
            continue;
        }
        if (word != "send" && word != "exp_send") {
            // A quoted pattern of an expect block: "*assword*" { send "pw\r" }
            if ((word[0] == '"' || word[0] == '\'') && prompt_in(word)) ctx.expect_secret = 2;
            continue;
        }
        std::size_t v = k + 1;
        if (v < words.size() && scan.text(words[v]) == "--") ++v;
        if (v >= words.size()) continue;
        k = v;
        auto value = value_at(scan, words[v].begin);
        if (!value || ctx.expect_secret == 0) continue;
        ctx.expect_secret = 0;
        // The line end the script types after it is no part of the password.
        std::string_view text = scan.text(*value);
        while (text.ends_with("\\r") || text.ends_with("\\n")) text.remove_suffix(2);
        if (text.empty() || reference_value(text)) continue;
        found.push_back({value->begin, value->begin + text.size()});
    }
}

}  // namespace

void value_spans(const LineScan& scan, LineContext& ctx, std::vector<Span>& found) {
    if (ctx.in_block && block_line(scan, ctx, found)) return;
    name_values(scan, ctx, found);
    prompt_value(scan, found);
    xml_elements(scan, ctx, found);
    constexpr std::size_t kMaxWords = 64;  // credential lines are short
    auto words = line_words(scan, kMaxWords);
    netrc_values(scan, words, found);
    directive_value(scan, words, found);
    pgpass_value(scan, words, found);
    pwdump_values(scan, words, found);
    typed_passwords(scan, words, found);
    key_lines(scan, words, found);
    login_module_options(scan, words, ctx, found);
    ntp_key_lines(scan, words, ctx, found);
    config_values(scan, words, found);
    user_password_pairs(scan, words, found);
    key_value_attributes(scan, found);
    call_values(scan, found);
    host_login_value(scan, words, found);
    console_auth(scan, words, found);
    set_values(scan, words, found);
    sql_values(scan, words, found);
    announced_values(scan, words, ctx, found);
    phrase_on_line(scan, words, found);
    expect_send(scan, words, ctx, found);
}

}  // namespace kd::redaction
