// The OpenSSH client configuration reader.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "import/readers.hpp"
#include "import/text.hpp"

namespace kd {

namespace {

// Calls `fn(part)` for each run of text between runs of Unicode white space.
template <class F>
void for_each_word(std::string_view s, F&& fn) {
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
    if (end == std::string_view::npos) return false;
    keyword = line.substr(0, end);
    std::string_view rest = line.substr(end);
    auto skip_space = [](std::string_view s) {
        std::size_t k = 0;
        while (k < s.size()) {
            std::size_t next = k;
            if (!is_unicode_space(next_code_point(s, next))) break;
            k = next;
        }
        return s.substr(k);
    };
    rest = skip_space(rest);
    if (!rest.empty() && rest.front() == '=') rest = skip_space(rest.substr(1));
    argument = rest;
    return true;
}

// An alias that is a pattern or a negation names no single host.
bool is_pattern(std::string_view alias) {
    return alias.find_first_of("*?") != std::string_view::npos || alias.front() == '!';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The line up to a "#" that begins a word outside quotes, which starts a comment (as ssh reads
// its configuration): "Host pi  # Raspberry Pi" is the alias pi alone.
std::string_view cut_comment(std::string_view line) {
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#' && (i == 0 || is_blank(line[i - 1]))) {
            return line.substr(0, i);
        }
    }
    return line;
}

// A value written in double quotes, as ssh allows for paths with blanks, without them.
std::string unquoted(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// The keyword (lower-cased) and argument of a line that holds one.
struct ConfigLine {
    std::string keyword;
    std::string_view argument;
};

std::optional<ConfigLine> read_config_line(std::string_view raw) {
    std::string_view t = trim(cut_comment(raw));
    if (t.empty()) return std::nullopt;
    std::string_view keyword, argument;
    if (!split_keyword(t, keyword, argument)) return std::nullopt;
    return ConfigLine{lower_case(keyword), argument};
}

// Whether a Host line's argument names at least one host (an alias that is no pattern).
bool names_a_host(std::string_view aliases) {
    bool named = false;
    for_each_word(aliases, [&](std::string_view alias) { named = named || !is_pattern(alias); });
    return named;
}

// The settings the import reads, and the two that change how a host is reached.
std::string_view setting_name(const std::string& keyword) {
    if (keyword == "hostname") return "HostName";
    if (keyword == "user") return "User";
    if (keyword == "port") return "Port";
    if (keyword == "identityfile") return "IdentityFile";
    if (keyword == "proxyjump") return "ProxyJump";
    if (keyword == "proxycommand") return "ProxyCommand";
    return {};
}

class SshConfigReader {
  public:
    // `last_host_line`: the line of the last Host line that names a host (0: none), so that
    // settings the import does not apply can say which hosts they miss.
    SshConfigReader(const ReaderLimits& limits, std::size_t last_host_line)
        : out_(limits), last_host_line_(last_host_line) {}

    // `raw` lies in the text being read, which outlives the reader.
    void line(std::string_view raw, std::size_t n) {
        auto l = read_config_line(raw);
        if (!l) return;
        const std::string& k = l->keyword;
        std::string_view argument = l->argument;
        if (k == "host") {
            flush_ssh_config_host();
            block_.kind = names_a_host(argument) ? Kind::Named : Kind::Pattern;
            block_.aliases = argument;
            block_.line = n;
            note_repeated_aliases(argument, n);
            return;
        }
        if (k == "match") {
            flush_ssh_config_host();
            block_.kind = Kind::Match;
            block_.line = n;
            out_.warn(at(n) +
                      "Match is not supported; the settings below it, up to the next Host line, "
                      "are not applied");
            return;
        }
        if (k == "include") {
            out_.warn(at(n) + "Include is not followed: " + shown_field(argument));
            return;
        }
        std::string_view setting = setting_name(k);
        if (setting.empty() || block_.kind == Kind::Match) return;
        const bool proxy = k == "proxyjump" || k == "proxycommand";
        if (proxy && lower_case(unquoted(argument)) == "none") return;  // a direct connection
        if (block_.kind != Kind::Named) return not_applied(setting, n);
        if (k == "hostname") {
            block_.host_name = unquoted(argument);
            block_.host_line = n;
        } else if (k == "user") {
            block_.user = unquoted(argument);
            block_.user_line = n;
        } else if (k == "port") {
            block_.port = parse_port(argument).value_or(22);
        } else if (k == "identityfile") {
            block_.key_file = unquoted(argument);
            block_.key_line = n;
        } else if (proxy) {
            const bool several = alias_count(block_) > 1 && !block_.host_name;
            out_.warn(at(n) + std::string(setting) + " is not supported; " + block_names() +
                      (several ? " are imported as direct connections"
                               : " is imported as a direct connection"));
        }
    }

    // With a HostName the block is one session; without one, each alias is its own host.
    void flush_ssh_config_host() {
        Block b = std::move(block_);
        block_ = Block{};
        if (b.kind != Kind::Named) return;
        EntryLines where{b.line, b.host_line, b.user_line, b.key_line};
        if (!b.host_name) {
            for_each_alias(b, [&](std::string_view alias) {
                add(b, std::string(alias), alias, EntryLines{b.line, 0, b.user_line, b.key_line});
            });
            return;
        }
        std::string name = joined_aliases(b, " ");
        if (b.host_name->empty()) {
            out_.warn("Host '" + name + "' has empty hostname, skipping");
            return;
        }
        add(b, std::move(name), *b.host_name, where);
    }

    ReaderOutput finish() {
        flush_ssh_config_host();
        return std::move(out_);
    }

  private:
    enum class Kind { Top, Named, Pattern, Match };
    struct Block {
        Kind kind = Kind::Top;
        std::string_view aliases;  // the Host line's argument
        std::size_t line = 0, host_line = 0, user_line = 0, key_line = 0;
        std::optional<std::string> host_name;
        std::string user;
        std::uint16_t port = 22;
        std::optional<std::string> key_file;
    };

    static std::string at(std::size_t n) { return "Line " + std::to_string(n) + ": "; }

    template <class F>
    static void for_each_alias(const Block& b, F&& fn) {
        for_each_word(b.aliases, [&](std::string_view alias) {
            if (!is_pattern(alias)) fn(alias);
        });
    }

    static std::size_t alias_count(const Block& b) {
        std::size_t n = 0;
        for_each_alias(b, [&](std::string_view) { ++n; });
        return n;
    }

    static std::string joined_aliases(const Block& b, std::string_view sep) {
        std::string names;
        for_each_alias(b, [&](std::string_view alias) {
            if (!names.empty()) names += sep;
            names += alias;
        });
        return names;
    }

    // The session names the current block makes, for a warning.
    std::string block_names() const {
        return shown_field(joined_aliases(block_, block_.host_name ? " " : ", "));
    }

    // A setting at the top of the file or under a pattern: ssh would apply it to the hosts
    // it matches, the import applies it to none.
    void not_applied(std::string_view setting, std::size_t n) {
        if (last_host_line_ == 0) return;
        std::string where =
            block_.kind == Kind::Top ? "at the top" : "under Host " + shown_field(block_.aliases);
        out_.warn(at(n) + std::string(setting) + " " + where + " is not applied to the hosts " +
                  (n < last_host_line_ ? "below" : "above"));
    }

    // ssh takes a host's settings from the first block that names it.
    void note_repeated_aliases(std::string_view aliases, std::size_t n) {
        for_each_word(aliases, [&](std::string_view alias) {
            if (is_pattern(alias)) return;
            auto [it, fresh] = first_line_.emplace(alias, n);
            if (!fresh && it->second != n)
                out_.warn(at(n) + "Host " + shown_field(alias) + " was already given on line " +
                          std::to_string(it->second) +
                          "; ssh uses the first block's settings for it");
        });
    }

    void add(const Block& b, std::string name, std::string_view host, const EntryLines& where) {
        auto c = make_candidate(ImportFormat::SshConfig, std::move(name), std::string(host));
        c.port = b.port;
        c.username = b.user;
        set_key_path(c, b.key_file);
        out_.add(std::move(c), where);
    }

    Block block_;
    ReaderOutput out_;
    std::size_t last_host_line_;
    std::map<std::string_view, std::size_t> first_line_;
};

}  // namespace

ReaderOutput parse_ssh_config(std::string_view text, const ReaderLimits& limits) {
    std::size_t n = 0, last_host_line = 0;
    for_each_line(text, [&](std::string_view l) {
        ++n;
        auto line = read_config_line(l);
        if (line && line->keyword == "host" && names_a_host(line->argument)) last_host_line = n;
    });
    SshConfigReader reader(limits, last_host_line);
    n = 0;
    for_each_line(text, [&](std::string_view l) { reader.line(l, ++n); });
    return reader.finish();
}

}  // namespace kd
