// Pass 2, command lines: passwords that tools take on their command line (the table of tools
// in redaction_rules.hpp), any program's --password VALUE, and passwords fed to programs that
// read them (echo pw | sudo -S, chpasswd <<< u:pw).
#include <optional>
#include <utility>

#include "ai/redaction_passes.hpp"
#include "ai/redaction_rules.hpp"

namespace kd::redaction {

namespace {

// The rows of kTools by program name (lower case), built once.
const std::vector<std::pair<std::string, const Tool*>>& tool_index() {
    static const auto index = [] {
        std::vector<std::pair<std::string, const Tool*>> rows;
        for (const Tool& tool : kTools) {
            for (std::size_t i = 0; i < tool.programs.size();) {
                std::size_t end = std::min(tool.programs.find(' ', i), tool.programs.size());
                rows.emplace_back(lowered(tool.programs.substr(i, end - i)), &tool);
                i = end + 1;
            }
        }
        std::stable_sort(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        return rows;
    }();
    return index;
}

// The rows for a program, named by itself or by its path (/usr/bin/mysql).
std::span<const std::pair<std::string, const Tool*>> tools_named(std::string_view word) {
    constexpr std::size_t kLongestName = 32;
    const auto& index = tool_index();
    // A path names its program by its last part; a URL names none.
    bool path = word.find(':') == std::string_view::npos;
    for (std::string_view name : {word, path ? base_name(word) : word}) {
        if (name.empty() || name.size() > kLongestName) continue;
        std::string key = lowered(name);
        auto range = std::equal_range(
            index.begin(), index.end(), std::pair<std::string, const Tool*>{key, nullptr},
            [](const auto& a, const auto& b) { return a.first < b.first; });
        if (range.first != range.second) return {range.first, range.second};
    }
    return {};
}

// A secret given as an option's or a position's value: not a reference to one, nor (unquoted)
// a usage text's placeholder.
bool given_secret(const LineScan& scan, Span v) {
    std::string_view text = scan.text(v);
    bool quoted = v.begin > 0 && (scan.at(v.begin - 1) == '"' || scan.at(v.begin - 1) == '\'');
    return !text.empty() && !reference_value(text) && (quoted || !metavar(text));
}

bool flag_matches(std::string_view word, std::string_view flag, bool exact) {
    if (exact ? word.size() != flag.size() : word.size() <= flag.size()) return false;
    // Windows options (/p:, /pass:) are read in any letter case.
    return flag[0] == '/' ? iequals(word.substr(0, flag.size()), flag) : word.starts_with(flag);
}

// The value that `option` takes in the word [at, end), if the word is that option.
std::optional<Span> option_value(const LineScan& scan, std::size_t at, std::size_t end,
                                 const PasswordOption& option) {
    std::string_view line = scan.line();
    std::string_view word = line.substr(at, end - at);
    std::optional<std::size_t> start;
    if (flag_matches(word, option.flag, true)) {
        if (option.form != Form::Attached) start = scan.skip_blanks(end);
    } else if (option.form != Form::Separate && flag_matches(word, option.flag, false)) {
        std::size_t i = at + option.flag.size();
        if (!option.flag.starts_with("--"))
            start = i;
        else if (line[i] == '=')
            start = i + 1;
    }
    if (!start || *start >= scan.stop()) return std::nullopt;
    // An empty value ("-N '' -C x" as ps shows it) leaves the next option in its place.
    if (line[*start] == '-' && option.form != Form::Attached && *start > at + word.size())
        return std::nullopt;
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

// One tool row reading the words of its command.
class ToolCommand {
  public:
    explicit ToolCommand(const Tool& tool) : tool_(tool) {
        std::string_view sub = tool.position.subcommand;
        for (std::size_t i = 0; i < sub.size();) {
            std::size_t end = std::min(sub.find(' ', i), sub.size());
            subcommand_.push_back(sub.substr(i, end - i));
            i = end + 1;
        }
    }

    bool has_flag(std::string_view word) const {
        return std::any_of(tool_.options.begin(), tool_.options.end(),
                           [&](const auto& o) { return !o.flag.empty() && o.flag == word; });
    }

    // Reads the word [at, end); where the words it took end, when it took more.
    std::size_t read(const LineScan& scan, std::size_t at, std::size_t end,
                     std::vector<Span>& found) {
        if (dead_) return end;
        std::string_view word = scan.line().substr(at, end - at);
        if (skip_next_) {
            skip_next_ = false;
            return end;
        }
        // A subcommand may be spelt as an option (mkstore -createCredential).
        if (subcommand_seen_ < subcommand_.size() &&
            in_word_list(word, subcommand_[subcommand_seen_])) {
            ++subcommand_seen_;
            return end;
        }
        bool option = word.size() > 1 && tool_.option_marks.find(word[0]) != std::string_view::npos;
        if (option) {
            if (subcommand_seen_ == subcommand_.size()) {
                for (const auto& o : tool_.options) {
                    if (o.flag.empty()) break;
                    if (auto v = option_value(scan, at, end, o)) {
                        if (given_secret(scan, *v)) found.push_back(*v);
                        // A quoted value may reach past its option's word.
                        return std::max(end, std::min(scan.word_end(v->end), scan.stop()));
                    }
                }
            }
            if (in_word_list(word, tool_.value_options)) skip_next_ = true;
            if (word[0] == '-' && word[1] != '-') letters_.append(word.substr(1));
            return end;
        }
        if (subcommand_seen_ < subcommand_.size()) {
            if (in_word_list(word, subcommand_[subcommand_seen_]))
                ++subcommand_seen_;
            else
                dead_ = true;
            return end;
        }
        auto v = value_at(scan, at);
        if (!v) return end;
        positionals_.push_back(*v);
        return std::max(end, std::min(scan.word_end(v->end), scan.stop()));
    }

    // The passwords among the positional words, once the command has ended.
    void finish(const LineScan& scan, std::vector<Span>& found) const {
        const PasswordPosition& p = tool_.position;
        if (dead_ || subcommand_seen_ < subcommand_.size()) return;
        if (p.flag && letters_.find(p.flag) == std::string::npos) return;
        auto take = [&](std::size_t from) {
            std::size_t to =
                p.count == 0 ? positionals_.size() : std::min(positionals_.size(), from + p.count);
            for (std::size_t k = from; k < to; ++k) {
                if (given_secret(scan, positionals_[k])) found.push_back(positionals_[k]);
            }
        };
        if (!p.after.empty()) {
            for (std::size_t k = 0; k < positionals_.size(); ++k) {
                if (in_word_list(scan.text(positionals_[k]), p.after)) take(k + 1);
            }
        } else if (p.index > 0) {
            take(std::size_t(p.index - 1));
        } else if (p.index < 0 && positionals_.size() > std::size_t(-p.index)) {
            take(positionals_.size() - std::size_t(-p.index));
        }
    }

  private:
    const Tool& tool_;
    std::vector<std::string_view> subcommand_;
    std::size_t subcommand_seen_ = 0;
    bool dead_ = false;
    bool skip_next_ = false;
    std::string letters_;  // short option letters given
    std::vector<Span> positionals_;
};

// --password VALUE, --token VALUE, --account-key VALUE for any program.
std::optional<Span> long_option_value(const LineScan& scan, std::size_t end,
                                      std::string_view word) {
    if (!word.starts_with("--") || word.find('=') != std::string_view::npos ||
        word.starts_with("--no-"))
        return std::nullopt;
    NameKind kind = name_kind(word.substr(2));
    if (kind == NameKind::None) return std::nullopt;
    std::size_t v = scan.skip_blanks(end);
    if (v >= scan.stop() || scan.at(v) == '-') return std::nullopt;
    auto value = value_at(scan, v);
    if (!value) return std::nullopt;
    std::string_view text = scan.text(*value);
    bool quoted = scan.at(v) == '"' || scan.at(v) == '\'';
    // "Using --password via the CLI is insecure", "--passphrase string".
    if (!quoted && (iequals_any(text, kProseWords) || metavar(text))) return std::nullopt;
    if (!secret_value(kind, text)) return std::nullopt;
    return value;
}

// -password VALUE, -token VALUE, -Dpassword=VALUE, -auth user:VALUE for any program; -p stays
// with the programs whose rows say it is a password.
std::optional<Span> dash_option_value(const LineScan& scan, std::size_t at, std::size_t end,
                                      std::string_view word) {
    if (word.size() < 3 || word[0] != '-' || word[1] == '-') return std::nullopt;
    std::string_view name = word.substr(1);
    std::optional<std::size_t> v;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
        v = at + 1 + eq + 1;
        name = name.substr(0, eq);
    } else {
        v = scan.skip_blanks(end);
    }
    bool user_secret = iequals_any(name, kDashUserSecretOptions);
    NameKind kind = user_secret ? NameKind::Secret : name_kind(name);
    if (kind != NameKind::Secret || *v >= scan.stop() || scan.at(*v) == '-') return std::nullopt;
    auto value = value_at(scan, *v);
    if (!value) return std::nullopt;
    std::string_view text = scan.text(*value);
    bool quoted = scan.at(*v) == '"' || scan.at(*v) == '\'';
    if (!quoted && (iequals_any(text, kProseWords) || metavar(text))) return std::nullopt;
    if (user_secret) {
        if (text.starts_with('@')) return std::nullopt;  // a file that holds them
        if (auto colon = text.find(':'); colon != std::string_view::npos) {
            value->begin += colon + 1;
            text = scan.text(*value);
        }
    }
    if (text.empty() || !secret_value(kind, text)) return std::nullopt;
    return value;
}

// Whether a program's word starts its command: one of its rows needs no subcommand, or a
// later word of the command is its subcommand ("ssh db2 ..." names a host, "db2 connect ..."
// the program).
bool can_start(const LineScan& scan, std::span<const std::pair<std::string, const Tool*>> rows,
               std::size_t end, std::size_t seg_end) {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
        std::string_view sub = row.second->position.subcommand;
        if (sub.empty()) return true;
        sub = sub.substr(0, std::min(sub.find(' '), sub.size()));
        for (std::size_t n = scan.skip_blanks(end); n < seg_end; n = scan.skip_blanks(n)) {
            std::size_t e = std::min(scan.word_end(n), seg_end);
            if (in_word_list(scan.line().substr(n, e - n), sub)) return true;
            n = e;
        }
        return false;
    });
}

void tool_spans(const LineScan& scan, const Segment& seg, std::vector<Span>& found) {
    std::string_view line = scan.line();
    std::vector<ToolCommand> command;
    auto finish = [&] {
        for (const auto& row : command) row.finish(scan, found);
        command.clear();
    };
    for (std::size_t i = scan.skip_blanks(seg.begin); i < seg.end; i = scan.skip_blanks(i)) {
        std::size_t end = std::min(scan.word_end(i), seg.end);
        std::string_view word = line.substr(i, end - i);
        if (auto rows = tools_named(word); !rows.empty() && can_start(scan, rows, end, seg.end)) {
            finish();
            for (const auto& row : rows) command.emplace_back(*row.second);
            i = end;
            continue;
        }
        std::size_t next = end;
        bool own_flag = std::any_of(command.begin(), command.end(),
                                    [&](const auto& row) { return row.has_flag(word); });
        auto v = own_flag ? std::nullopt : long_option_value(scan, end, word);
        if (!v && !own_flag) v = dash_option_value(scan, i, end, word);
        if (v) {
            found.push_back(*v);
            next = std::max(end, std::min(scan.word_end(v->end), seg.end));
        } else {
            for (auto& row : command) next = std::max(next, row.read(scan, i, end, found));
        }
        i = next;
    }
    finish();
}

// sqlplus scott/pw@db, rman target sys/pw@prod, expdp userid=hr/pw: the password of every
// user/password word of a command of kSlashLoginTools, up to its '@'.
void slash_logins(const LineScan& scan, const Segment& seg, std::vector<Span>& found) {
    std::string_view line = scan.line();
    std::size_t i = scan.skip_blanks(seg.begin);
    if (i >= seg.end) return;
    // The command's own name, as its programs are spelt.
    std::string_view program = base_name(line.substr(i, std::min(scan.word_end(i), seg.end) - i));
    if (std::find(std::begin(kSlashLoginTools), std::end(kSlashLoginTools), program) ==
        std::end(kSlashLoginTools))
        return;
    for (i = scan.skip_blanks(std::min(scan.word_end(i), seg.end)); i < seg.end;
         i = scan.skip_blanks(i)) {
        std::size_t end = std::min(scan.word_end(i), seg.end);
        std::string_view word = line.substr(i, end - i);
        std::size_t at = i;
        i = end;
        if (word.starts_with('-')) continue;
        // userid=hr/pw: the login behind a parameter's name
        if (auto eq = word.find('='); eq != std::string_view::npos) {
            at += eq + 1;
            word.remove_prefix(eq + 1);
        }
        std::size_t user =
            run_of(word, 0, [](char c) { return is_name_char(c) || c == '$' || c == '#'; });
        if (user == 0 || user >= word.size() || word[user] != '/') continue;
        std::string_view rest = word.substr(user + 1);
        std::size_t pw = std::min(rest.find('@'), rest.size());
        if (pw == 0 || rest.starts_with('/')) continue;
        if (reference_value(rest.substr(0, pw))) continue;
        found.push_back({at + user + 1, at + user + 1 + pw});
    }
}

// --- Secrets fed to programs on their input ------------------------------------------------

// Whether `word` is one of the '|'-separated `list`: a trailing '*' matches a beginning, a
// leading '*' an end, and "-X" also a cluster of short options that holds X (sudo -kS).
bool option_in(std::string_view word, std::string_view list) {
    for (std::size_t i = 0; i <= list.size();) {
        std::size_t end = std::min(list.find('|', i), list.size());
        std::string_view alt = list.substr(i, end - i);
        i = end + 1;
        if (alt.empty()) continue;
        if (alt.size() > 1 && alt.front() == '*'  ? word.ends_with(alt.substr(1))
            : alt.size() > 1 && alt.back() == '*' ? word.starts_with(alt.substr(0, alt.size() - 1))
                                                  : word == alt)
            return true;
        if (alt.size() == 2 && alt[0] == '-' && is_alpha(alt[1]) && word.size() > 2 &&
            word[0] == '-' && word[1] != '-' && all_of(word.substr(1), is_alpha) &&
            word.find(alt[1]) != std::string_view::npos)
            return true;
    }
    return false;
}

// Whether the words of a command, from the one at `program` on, fit a reader's row.
bool reader_fits(const StdinReader& row, const std::vector<std::string_view>& words,
                 std::size_t program) {
    std::size_t k = program + 1;
    std::string_view sub = row.subcommand;
    for (std::size_t i = 0; i < sub.size();) {
        std::size_t end = std::min(sub.find(' ', i), sub.size());
        while (k < words.size() && words[k].starts_with('-')) ++k;
        if (k >= words.size() || !in_word_list(words[k], sub.substr(i, end - i))) return false;
        ++k;
        i = end + 1;
    }
    if (row.option.empty()) return true;
    return std::any_of(words.begin() + static_cast<std::ptrdiff_t>(program) + 1, words.end(),
                       [&](std::string_view w) { return option_in(w, row.option); });
}

// Whether a command reads a secret from its input, and in what form (the rows of
// kStdinReaders); nothing when it does not.
std::optional<Reads> segment_reader(const LineScan& scan, const Segment& seg) {
    std::vector<std::string_view> words;
    for (std::size_t i = scan.skip_blanks(seg.begin); i < seg.end; i = scan.skip_blanks(i)) {
        std::size_t end = std::min(scan.word_end(i), seg.end);
        words.push_back(scan.line().substr(i, end - i));
        i = end;
    }
    for (const StdinReader& row : kStdinReaders) {
        bool any = row.programs == "*";
        for (std::size_t k = 0; k < words.size(); ++k) {
            if (!(any ? k == 0 : in_word_list(base_name(words[k]), row.programs))) continue;
            if (reader_fits(row, words, any ? 0 : k)) return row.reads;
        }
    }
    return std::nullopt;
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

void add_fed(const LineScan& scan, std::optional<Span> value, Reads reads,
             std::vector<Span>& found) {
    if (!value) return;
    if (reads == Reads::UserColon) {
        auto colon = scan.text(*value).find(':');
        if (colon == std::string_view::npos) return;
        value->begin += colon + 1;
        if (value->begin >= value->end) return;
    }
    found.push_back(*value);
}

// What echo or printf writes into the pipe: the words after the program and its options,
// wherever the program stands in its command (a history number, RUN, sudo before it).
std::optional<Span> echoed(const LineScan& scan, const Segment& seg) {
    std::string_view line = scan.line();
    std::size_t i = scan.skip_blanks(seg.begin);
    for (; i < seg.end; i = scan.skip_blanks(i)) {
        std::size_t end = std::min(scan.word_end(i), seg.end);
        std::string_view program = base_name(line.substr(i, end - i));
        i = end;
        if (std::find(std::begin(kEchoPrograms), std::end(kEchoPrograms), program) !=
            std::end(kEchoPrograms))
            break;
    }
    if (i >= seg.end) return std::nullopt;
    for (std::size_t end; i < seg.end; i = scan.skip_blanks(end)) {
        end = std::min(scan.word_end(i), seg.end);
        std::string_view word = line.substr(i, end - i);
        if (!(word == "-n" || word == "-e" || word == "-ne" || word == "-en")) break;
    }
    return payload(scan, i, seg.end);
}

// echo 'pw' | sudo -S cmd, echo 'u:pw' | chpasswd, and here-strings (chpasswd <<< 'u:pw').
void fed_secrets(const LineScan& scan, const std::vector<Segment>& segs, std::vector<Span>& found) {
    std::string_view line = scan.line();
    for (std::size_t k = 0; k < segs.size(); ++k) {
        auto reads = segment_reader(scan, segs[k]);
        if (!reads) continue;
        if (k > 0 && segs[k - 1].piped) add_fed(scan, echoed(scan, segs[k - 1]), *reads, found);
        auto here = line.substr(segs[k].begin, segs[k].end - segs[k].begin).find("<<<");
        if (here == std::string_view::npos) continue;
        std::size_t v = scan.skip_blanks(segs[k].begin + here + 3);
        if (v >= segs[k].end) continue;
        auto value = value_at(scan, v);
        if (value && line[v] != '$') add_fed(scan, value, *reads, found);
    }
}

}  // namespace

bool known_tool(std::string_view word) { return !tools_named(word).empty(); }

void command_spans(const LineScan& scan, std::vector<Span>& found) {
    auto segs = segments(scan);
    for (const Segment& seg : segs) {
        tool_spans(scan, seg, found);
        slash_logins(scan, seg, found);
    }
    fed_secrets(scan, segs, found);
}

bool command_follows(const LineScan& scan, std::size_t i) {
    std::string_view line = scan.line();
    bool first = true;
    for (std::size_t j = scan.skip_blanks(i); j < scan.stop(); j = scan.skip_blanks(j)) {
        std::size_t end = scan.word_end(j);
        std::string_view word = line.substr(j, end - j);
        j = end;
        if (first && (known_tool(word) || word.find('/') != std::string_view::npos)) return true;
        first = false;
        if ((word.size() > 1 && word[0] == '-') || word == "|" || word == "||" || word == "&&" ||
            word.ends_with(';'))
            return true;
    }
    return false;
}

}  // namespace kd::redaction
