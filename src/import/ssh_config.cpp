// The OpenSSH client configuration reader: one session for each host a Host line names, with
// the values ssh itself takes for it (`ssh -G`), and a word for each setting it leaves behind.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "import/readers.hpp"
#include "import/text.hpp"

namespace kd {

namespace {

// The words of a Host line; a word in double or single quotes is taken without them, as ssh
// takes it ("Host \"web\"" names web).
template <class F>
void for_each_host_word(std::string_view s, F&& fn) {
    std::size_t i = 0;
    while (i < s.size()) {
        char q = s[i];
        if (q == '"' || q == '\'') {
            std::size_t close = s.find(q, i + 1);
            if (close != std::string_view::npos &&
                (close + 1 == s.size() ||
                 white_space_len_at(s, close + 1, StrayByte::AsReplacement) > 0)) {
                if (close > i + 1) fn(s.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
        }
        std::size_t start = i, space = 0;
        while (i < s.size() && (space = white_space_len_at(s, i, StrayByte::AsReplacement)) == 0)
            ++i;
        if (i > start) fn(s.substr(start, i - start));
        i += space;
    }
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
std::string_view unquoted(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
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

// The settings the reader looks at: those it imports, those that decide how a host is reached
// or signed in to, and those it only counts as not carried over.
enum class Setting {
    HostName,
    User,
    Port,
    IdentityFile,
    Proxy,
    IdentityAgent,
    IdentitiesOnly,
    ForwardAgent,
    ForwardX11,
    LocalForward,
    RemoteForward,
    RemoteCommand,
    RequestTTY,
    KexAlgorithms,
    Ciphers,
    MACs,
    HostKeyAlgorithms,
    PubkeyAcceptedAlgorithms,
    HostKeyAlias,
    CertificateFile,
    SendEnv,
    SetEnv,
};
constexpr std::size_t kSettings = static_cast<std::size_t>(Setting::SetEnv) + 1;

struct Keyword {
    std::string_view lower, shown;
    Setting setting;
};
constexpr Keyword kKeywords[] = {
    {"hostname", "HostName", Setting::HostName},
    {"user", "User", Setting::User},
    {"port", "Port", Setting::Port},
    {"identityfile", "IdentityFile", Setting::IdentityFile},
    {"proxyjump", "ProxyJump", Setting::Proxy},
    {"proxycommand", "ProxyCommand", Setting::Proxy},
    {"identityagent", "IdentityAgent", Setting::IdentityAgent},
    {"identitiesonly", "IdentitiesOnly", Setting::IdentitiesOnly},
    {"forwardagent", "ForwardAgent", Setting::ForwardAgent},
    {"forwardx11", "ForwardX11", Setting::ForwardX11},
    {"localforward", "LocalForward", Setting::LocalForward},
    {"remoteforward", "RemoteForward", Setting::RemoteForward},
    {"remotecommand", "RemoteCommand", Setting::RemoteCommand},
    {"requesttty", "RequestTTY", Setting::RequestTTY},
    {"kexalgorithms", "KexAlgorithms", Setting::KexAlgorithms},
    {"ciphers", "Ciphers", Setting::Ciphers},
    {"macs", "MACs", Setting::MACs},
    {"hostkeyalgorithms", "HostKeyAlgorithms", Setting::HostKeyAlgorithms},
    {"pubkeyacceptedalgorithms", "PubkeyAcceptedAlgorithms", Setting::PubkeyAcceptedAlgorithms},
    // The name of the same setting before OpenSSH 8.5.
    {"pubkeyacceptedkeytypes", "PubkeyAcceptedKeyTypes", Setting::PubkeyAcceptedAlgorithms},
    {"hostkeyalias", "HostKeyAlias", Setting::HostKeyAlias},
    {"certificatefile", "CertificateFile", Setting::CertificateFile},
    {"sendenv", "SendEnv", Setting::SendEnv},
    {"setenv", "SetEnv", Setting::SetEnv},
};

const Keyword* find_keyword(std::string_view lower) {
    for (const auto& k : kKeywords)
        if (k.lower == lower) return &k;
    return nullptr;
}

std::size_t index(Setting s) { return static_cast<std::size_t>(s); }

// ssh adds these up over every block; of the others it keeps the first value it reads.
bool adds_up(Setting s) {
    return s == Setting::IdentityFile || s == Setting::LocalForward ||
           s == Setting::RemoteForward || s == Setting::CertificateFile || s == Setting::SendEnv ||
           s == Setting::SetEnv;
}

// Settings that change a connection and are not carried over, in the order the summary names
// them, with the values that ask for nothing this program does not do anyway.
struct Dropped {
    Setting setting;
    std::string_view name;
    std::array<std::string_view, 3> harmless;
};
constexpr Dropped kDropped[] = {
    {Setting::ForwardAgent, "ForwardAgent", {"no"}},
    {Setting::ForwardX11, "ForwardX11", {"no"}},
    {Setting::LocalForward, "LocalForward", {}},
    {Setting::RemoteForward, "RemoteForward", {}},
    {Setting::RemoteCommand, "RemoteCommand", {"none"}},
    // A terminal is always asked for.
    {Setting::RequestTTY, "RequestTTY", {"yes", "force", "auto"}},
    {Setting::KexAlgorithms, "KexAlgorithms", {}},
    {Setting::Ciphers, "Ciphers", {}},
    {Setting::MACs, "MACs", {}},
    {Setting::HostKeyAlgorithms, "HostKeyAlgorithms", {}},
    {Setting::PubkeyAcceptedAlgorithms, "PubkeyAcceptedAlgorithms", {}},
    {Setting::HostKeyAlias, "HostKeyAlias", {}},
    {Setting::CertificateFile, "CertificateFile", {}},
    {Setting::SendEnv, "SendEnv", {}},
    {Setting::SetEnv, "SetEnv", {}},
};
constexpr std::size_t kDroppedCount = std::size(kDropped);

// ssh's wildcard match of a host against one pattern ("*" any run, "?" one byte). `steps` bounds
// the work over the whole file; once it is spent nothing more matches.
bool wildcard_match(std::string_view s, std::string_view p, std::size_t& steps) {
    std::size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
        if (steps == 0) return false;
        --steps;
        if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
            ++si;
            ++pi;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = si;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

std::string at(std::size_t line) { return "Line " + std::to_string(line) + ": "; }

// The first few names of a list, and how many more there are.
std::string listed(const std::vector<std::string>& names, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    if (count > names.size()) out += " and " + std::to_string(count - names.size()) + " more";
    return out;
}

// A warning about one line of the file that names the sessions it concerns.
struct Note {
    static constexpr std::size_t kNamesShown = 5;
    std::string before, after_one, after_many;
    std::vector<std::string> names;
    std::size_t count = 0;

    void name(const std::string& session) {
        if (names.size() < kNamesShown) names.push_back(shown_field(session));
        ++count;
    }
    std::string text() const {
        if (count == 0) return before;
        return before + listed(names, count) + (count == 1 ? after_one : after_many);
    }
};

class SshConfigReader {
  public:
    explicit SshConfigReader(const ReaderLimits& limits) : out_(limits) {}

    void line(std::string_view raw, std::size_t n) {
        auto l = read_config_line(raw);
        if (!l) return;
        if (l->keyword == "host") return begin_block(Block::Kind::Host, l->argument, n);
        if (l->keyword == "match") {
            begin_block(Block::Kind::Match, l->argument, n);
            return plain_note(n,
                              "Match is not supported; the settings below it, up to the next "
                              "Host line, are not applied");
        }
        if (l->keyword == "include")
            return plain_note(n, "Include is not followed: " + shown_field(l->argument));
        if (const Keyword* k = find_keyword(l->keyword))
            blocks_.back().entries.push_back(Entry{k, l->argument, n});
    }

    ReaderOutput finish() {
        for (std::size_t b = 0; b < blocks_.size(); ++b) import_hosts_of(b);
        for (const auto& [line, note] : notes_) out_.warn(note.text());
        if (steps_ == 0)
            out_.warn(
                "The file has too many Host patterns and hosts to compare them all; settings "
                "under patterns may be missing from the warnings above");
        say_dropped();
        if (blocks_naming_.empty())
            out_.warn(
                "No host to import: no Host line names a host (patterns such as Host * only "
                "give settings to other hosts)");
        return std::move(out_);
    }

  private:
    struct Entry {
        const Keyword* keyword;
        std::string_view argument;
        std::size_t line;
    };
    struct Block {
        enum class Kind { Top, Host, Match } kind = Kind::Top;
        std::string_view patterns;
        std::size_t line = 0;
        std::vector<std::string_view> words;
        // Its negated and wildcard patterns; its plain names are in blocks_naming_.
        std::vector<std::string_view> negated, wildcards;
        std::vector<Entry> entries;
    };
    // A value ssh takes for a host, and whether the import applies it (its block names the
    // host) or not (a pattern or the top of the file).
    struct Taken {
        const Entry* entry;
        const Block* block;
        bool applied;
    };
    struct HostSettings {
        std::array<std::vector<Taken>, kSettings> seen;  // ssh's values, in its order
        std::array<const Entry*, kSettings> applied{};   // the first the import applies
    };
    enum class NoteKind {
        Plain,
        NotApplied,
        Proxy,
        Agent,
        IdentitiesOnly,
        ExtraKey,
        HostNameToken
    };
    struct NoteRef {
        NoteKind kind;
        const Entry* entry;
        const Block* block;
        bool operator==(const NoteRef&) const = default;
    };
    // What one host becomes. Hosts of one Host line that become the same are one session.
    struct Plan {
        std::string host, user;
        std::string_view port;
        std::optional<std::string> key;
        EntryLines where;
        bool empty_host = false, refused = false;
        std::vector<NoteRef> notes;
        std::array<bool, kDroppedCount> dropped{};
        bool operator==(const Plan&) const = default;
    };

    void begin_block(Block::Kind kind, std::string_view patterns, std::size_t n) {
        Block& b = blocks_.emplace_back();
        b.kind = kind;
        b.patterns = patterns;
        b.line = n;
        if (kind != Block::Kind::Host) return;
        const std::size_t i = blocks_.size() - 1;
        for_each_host_word(patterns, [&](std::string_view word) {
            b.words.push_back(word);
            if (word.front() == '!') {
                b.negated.push_back(word.substr(1));
            } else if (is_pattern(word)) {
                b.wildcards.push_back(word);
            } else {
                auto& named_in = blocks_naming_[word];
                if (named_in.empty() || named_in.back() != i) named_in.push_back(i);
            }
        });
        if (!b.negated.empty() || !b.wildcards.empty()) pattern_blocks_.push_back(i);
    }

    void plain_note(std::size_t n, std::string text) {
        notes_[{n, NoteKind::Plain}].before = at(n) + text;
    }

    // ssh's rule: the block matches when one of its patterns matches and no negated one
    // does. Every comparison spends the bound; once it is spent only plain names count.
    bool matches(const Block& b, std::string_view alias, bool named_here) {
        if (b.kind == Block::Kind::Top) return true;
        if (b.kind == Block::Kind::Match) return false;  // not evaluated, and said so
        auto hit = [&](std::string_view p) {
            if (p.find_first_of("*?") != std::string_view::npos)
                return wildcard_match(alias, p, steps_);
            if (steps_ > 0) --steps_;
            return p == alias;
        };
        if (steps_ == 0) return named_here;
        for (std::string_view p : b.negated)
            if (hit(p)) return false;
        if (named_here) return true;
        return std::any_of(b.wildcards.begin(), b.wildcards.end(), hit);
    }

    // The blocks that may match the alias, in file order: the top, those that name it and
    // those with patterns.
    std::vector<std::size_t> candidate_blocks(std::string_view alias) const {
        const auto& named = blocks_naming_.at(alias);
        // Once the bound on matching is spent, patterns are no longer looked at.
        const auto patterns_end = steps_ == 0 ? pattern_blocks_.begin() : pattern_blocks_.end();
        std::vector<std::size_t> out{0};
        std::merge(named.begin(), named.end(), pattern_blocks_.begin(), patterns_end,
                   std::back_inserter(out));
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    HostSettings settings_for(std::string_view alias) {
        HostSettings s;
        const auto& named = blocks_naming_.at(alias);
        for (std::size_t i : candidate_blocks(alias)) {
            const Block& b = blocks_[i];
            const bool applied = std::binary_search(named.begin(), named.end(), i);
            if (!matches(b, alias, applied)) continue;
            for (const Entry& e : b.entries) {
                const std::size_t k = index(e.keyword->setting);
                if (adds_up(e.keyword->setting) || s.seen[k].empty())
                    s.seen[k].push_back(Taken{&e, &b, applied});
                if (applied && !s.applied[k]) s.applied[k] = &e;
            }
        }
        return s;
    }

    // Each host a Host line names for the first time, in its order.
    void import_hosts_of(std::size_t b) {
        if (blocks_[b].kind != Block::Kind::Host) return;
        std::unordered_set<std::string_view> done;
        std::optional<Plan> pending;
        std::string name;
        for (std::string_view alias : blocks_[b].words) {
            if (is_pattern(alias) || blocks_naming_.at(alias).front() != b) continue;
            if (!done.insert(alias).second) continue;  // named twice on the line
            Plan plan = plan_for(alias, settings_for(alias));
            if (pending && *pending == plan) {
                name += " ";
                name += alias;
                continue;
            }
            if (pending) add_session(std::move(*pending), name);
            pending = std::move(plan);
            name = std::string(alias);
        }
        if (pending) add_session(std::move(*pending), name);
    }

    Plan plan_for(std::string_view alias, const HostSettings& s) {
        Plan p;
        p.where.entry = blocks_[blocks_naming_.at(alias).front()].line;
        p.host = std::string(alias);
        if (const Entry* e = s.applied[index(Setting::HostName)]) {
            p.where.host = e->line;
            std::string_view v = unquoted(e->argument);
            if (v.empty()) {
                p.empty_host = true;
                return p;
            }
            if (!foreign_token(v).empty()) {
                p.refused = true;
                p.notes.push_back(NoteRef{NoteKind::HostNameToken, e, nullptr});
                return p;
            }
            p.host = expand_host_name(v, alias);
        }
        if (const Entry* e = s.applied[index(Setting::User)]) {
            p.user = std::string(unquoted(e->argument));
            p.where.user = e->line;
        }
        if (const Entry* e = s.applied[index(Setting::Port)]) {
            p.port = unquoted(e->argument);
            p.where.port = e->line;
        }
        if (const Entry* e = s.applied[index(Setting::IdentityFile)]) {
            p.key = std::string(unquoted(e->argument));
            p.where.key = e->line;
        }
        note_losses(p, s);
        for (std::size_t d = 0; d < kDroppedCount; ++d) p.dropped[d] = asks_for(kDropped[d], s);
        return p;
    }

    // What ssh would take for the host that the import does not.
    void note_losses(Plan& p, const HostSettings& s) {
        auto first = [&](Setting k) -> const Taken* {
            const auto& v = s.seen[index(k)];
            return v.empty() ? nullptr : &v.front();
        };
        auto note = [&](NoteKind kind, const Taken& t) {
            p.notes.push_back(NoteRef{kind, t.entry, t.block});
        };
        for (Setting k : {Setting::HostName, Setting::User, Setting::Port})
            if (const Taken* t = first(k); t && !t->applied) note(NoteKind::NotApplied, *t);
        for (const Taken& t : s.seen[index(Setting::IdentityFile)]) {
            if (!t.applied)
                note(NoteKind::NotApplied, t);
            else if (t.entry != s.applied[index(Setting::IdentityFile)])
                note(NoteKind::ExtraKey, t);
        }
        if (const Taken* t = first(Setting::Proxy); t && !value_is(*t, "none"))
            note(NoteKind::Proxy, *t);
        if (p.key) return;
        if (const Taken* t = first(Setting::IdentityAgent); t && !value_is(*t, "none"))
            note(NoteKind::Agent, *t);
        if (const Taken* t = first(Setting::IdentitiesOnly);
            t && value_is(*t, "yes") && !first(Setting::IdentityFile))
            note(NoteKind::IdentitiesOnly, *t);
    }

    static bool value_is(const Taken& t, std::string_view lower) {
        return lower_case(unquoted(t.entry->argument)) == lower;
    }

    static bool asks_for(const Dropped& d, const HostSettings& s) {
        const auto& v = s.seen[index(d.setting)];
        if (v.empty()) return false;
        if (adds_up(d.setting)) return true;
        const std::string value = lower_case(unquoted(v.front().entry->argument));
        return std::find(d.harmless.begin(), d.harmless.end(), value) == d.harmless.end();
    }

    // HostName takes the tokens "%h" (the alias) and "%%"; ssh refuses any other there.
    static std::string_view foreign_token(std::string_view v) {
        for (std::size_t i = v.find('%'); i != std::string_view::npos; i = v.find('%', i + 2))
            if (i + 1 == v.size() || (v[i + 1] != 'h' && v[i + 1] != '%')) return v.substr(i, 2);
        return {};
    }

    static std::string expand_host_name(std::string_view v, std::string_view alias) {
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] != '%' || i + 1 == v.size()) {
                out.push_back(v[i]);
            } else {
                out += v[++i] == 'h' ? alias : "%";
            }
        }
        return out;
    }

    void add_session(Plan p, const std::string& name) {
        for (const NoteRef& r : p.notes) note_for(r).name(name);
        if (p.refused) return;
        if (p.empty_host) return out_.warn("Host '" + name + "' has empty hostname, skipping");
        for (std::size_t d = 0; d < kDroppedCount; ++d) dropped_[d] += p.dropped[d];
        auto c = make_candidate(ImportFormat::SshConfig, name, std::move(p.host));
        c.username = std::move(p.user);
        c.port = read_port(p.port, p.where);
        set_key_path(c, std::move(p.key));
        out_.add(std::move(c), p.where);
    }

    Note& note_for(const NoteRef& r) {
        auto [it, fresh] = notes_.try_emplace({r.entry->line, r.kind});
        Note& n = it->second;
        if (!fresh) return n;
        const std::string head = at(r.entry->line) + std::string(r.entry->keyword->shown);
        const std::string where = where_of(r.block);
        switch (r.kind) {
            case NoteKind::NotApplied:
                n.before = head + where + " is not applied to ";
                break;
            case NoteKind::Proxy:
                n.before = head + where + " is not supported; ";
                n.after_one = " is imported as a direct connection";
                n.after_many = " are imported as direct connections";
                break;
            case NoteKind::Agent:
            case NoteKind::IdentitiesOnly:
                n.before = head + where +
                           (r.kind == NoteKind::Agent ? " is not supported; "
                                                      : " is set without an IdentityFile; ");
                n.after_one = " is imported with a password";
                n.after_many = " are imported with a password";
                break;
            case NoteKind::ExtraKey:
                n.before =
                    head + " " + quoted_field(unquoted(r.entry->argument)) + " is not tried; ";
                n.after_one = " is imported with the first one only";
                n.after_many = " are imported with the first one only";
                break;
            case NoteKind::HostNameToken:
                n.before = head + " " + quoted_field(r.entry->argument) + " holds " +
                           shown_field(foreign_token(unquoted(r.entry->argument))) +
                           ", which ssh does not expand there; ";
                n.after_one = " is not imported";
                n.after_many = " are not imported";
                break;
            case NoteKind::Plain:
                break;
        }
        return n;
    }

    // Where a setting stands, unless its block names the hosts alone (their own settings).
    static std::string where_of(const Block* b) {
        if (!b) return "";
        if (b->kind != Block::Kind::Host) return " at the top";
        if (b->negated.empty() && b->wildcards.empty()) return "";
        return " under Host " + shown_field(b->patterns);
    }

    // One warning for the file, each setting with the number of sessions it would change (a
    // Host line whose names become one session counts once).
    void say_dropped() {
        std::string list;
        for (std::size_t d = 0; d < kDroppedCount; ++d) {
            if (dropped_[d] == 0) continue;
            list += (list.empty() ? "" : ", ") + std::string(kDropped[d].name) + " (" +
                    std::to_string(dropped_[d]) + (dropped_[d] == 1 ? " session)" : " sessions)");
        }
        if (!list.empty()) out_.warn("Not carried over: " + list);
    }

    // A generous bound on pattern matching: real files need a tiny part of it.
    static constexpr std::size_t kMatchSteps = 20'000'000;

    std::vector<Block> blocks_ = std::vector<Block>(1);  // the top of the file first
    std::unordered_map<std::string_view, std::vector<std::size_t>> blocks_naming_;
    std::vector<std::size_t> pattern_blocks_;
    std::size_t steps_ = kMatchSteps;
    std::map<std::pair<std::size_t, NoteKind>, Note> notes_;  // by line
    std::array<std::size_t, kDroppedCount> dropped_{};
    ReaderOutput out_;
};

}  // namespace

ReaderOutput parse_ssh_config(std::string_view text, const ReaderLimits& limits) {
    SshConfigReader reader(limits);
    std::size_t n = 0;
    for_each_line(text, [&](std::string_view l) { reader.line(l, ++n); });
    return reader.finish();
}

}  // namespace kd
