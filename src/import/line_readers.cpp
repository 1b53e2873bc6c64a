// The two line-oriented readers: OpenSSH client configuration and CSV.
#include <algorithm>
#include <string>
#include <vector>

#include "import/readers.hpp"
#include "import/text.hpp"

namespace kd {

namespace {

// Calls `fn(part)` for each run of text between runs of Unicode white space.
template <class F>
void for_each_word(std::string_view s, F&& fn) {
    // start is the byte offset where the current word began, or npos between words;
    // next_code_point moves i on, so at keeps the offset of the code point just read. Example: "
    // a  bc " calls fn("a") then fn("bc"); white space never yields an empty word, and an empty or
    // all-space text calls nothing.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        bool space = is_unicode_space(next_code_point(s, i));
        if (space && start != std::string_view::npos) {
            fn(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    // A word reaching the end of the text has no white space after it to close it, so it is handed
    // on here.
    if (start != std::string_view::npos) fn(s.substr(start));
}

// The keyword runs to the first white space or "="; then white space, at most one "=",
// white space. False for a line with neither.
bool split_keyword(std::string_view line, std::string_view& keyword, std::string_view& argument) {
    std::size_t i = 0, end = std::string_view::npos;
    while (i < line.size()) {
        std::size_t at = i;
        char32_t cp = next_code_point(line, i);
        if (cp == '=' || is_unicode_space(cp)) {
            end = at;
            break;
        }
    }
    // A line such as "Host" alone, with no separator, returns false and is skipped by the caller.
    if (end == std::string_view::npos) return false;
    keyword = line.substr(0, end);
    std::string_view rest = line.substr(end);
    auto skip_space = [](std::string_view s) {
        std::size_t k = 0;
        while (k < s.size()) {
            std::size_t next = k;
            // next is a copy of k, so a non-space code point is read but not stepped past; k moves
            // only over space.
            if (!is_unicode_space(next_code_point(s, next))) break;
            k = next;
        }
        return s.substr(k);
    };
    rest = skip_space(rest);
    // Only one "=" is taken: "Port = 2222" gives the argument "2222", while "Port==22" gives
    // "=22".
    if (!rest.empty() && rest.front() == '=') rest = skip_space(rest.substr(1));
    argument = rest;
    return true;
}

// An alias that is a pattern or a negation names no single host.
bool is_pattern(std::string_view alias) {
    // Called only with words from for_each_word, which are never empty, so front() has a character
    // to read.
    return alias.find_first_of("*?") != std::string_view::npos || alias.front() == '!';
}

class SshConfigReader {
  public:
    explicit SshConfigReader(const ReaderLimits& limits) : out_(limits) {}

    // `raw` lies in the text being read, which outlives the reader.
    void line(std::string_view raw) {
        std::string_view t = trim(raw);
        if (t.empty() || t.front() == '#') return;
        std::string_view keyword, argument;
        if (!split_keyword(t, keyword, argument)) return;
        // Lower case lets "HostName" and "HOSTNAME" match alike; a keyword repeated in a block
        // keeps its last value, and any other keyword is ignored.
        std::string k = lower_case(keyword);
        if (k == "host") {
            // A Host line closes the block before it. Lines before the first Host line fill a
            // block with no aliases, which the flush drops.
            flush_ssh_config_host();
            block_.aliases = argument;
        } else if (k == "hostname") {
            block_.host_name = std::string(argument);
        } else if (k == "user") {
            block_.user = std::string(argument);
        } else if (k == "port") {
            // A port parse_port refuses becomes 22 without a warning.
            block_.port = parse_port(argument).value_or(22);
        } else if (k == "identityfile") {
            block_.key_file = std::string(argument);
        }
    }

    // With a HostName the block is one session; without one, each alias is its own host.
    void flush_ssh_config_host() {
        // block_ is reset so the next Host line starts with no host name, user or key and port 22.
        Block b = std::move(block_);
        block_ = Block{};
        auto each_alias = [&](auto&& fn) {
            for_each_word(b.aliases, [&](std::string_view alias) {
                if (!is_pattern(alias)) fn(alias);
            });
        };
        if (!b.host_name) {
            each_alias([&](std::string_view alias) { add(b, std::string(alias), alias); });
            return;
        }
        std::string name;
        each_alias([&](std::string_view alias) {
            if (!name.empty()) name += ' ';
            name += alias;
        });
        if (name.empty()) return;
        // "HostName =" sets an empty host name, which is refused with a warning rather than
        // treated as a missing one.
        if (b.host_name->empty()) {
            out_.warn("Host '" + name + "' has empty hostname, skipping");
            return;
        }
        add(b, std::move(name), *b.host_name);
    }

    ReaderOutput finish() {
        // The last block has no Host line after it to close it, so it is flushed here.
        flush_ssh_config_host();
        return std::move(out_);
    }

  private:
    struct Block {
        std::string_view aliases;  // the Host line's argument, read at the block's end
        std::optional<std::string> host_name;
        std::string user;
        std::uint16_t port = 22;
        std::optional<std::string> key_file;
    };

    void add(const Block& b, std::string name, std::string_view host) {
        auto c = make_candidate(ImportFormat::SshConfig, std::move(name), std::string(host));
        c.port = b.port;
        c.username = b.user;
        set_key_path(c, b.key_file);
        out_.add(std::move(c));
    }

    Block block_;
    ReaderOutput out_;
};

// Quoted stretches may mix with plain text inside one field; "" inside quotes is a quote.
std::vector<std::string> split_csv_fields(std::string_view line) {
    // fields starts with one empty field, so an empty line gives one field and a trailing comma a
    // last empty one. Example: a,"b,""c""",d yields a, b,"c" and d; x"y,z"w yields xy,zw; a quote
    // never closed takes the rest of the line.
    std::vector<std::string> fields(1);
    bool quoted = false;
    std::size_t i = 0;
    while (i < line.size()) {
        // Runs without a quote (or, outside quotes, a comma) are copied at once.
        std::size_t stop = line.find_first_of(quoted ? "\"" : "\",", i);
        if (stop == std::string_view::npos) stop = line.size();
        fields.back().append(line.substr(i, stop - i));
        i = stop;
        if (i == line.size()) break;
        if (quoted) {
            if (i + 1 < line.size() && line[i + 1] == '"') {
                fields.back().push_back('"');
                ++i;
            } else {
                quoted = false;
            }
        } else if (line[i] == '"') {
            quoted = true;
        } else {
            fields.emplace_back();
        }
        ++i;
    }
    for (auto& f : fields) {
        std::string_view t = trim(f);
        if (t.size() != f.size()) f = std::string(t);
    }
    return fields;
}

// A field quoted for a warning, cut to a few dozen characters so a long line stays readable.
std::string quoted_field(std::string_view field) {
    constexpr std::size_t kMaxChars = 40;
    std::size_t i = 0, chars = 0;
    while (i < field.size() && chars < kMaxChars) {
        next_code_point(field, i);
        ++chars;
    }
    std::string out = "\"" + std::string(field.substr(0, i));
    if (i < field.size()) out += "\u2026";
    return out + "\"";
}

}  // namespace

ReaderOutput parse_ssh_config(std::string_view text, const ReaderLimits& limits) {
    SshConfigReader reader(limits);
    for_each_line(text, [&](std::string_view l) { reader.line(l); });
    return reader.finish();
}

ReaderOutput parse_csv(std::string_view text, const ReaderLimits& limits) {
    ReaderOutput out(limits);
    if (text.empty()) {
        out.warn("CSV file is empty");
        return out;
    }
    std::size_t number = 0;
    for_each_line(text, [&](std::string_view line) {
        // The first line is the header and is never read as a session, whatever it holds; number
        // still counts skipped and blank lines, so warnings name the file's own line.
        if (++number == 1 || trim(line).empty()) return;
        auto fields = split_csv_fields(line);
        const std::string n = std::to_string(number);
        if (fields.size() < 2) {
            out.warn("Line " + n + " is malformed (too few fields)");
            return;
        }
        if (fields[1].empty()) {
            out.warn("Line " + n + " has empty host, skipping");
            return;
        }
        // Columns are name, host, port, user, auth type and key path; padding to six makes missing
        // ones empty. An empty name takes a copy of the host, so fields[1] is still whole when
        // moved next.
        fields.resize(std::max<std::size_t>(fields.size(), 6));
        std::string name = fields[0].empty() ? fields[1] : std::move(fields[0]);
        auto c = make_candidate(ImportFormat::CSV, std::move(name), std::move(fields[1]));
        auto port = parse_port(fields[2]);
        if (!port && !fields[2].empty())
            out.warn("Line " + n + " has invalid port " + quoted_field(fields[2]) +
                     " (0 to 65535), imported with port 22");
        c.port = port.value_or(22);
        c.username = std::move(fields[3]);
        const std::string auth = lower_case(fields[4]);
        // The auth type is matched in lower case and an empty one becomes password silently; the
        // key path column is kept whatever the auth type and does not set it.
        if (!auth.empty() && auth != "key" && auth != "password")
            out.warn("Line " + n + " has unknown auth type " + quoted_field(fields[4]) +
                     ", imported as password");
        c.auth_type = auth == "key" ? "key" : "password";
        if (!fields[5].empty()) c.key_path = std::move(fields[5]);
        out.add(std::move(c));
    });
    return out;
}

}  // namespace kd
