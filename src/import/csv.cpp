// The CSV reader: a session list, one session a record, read by its header's column names.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "import/readers.hpp"
#include "import/text.hpp"

namespace kd {

namespace {

// No session list has more columns than this: fields past it are not read, so a line of
// millions of separators costs no more than its own bytes.
constexpr std::size_t kMaxFields = 1024;

// Quoted stretches may mix with plain text inside one field; "" inside quotes is a quote. A
// line break inside quotes (a spreadsheet's Alt+Enter) is folded into a space.
std::vector<std::string> split_csv_fields(std::string_view line, char sep) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    std::size_t i = 0;
    const char outside[] = {'"', sep, '\0'};
    while (i < line.size()) {
        // Runs without a quote (or, outside quotes, a separator) are copied at once.
        std::size_t stop = line.find_first_of(quoted ? "\"" : outside, i);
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
        } else if (fields.size() == kMaxFields) {
            break;
        } else {
            fields.emplace_back();
        }
        ++i;
    }
    for (auto& f : fields) {
        if (f.find_first_of("\r\n") != std::string::npos) {
            std::string folded;
            for_each_line(f, [&](std::string_view part) {
                folded.append(folded.empty() ? "" : " ").append(part);
            });
            f = std::move(folded);
        }
        std::string_view t = trim(f);
        if (t.size() != f.size()) f = std::string(t);
    }
    return fields;
}

// The columns a CSV file can name, and in this order the columns of a file that names none.
// A password column is known so that it is left out on purpose.
enum class Column { Name, Host, Port, User, Auth, Key, Folder, Password };
constexpr std::size_t kColumns = 8;

struct KnownName {
    std::string_view name;  // lower-cased, without blanks, "_", "-", "." and "'"
    Column column;
    int rank;  // where two columns give the same thing, the lower rank wins
};
// Host columns by rank: a public address, an address, a private address, a host name. An
// address is what a session connects to: beside it, a host name column is the name. A row
// whose first host column is empty takes the next address it holds.
constexpr int kPublicAddress = 0, kAddress = 1, kPrivateAddress = 2, kHostName = 3;
constexpr KnownName kNames[] = {
    // English, and the address columns of inventories and cloud consoles.
    {"ip", Column::Host, kAddress},
    {"ipaddress", Column::Host, kAddress},
    {"ipv4", Column::Host, kAddress},
    {"ipv6", Column::Host, kAddress},
    {"serverip", Column::Host, kAddress},
    {"deviceip", Column::Host, kAddress},
    {"address", Column::Host, kAddress},
    {"ansiblehost", Column::Host, kAddress},
    {"primaryipv4", Column::Host, kAddress},
    {"primaryip", Column::Host, kAddress},
    {"primaryipv6", Column::Host, kAddress},
    {"managementip", Column::Host, kAddress},
    {"publicip", Column::Host, kPublicAddress},
    {"publicipaddress", Column::Host, kPublicAddress},
    {"publicipv4", Column::Host, kPublicAddress},
    {"publicipv4address", Column::Host, kPublicAddress},
    {"externalip", Column::Host, kPublicAddress},
    {"externalipaddress", Column::Host, kPublicAddress},
    {"privateip", Column::Host, kPrivateAddress},
    {"privateipaddress", Column::Host, kPrivateAddress},
    {"privateipv4", Column::Host, kPrivateAddress},
    {"privateipv4address", Column::Host, kPrivateAddress},
    {"privateipv4addresses", Column::Host, kPrivateAddress},
    {"internalip", Column::Host, kPrivateAddress},
    {"internalipaddress", Column::Host, kPrivateAddress},
    {"host", Column::Host, kHostName},
    {"hostname", Column::Host, kHostName},
    {"server", Column::Host, kHostName},
    {"fqdn", Column::Host, kHostName},
    {"publicdns", Column::Host, kHostName},
    {"publicipv4dns", Column::Host, kHostName},
    {"name", Column::Name, 0},
    {"label", Column::Name, 0},
    {"alias", Column::Name, 0},
    {"description", Column::Name, 1},
    {"user", Column::User, 0},
    {"username", Column::User, 0},
    {"login", Column::User, 0},
    {"ansibleuser", Column::User, 0},
    {"port", Column::Port, 0},
    {"sshport", Column::Port, 0},
    {"ansibleport", Column::Port, 0},
    {"auth", Column::Auth, 0},
    {"authtype", Column::Auth, 0},
    {"key", Column::Key, 0},
    {"keypath", Column::Key, 0},
    {"keyfile", Column::Key, 0},
    {"identityfile", Column::Key, 0},
    {"sshkey", Column::Key, 0},
    {"folder", Column::Folder, 0},
    {"group", Column::Folder, 0},
    {"password", Column::Password, 0},
    {"passwd", Column::Password, 0},
    {"pass", Column::Password, 0},
    {"pwd", Column::Password, 0},
    {"ansiblepassword", Column::Password, 0},
    // Spanish.
    {"nombre", Column::Name, 0},
    {"servidor", Column::Host, kHostName},
    {"direcci\u00F3n", Column::Host, kAddress},
    {"direccion", Column::Host, kAddress},
    {"direcci\u00F3nip", Column::Host, kAddress},
    {"direccionip", Column::Host, kAddress},
    {"usuario", Column::User, 0},
    {"puerto", Column::Port, 0},
    {"contrase\u00F1a", Column::Password, 0},
    {"clave", Column::Password, 0},
    {"carpeta", Column::Folder, 0},
    {"grupo", Column::Folder, 0},
    // Russian.
    {"\u0438\u043C\u044F", Column::Name, 0},
    {"\u043D\u0430\u0437\u0432\u0430\u043D\u0438\u0435", Column::Name, 0},
    {"\u0445\u043E\u0441\u0442", Column::Host, kHostName},
    {"\u0441\u0435\u0440\u0432\u0435\u0440", Column::Host, kHostName},
    {"\u0430\u0434\u0440\u0435\u0441", Column::Host, kAddress},
    {"ip\u0430\u0434\u0440\u0435\u0441", Column::Host, kAddress},
    {"\u043F\u043E\u043B\u044C\u0437\u043E\u0432\u0430\u0442\u0435\u043B\u044C", Column::User, 0},
    {"\u043B\u043E\u0433\u0438\u043D", Column::User, 0},
    {"\u043F\u043E\u0440\u0442", Column::Port, 0},
    {"\u043F\u0430\u0440\u043E\u043B\u044C", Column::Password, 0},
    {"\u043F\u0430\u043F\u043A\u0430", Column::Folder, 0},
    {"\u0433\u0440\u0443\u043F\u043F\u0430", Column::Folder, 0},
    // Chinese.
    {"\u540D\u79F0", Column::Name, 0},
    {"\u4E3B\u673A", Column::Host, kHostName},
    {"\u4E3B\u673A\u540D", Column::Host, kHostName},
    {"\u670D\u52A1\u5668", Column::Host, kHostName},
    {"\u5730\u5740", Column::Host, kAddress},
    {"ip\u5730\u5740", Column::Host, kAddress},
    {"\u7528\u6237", Column::User, 0},
    {"\u7528\u6237\u540D", Column::User, 0},
    {"\u7AEF\u53E3", Column::Port, 0},
    {"\u5BC6\u7801", Column::Password, 0},
    {"\u5206\u7EC4", Column::Folder, 0},
    // French.
    {"nom", Column::Name, 0},
    {"h\u00F4te", Column::Host, kHostName},
    {"hote", Column::Host, kHostName},
    {"nomdh\u00F4te", Column::Host, kHostName},
    {"serveur", Column::Host, kHostName},
    {"adresse", Column::Host, kAddress},
    {"adresseip", Column::Host, kAddress},
    {"utilisateur", Column::User, 0},
    {"identifiant", Column::User, 0},
    {"motdepasse", Column::Password, 0},
    {"dossier", Column::Folder, 0},
    {"groupe", Column::Folder, 0},
    // German ("name", "host", "hostname", "server", "port", "adresse" as above).
    {"rechner", Column::Host, kHostName},
    {"ipadresse", Column::Host, kAddress},
    {"benutzer", Column::User, 0},
    {"benutzername", Column::User, 0},
    {"anmeldename", Column::User, 0},
    {"passwort", Column::Password, 0},
    {"kennwort", Column::Password, 0},
    {"ordner", Column::Folder, 0},
    {"gruppe", Column::Folder, 0},
};

constexpr std::string_view kHostNamesShown =
    "ip, ip address, ipv4, ipv6, server ip, device ip, address, public ip, private ip, "
    "ansible_host, host, hostname, host name, server or fqdn (or the same in Spanish, French, "
    "German, Russian or Chinese)";

// A column's name in any letter case, blanks, "_", "-", "." and "'" aside. Only a short field can
// be one, so a row's host is looked up without allocating.
const KnownName* column_named(std::string_view field) {
    if (field.size() > 64) return nullptr;
    std::string lowered;
    bool ascii = true;
    for (char c : field) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) {
        lowered = lower_case(field);
        field = lowered;
    }
    char buffer[64];
    std::size_t n = 0;
    for (char c : field) {
        if (c == ' ' || c == '_' || c == '-' || c == '.' || c == '\'') continue;
        buffer[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (n == sizeof buffer) return nullptr;
    }
    const std::string_view name(buffer, n);
    for (const auto& known : kNames)
        if (name == known.name) return &known;
    return nullptr;
}

std::string_view what_column_gives(Column c) {
    switch (c) {
        case Column::Name:
            return "name";
        case Column::Host:
            return "host";
        case Column::Port:
            return "port";
        case Column::User:
            return "user name";
        case Column::Auth:
            return "auth type";
        case Column::Key:
            return "key";
        case Column::Folder:
            return "folder";
        case Column::Password:
            break;
    }
    return "password";
}

// Which field holds each column; `named` when the header's names decided it.
struct Layout {
    std::array<std::optional<std::size_t>, kColumns> at;
    bool named = false;
    // Further address columns, best first: a row without the host's takes the first it holds.
    std::array<std::optional<std::size_t>, 4> more_hosts{};
    std::optional<std::size_t> operator[](Column c) const {
        return at[static_cast<std::size_t>(c)];
    }
};

constexpr Layout kFixedOrder{{0, 1, 2, 3, 4, 5}};
constexpr Layout kHostsOnly{{std::nullopt, 0}};

// The header's known names, or none when it names no column.
struct HeaderNames {
    std::vector<const KnownName*> known;  // beside the fields
    bool any = false;
};

HeaderNames header_names(const std::vector<std::string>& fields) {
    HeaderNames h;
    h.known.reserve(fields.size());
    for (const auto& f : fields) {
        h.known.push_back(f.empty() ? nullptr : column_named(f));
        h.any = h.any || h.known.back();
    }
    return h;
}

// Every field that is not empty is a column's name.
bool names_columns_only(const std::vector<std::string>& fields) {
    for (const auto& f : fields)
        if (!f.empty() && !column_named(f)) return false;
    return true;
}

// A first line that names no column is a session when an address or a dotted name stands
// where the fixed order puts the host (its rows are then checked one by one). Anything else
// is a header of names this reader does not know.
bool is_session_in_fixed_order(const std::vector<std::string>& fields) {
    const std::string_view host = fields.size() == 1 ? fields[0] : fields[1];
    return host.find_first_of(".:") != std::string_view::npos &&
           host.find(' ') == std::string_view::npos;
}

// Whether a cell of the line names a host column.
bool names_a_host(const std::vector<std::string>& fields) {
    for (const auto& f : fields) {
        const KnownName* k = f.empty() ? nullptr : column_named(f);
        if (k && k->column == Column::Host) return true;
    }
    return false;
}

std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

// The header's names decide the columns when one of them names the host. A header that names
// columns but not the host, or names none at all, gives nothing (nullopt): the fixed order put
// environments in the host and times in the user. Only the names it knows are shown: a line
// taken for the header may be a session, with its password.
// Why a header gives nothing, in two parts that the count of rows left out goes between.
struct Refusal {
    std::string why, advice;
};

std::optional<Layout> read_header(const std::vector<std::string>& fields, std::size_t line,
                                  ReaderOutput& out, Refusal& refusal) {
    const std::string at = "Line " + std::to_string(line);
    const HeaderNames names = header_names(fields);
    if (!names.any) {
        refusal = {at + " names no column this import knows",
                   "name the columns name, host, port, username, auth_type and key_path (a host "
                   "column may also be named " +
                       std::string(kHostNamesShown) + ")"};
        return std::nullopt;
    }
    Layout layout;
    layout.named = true;
    std::array<int, kColumns> rank{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const KnownName* k = names.known[i];
        if (!k) continue;
        auto& slot = layout.at[static_cast<std::size_t>(k->column)];
        auto& r = rank[static_cast<std::size_t>(k->column)];
        if (!slot || k->rank < r) {
            slot = i;
            r = k->rank;
        }
    }
    if (!layout[Column::Host]) {
        std::string found;
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (names.known[i]) found += (found.empty() ? "" : ", ") + shown_field(fields[i]);
        refusal = {at + " names the columns " + found + " but none of them the host",
                   "a host column is named " + std::string(kHostNamesShown)};
        return std::nullopt;
    }
    const std::size_t host = *layout[Column::Host];
    // The other addresses, best first, for rows whose host cell is empty.
    std::size_t more = 0;
    for (int r = kPublicAddress; r <= kPrivateAddress; ++r)
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (i != host && names.known[i] && names.known[i]->column == Column::Host &&
                names.known[i]->rank == r && more < layout.more_hosts.size())
                layout.more_hosts[more++] = i;
    // A host name beside an address names the session, unless a column does already.
    if (!layout[Column::Name] && rank[static_cast<std::size_t>(Column::Host)] < kHostName) {
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (names.known[i] && names.known[i]->column == Column::Host &&
                names.known[i]->rank == kHostName) {
                layout.at[static_cast<std::size_t>(Column::Name)] = i;
                break;
            }
    }
    bool password_said = false;
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const KnownName* k = names.known[i];
        if (!k) {
            if (!fields[i].empty()) unknown.push_back(quoted_field(fields[i]));
            continue;
        }
        if (k->column == Column::Password) {
            if (!password_said)
                out.warn(at + ": the column " + quoted_field(fields[i]) +
                         " is not read: passwords are not imported");
            password_said = true;
            continue;
        }
        if (std::find(layout.at.begin(), layout.at.end(), i) != layout.at.end()) continue;
        if (std::find(layout.more_hosts.begin(), layout.more_hosts.end(), i) !=
            layout.more_hosts.end())
            continue;
        const std::size_t used = *layout[k->column];
        if (k == names.known[used])  // the same name, however it is written
            out.warn(at + ": the column " + quoted_field(fields[i]) +
                     " repeats an earlier one; it is not read");
        else
            out.warn(at + ": the column " + quoted_field(fields[i]) + " is not read; the " +
                     std::string(what_column_gives(k->column)) + " is taken from " +
                     quoted_field(fields[used]));
    }
    // One warning for them all: a console's export names dozens.
    constexpr std::size_t kListed = 12;
    if (unknown.size() == 1) {
        out.warn(at + ": the column " + unknown[0] + " is not known; its values are not imported");
    } else if (!unknown.empty()) {
        const std::size_t rest = unknown.size() > kListed ? unknown.size() - kListed : 0;
        unknown.resize(unknown.size() - rest);
        if (rest) unknown.push_back(std::to_string(rest) + " more");
        out.warn(at + ": the columns " + listed(unknown) +
                 " are not known; their values are not imported");
    }
    return layout;
}

constexpr char kSeparators[] = {',', ';', '\t'};

// How often each separator stands outside quotes in a line.
std::array<std::size_t, 3> count_separators(std::string_view line) {
    std::array<std::size_t, 3> n{};
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        for (std::size_t k = 0; k < 3; ++k) n[k] += c == kSeparators[k];
    }
    return n;
}

// The separator a line uses most; "," when it holds none.
char separator_of(std::string_view line) {
    auto n = count_separators(line);
    std::size_t best = 0;
    for (std::size_t k = 1; k < 3; ++k)
        if (n[k] > n[best]) best = k;
    return kSeparators[best];
}

bool holds_separator(std::string_view line, char sep) {
    auto n = count_separators(line);
    for (std::size_t k = 0; k < 3; ++k)
        if (kSeparators[k] == sep) return n[k] > 0;
    return false;
}

// Excel's first line "sep=;" names the separator.
std::optional<char> declared_separator(std::string_view line) {
    std::string_view t = trim(line);
    if (line.size() == 5 && (line[0] | 0x20) == 's' && line.substr(1, 3) == "ep=" &&
        line[4] == '\t')
        return '\t';
    if (t.size() != 5 || lower_case(t.substr(0, 4)) != "sep=") return std::nullopt;
    return t[4];
}

bool is_comment(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() == '#'; }

// A record: one line, or several when a field that begins with a quote holds line breaks (the
// file's own quoting). A quote that is not closed within kMaxRecordSpan bytes, or at all, ends
// its stretch at the end of its line, so that one stray quote does not swallow the file.
constexpr std::size_t kMaxRecordSpan = 64 * 1024;

class Records {
  public:
    explicit Records(std::string_view text, char sep) : text_(text), sep_(sep) {}

    void set_separator(char sep) { sep_ = sep; }

    // The next record and the number of its first line; false at the end.
    bool next(std::string_view& record, std::size_t& line) {
        if (pos_ >= text_.size()) return false;
        line = line_;
        std::size_t end = record_end();
        record = text_.substr(pos_, end - pos_);
        // Only a record of several lines holds line endings.
        if (end > line_end_) line_ += count_line_breaks(text_.substr(pos_, end - pos_));
        pos_ = end;
        if (pos_ < text_.size()) {
            pos_ += text_.compare(pos_, 2, "\r\n") == 0 ? 2 : 1;
            ++line_;
        }
        return true;
    }

  private:
    // Where the record from pos_ ends (its line ending, or the end of the text).
    std::size_t record_end() {
        const std::size_t line_end = line_end_ = end_of_line(pos_);
        // A line with an even number of quotes ends outside quotes: it is the record (most
        // lines hold none).
        const std::string_view line = text_.substr(pos_, line_end - pos_);
        if (std::count(line.begin(), line.end(), '"') % 2 == 0) return line_end;
        const std::size_t limit = std::min(text_.size(), pos_ + kMaxRecordSpan);
        bool quoted = false, field_start = true, spans = false;
        for (std::size_t i = pos_; i < limit; ++i) {
            char c = text_[i];
            if (quoted) {
                if (c == '"') quoted = false;  // "" closes and opens again
                continue;
            }
            if (c == '\r' || c == '\n') return i;
            if (c == '"') {
                quoted = true;
                // Only a field that begins with its quote may run on over lines.
                spans = field_start;
                field_start = false;
                if (!spans) {
                    std::size_t close = text_.find('"', i + 1);
                    if (close == std::string_view::npos || close > line_end) return line_end;
                    quoted = false;
                    i = close;
                }
                continue;
            }
            if (c == sep_)
                field_start = true;
            else if (c != ' ' && c != '\t')
                field_start = false;
        }
        return limit == text_.size() && !quoted ? limit : line_end;
    }

    // The first CR or LF from `from`, or the end of the text.
    std::size_t end_of_line(std::size_t from) const {
        const char* begin = text_.data() + from;
        const std::size_t left = text_.size() - from;
        const void* lf = std::memchr(begin, '\n', left);
        const std::size_t to_lf = lf ? static_cast<const char*>(lf) - begin : left;
        const void* cr = std::memchr(begin, '\r', to_lf);
        return from + (cr ? static_cast<const char*>(cr) - begin : to_lf);
    }

    std::string_view text_;
    char sep_;
    std::size_t pos_ = 0, line_ = 1, line_end_ = 0;
};

class CsvReader {
  public:
    CsvReader(std::string_view text, const ReaderLimits& limits)
        : records_(text, ','), out_(limits) {}

    ReaderOutput run() {
        std::string_view record;
        std::size_t n = 0;
        while (!refused_ && records_.next(record, n)) {
            if (layout_)
                row(record, n);
            else
                header(record, n);
        }
        if (refused_) say_refusal();
        if (blank_rows_ == 1)
            out_.warn("Line " + std::to_string(first_blank_row_) +
                      " holds no values, only separators; it is skipped");
        else if (blank_rows_ > 1)
            out_.warn("Line " + std::to_string(first_blank_row_) + " and " +
                      std::to_string(blank_rows_ - 1) +
                      " more lines hold no values, only separators; they are skipped");
        return std::move(out_);
    }

  private:
    void header(std::string_view line, std::size_t n) {
        std::string_view t = trim(line);
        if (t.empty()) return;
        if (!seen_first_line_) {
            seen_first_line_ = true;
            if ((declared_sep_ = declared_separator(line))) {
                sep_ = *declared_sep_;
                records_.set_separator(sep_);
                return;
            }
        }
        if (is_comment(t)) {
            // A comment that holds column names is the header; any other is skipped.
            while (!t.empty() && t.front() == '#') t = trim(t.substr(1));
            const char sep = declared_sep_ ? *declared_sep_ : separator_of(t);
            if (!header_names(split_csv_fields(t, sep)).any) return;
            line = t;
        }
        if (!declared_sep_) {
            sep_ = separator_of(line);
            records_.set_separator(sep_);
        }
        const auto fields = split_csv_fields(line, sep_);
        if (fields.size() == 1 && !header_names(fields).any && !is_session_in_fixed_order(fields)) {
            // One column is a list of hosts under a title of its own.
            layout_ = kHostsOnly;
            out_.warn("Line " + std::to_string(n) +
                      " does not hold the column names (name, host, port, username, auth_type, "
                      "key_path) but was read as the header, so it is not imported");
            return;
        }
        if (!names_a_host(fields) && is_session_in_fixed_order(fields)) {
            // No header: every line is a session in the fixed order, this one too. A known
            // word among its cells (a user "user" beside a password) makes it no header.
            layout_ = fields.size() == 1 ? kHostsOnly : kFixedOrder;
            out_.warn("Line " + std::to_string(n) +
                      " does not name the columns, so every line is read as name, host, port, "
                      "username, auth_type, key_path");
            if (!declared_sep_) say_separator();
            return row(line, n);
        }
        layout_ = read_header(fields, n, out_, refusal_);
        if (!layout_) refused_ = true;
        if (!declared_sep_) say_separator();
    }

    // Nothing is imported: the lines that would have been sessions are counted, not read.
    void say_refusal() {
        std::string_view record;
        std::size_t n = 0;
        while (records_.next(record, n)) {
            std::string_view t = trim(record);
            if (!t.empty() && !is_comment(t)) ++out_.unread;
        }
        const std::size_t rows = out_.unread;
        out_.warn(refusal_.why + ", so " +
                  (rows == 0 ? std::string("nothing is imported")
                             : "none of its " + std::to_string(rows) +
                                   (rows == 1 ? " row" : " rows") + " is imported") +
                  "; " + refusal_.advice);
    }

    void say_separator() {
        if (sep_ == ';')
            out_.warn(
                "The separator looks like \";\" rather than \",\"; the file was read with \";\"");
        else if (sep_ == '\t')
            out_.warn(
                "The separator looks like a tab rather than \",\"; the file was read with tabs");
    }

    void row(std::string_view line, std::size_t number) {
        std::string_view t = trim(line);
        if (t.empty() || is_comment(t)) return;
        // The header may be written with one separator and the rows with another: the first
        // row decides.
        if (!rows_seen_++ && !declared_sep_ && !holds_separator(line, sep_)) {
            const char sep = separator_of(line);
            if (holds_separator(line, sep)) {
                sep_ = sep;
                records_.set_separator(sep);
                say_separator();
            }
        }
        const auto fields = split_csv_fields(line, sep_);
        bool blank = true;
        for (const auto& f : fields) blank = blank && f.empty();
        if (blank) {
            if (blank_rows_++ == 0) first_blank_row_ = number;
            return;
        }
        const Layout& layout = *layout_;
        const std::string n = std::to_string(number);
        auto field = [&](Column c) -> std::string_view {
            auto i = layout[c];
            return i && *i < fields.size() ? std::string_view(fields[*i]) : std::string_view();
        };
        if (fields.size() <= *layout[Column::Host]) {
            out_.warn("Line " + n + " is malformed (too few fields)");
            return;
        }
        std::string_view host = field(Column::Host), name = field(Column::Name);
        for (auto more : layout.more_hosts)
            if (host.empty() && more && *more < fields.size()) host = fields[*more];
        if (host.empty()) {
            out_.warn("Line " + n + " has empty host, skipping");
            return;
        }
        // The header again (a commented header above the real one, or files joined together).
        if (column_named(host) && names_columns_only(fields)) {
            out_.warn("Line " + n + " holds column names, not a session; it is skipped");
            return;
        }
        const std::string_view port = field(Column::Port);
        // In the fixed order a third column that is no port says the line is laid out some
        // other way (name, host, user, password): its fourth column is no user name.
        if (!layout.named && !port.empty() && !parse_port(port)) {
            out_.warn("Line " + n +
                      " is not in the order name, host, port, username (its third column is not "
                      "a port); " +
                      quoted_field(name.empty() ? host : name) + " at " +
                      quoted_field(shown_host(host)) + " is not imported");
            return;
        }
        auto c = make_candidate(ImportFormat::CSV, std::string(name.empty() ? host : name),
                                std::string(host));
        EntryLines where{number};
        c.port = read_port(port, where);
        c.username = std::string(field(Column::User));
        if (std::string_view key = field(Column::Key); !key.empty()) c.key_path = std::string(key);
        if (layout[Column::Auth]) {
            const std::string auth = lower_case(field(Column::Auth));
            if (!auth.empty() && auth != "key" && auth != "password")
                // Not quoted: people write the password itself there.
                out_.warn("Line " + n + " has an unknown auth type, imported as password");
            c.auth_type = auth == "key" ? "key" : "password";
        } else {
            // A list that names a key column but no auth column means its keys.
            c.auth_type = c.key_path ? "key" : "password";
        }
        if (std::string_view folder = field(Column::Folder); !folder.empty())
            c.folder_path.emplace_back(folder);
        out_.add(std::move(c), where);
    }

    Records records_;
    ReaderOutput out_;
    char sep_ = ',';
    std::optional<char> declared_sep_;
    bool seen_first_line_ = false, refused_ = false;
    std::optional<Layout> layout_;
    Refusal refusal_;
    std::size_t rows_seen_ = 0, blank_rows_ = 0, first_blank_row_ = 0;
};

}  // namespace

ReaderOutput parse_csv(std::string_view text, const ReaderLimits& limits) {
    if (text.empty()) {
        ReaderOutput out(limits);
        out.warn("CSV file is empty");
        return out;
    }
    return CsvReader(text, limits).run();
}

}  // namespace kd
