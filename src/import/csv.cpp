// The CSV reader: a session list, one session a line, read by its header's column names.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "import/readers.hpp"
#include "import/text.hpp"

namespace kd {

namespace {

// Quoted stretches may mix with plain text inside one field; "" inside quotes is a quote.
std::vector<std::string> split_csv_fields(std::string_view line, char sep) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    std::size_t i = 0;
    while (i < line.size()) {
        // Runs without a quote (or, outside quotes, a comma) are copied at once.
        const char outside[] = {'"', sep, '\0'};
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

// The columns a CSV file can name, and in this order the columns of a file that names none.
enum class Column { Name, Host, Port, User, Auth, Key, Folder };
constexpr std::size_t kColumns = 7;

// A column's name in any letter case, blanks, "_" and "-" aside.
std::optional<Column> column_named(std::string_view field) {
    std::string name;
    for (char c : lower_case(field))
        if (c != ' ' && c != '_' && c != '-') name.push_back(c);
    static constexpr std::pair<std::string_view, Column> kNames[] = {
        {"name", Column::Name},     {"label", Column::Name},    {"host", Column::Host},
        {"hostname", Column::Host}, {"address", Column::Host},  {"port", Column::Port},
        {"user", Column::User},     {"username", Column::User}, {"login", Column::User},
        {"auth", Column::Auth},     {"authtype", Column::Auth}, {"key", Column::Key},
        {"keypath", Column::Key},   {"keyfile", Column::Key},   {"identityfile", Column::Key},
        {"folder", Column::Folder},
    };
    for (const auto& [known, column] : kNames)
        if (name == known) return column;
    return std::nullopt;
}

// Which field holds each column.
struct Layout {
    std::array<std::optional<std::size_t>, kColumns> at;
    std::optional<std::size_t> operator[](Column c) const {
        return at[static_cast<std::size_t>(c)];
    }
};

constexpr Layout kFixedOrder{{0, 1, 2, 3, 4, 5, std::nullopt}};
constexpr Layout kHostsOnly{{std::nullopt, 0}};

// The header's names decide the columns when they name the host; otherwise the fixed order
// holds (one column alone is a list of hosts). The header itself is never a session.
Layout read_header(const std::vector<std::string>& fields, std::size_t line, ReaderOutput& out) {
    const std::string at = "Line " + std::to_string(line);
    Layout named;
    std::vector<std::string_view> unknown;
    bool any_known = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].empty()) continue;
        auto column = column_named(fields[i]);
        if (!column) {
            unknown.push_back(fields[i]);
            continue;
        }
        any_known = true;
        auto& slot = named.at[static_cast<std::size_t>(*column)];
        if (slot)
            out.warn(at + ": the column " + quoted_field(fields[i]) +
                     " repeats an earlier one; it is not read");
        else
            slot = i;
    }
    if (named[Column::Host]) {
        for (auto name : unknown)
            out.warn(at + ": the column " + quoted_field(name) +
                     " is not known; its values are not imported");
        return named;
    }
    if (any_known) {
        out.warn(at +
                 " names no host column (host, hostname or address), so the columns are read "
                 "in the order name, host, port, username, auth_type, key_path");
        return kFixedOrder;
    }
    out.warn(at +
             " does not hold the column names (name, host, port, username, auth_type, "
             "key_path) but was read as the header, so it is not imported");
    if (fields.size() == 1) return kHostsOnly;
    return kFixedOrder;
}

// Separators outside quotes in a line: (commas, semicolons).
std::pair<std::size_t, std::size_t> count_separators(std::string_view line) {
    std::size_t commas = 0, semicolons = 0;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        commas += c == ',';
        semicolons += c == ';';
    }
    return {commas, semicolons};
}

class CsvReader {
  public:
    explicit CsvReader(const ReaderLimits& limits) : out_(limits) {}

    void line(std::string_view line, std::size_t n) {
        if (!layout_) {
            // Blank lines and comments before the header are no part of the list.
            std::string_view t = trim(line);
            if (!t.empty() && t.front() != '#') header(line, n);
            return;
        }
        if (trim(line).empty()) return;
        row(split_csv_fields(line, sep_), n);
    }

    ReaderOutput finish() { return std::move(out_); }

  private:
    void header(std::string_view line, std::size_t n) {
        // A list saved where ";" separates fields says so once, not once a line.
        if (auto [commas, semicolons] = count_separators(line); commas == 0 && semicolons > 0) {
            sep_ = ';';
            out_.warn(
                "The separator looks like \";\" rather than \",\"; the file was read with \";\"");
        }
        layout_ = read_header(split_csv_fields(line, sep_), n, out_);
    }

    void row(const std::vector<std::string>& fields, std::size_t number) {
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
        if (host.empty()) {
            out_.warn("Line " + n + " has empty host, skipping");
            return;
        }
        auto c = make_candidate(ImportFormat::CSV, std::string(name.empty() ? host : name),
                                std::string(host));
        EntryLines where{number};
        c.port = read_port(field(Column::Port), where);
        c.username = std::string(field(Column::User));
        if (std::string_view key = field(Column::Key); !key.empty()) c.key_path = std::string(key);
        if (layout[Column::Auth]) {
            const std::string auth = lower_case(field(Column::Auth));
            if (!auth.empty() && auth != "key" && auth != "password")
                out_.warn("Line " + n + " has unknown auth type " +
                          quoted_field(field(Column::Auth)) + ", imported as password");
            c.auth_type = auth == "key" ? "key" : "password";
        } else {
            // A list that names a key column but no auth column means its keys.
            c.auth_type = c.key_path ? "key" : "password";
        }
        if (std::string_view folder = field(Column::Folder); !folder.empty())
            c.folder_path.emplace_back(folder);
        out_.add(std::move(c), where);
    }

    ReaderOutput out_;
    char sep_ = ',';
    std::optional<Layout> layout_;
};

}  // namespace

ReaderOutput parse_csv(std::string_view text, const ReaderLimits& limits) {
    if (text.empty()) {
        ReaderOutput out(limits);
        out.warn("CSV file is empty");
        return out;
    }
    CsvReader reader(limits);
    std::size_t n = 0;
    for_each_line(text, [&](std::string_view l) { reader.line(l, ++n); });
    return reader.finish();
}

}  // namespace kd
