// How the redaction does on a table of cases written apart from its rules.
// Usage: kd-redaction-rates [--misses] [--known-misses IDS] CASES.jsonl
//   CASES.jsonl: one object a line, {"id", "kind": "secret"|"public", "what", "text",
//   "secrets": [...]}. A secret case holds when no secret of its list is left in the redacted
//   text and the text keeps its line count; a public case when it comes back byte for byte.
// Prints, per kind, how many cases hold (and for secrets how many of the secrets are kept
// out); with --misses also the id, what it is and the redacted text of every case that does
// not hold. With --known-misses, a file of case ids (one a line, `#` starts a comment), every
// case not named there must hold, and every case named there must still miss (one that holds
// comes off the list, so that it cannot hide a later fault): exit status 1 names each one that
// does not. Exit status 0, or 2 when a file cannot be read.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ai/redaction.hpp"

namespace {

long line_count(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

struct Tally {
    int cases = 0;
    int held = 0;
    int secrets = 0;
    int secrets_kept = 0;
    long lines = 0;
    long lines_changed = 0;
};

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < s.size();) {
        std::size_t end = std::min(s.find('\n', at), s.size());
        lines.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Lines of `in` that differ from the same line of `out` (or have none there).
long changed_lines(const std::string& in, const std::string& out) {
    auto a = lines_of(in), b = lines_of(out);
    long changed = 0;
    for (std::size_t k = 0; k < a.size(); ++k) changed += k >= b.size() || a[k] != b[k];
    return changed;
}

// The ids of a known-misses file; false when it cannot be read.
bool read_ids(const char* path, std::set<std::string>& ids) {
    std::ifstream in(path);
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        ids.insert(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool misses = false;
    const char* path = nullptr;
    const char* known_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--misses") == 0)
            misses = true;
        else if (std::strcmp(argv[i], "--known-misses") == 0 && i + 1 < argc)
            known_path = argv[++i];
        else
            path = argv[i];
    }
    if (!path) {
        std::cerr << "usage: kd-redaction-rates [--misses] [--known-misses IDS] CASES.jsonl\n";
        return 2;
    }
    std::set<std::string> known;
    if (known_path && !read_ids(known_path, known)) {
        std::cerr << "cannot open " << known_path << "\n";
        return 2;
    }
    std::vector<std::string> unexpected, now_held;
    std::ifstream in(path);
    if (!in) {
        std::cerr << "cannot open " << path << "\n";
        return 2;
    }
    Tally secret, ordinary;
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        if (raw.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto row = nlohmann::json::parse(raw, nullptr, false);
        if (!row.is_object() || !row.contains("text") || !row["text"].is_string() ||
            !row.contains("kind") || !row["kind"].is_string()) {
            std::cerr << path << ":" << number << ": not a case object\n";
            return 2;
        }
        std::string id = row.contains("id") && row["id"].is_string() ? row["id"].get<std::string>()
                                                                     : std::to_string(number);
        std::string what = row.value("what", "");
        std::string kind = row["kind"];
        std::string text = row["text"];
        std::string out = kd::redact_terminal_context(text);
        bool held = false;
        std::vector<std::string> leaked;
        if (kind == "secret") {
            ++secret.cases;
            if (row.contains("secrets") && row["secrets"].is_array()) {
                for (const auto& s : row["secrets"]) {
                    if (!s.is_string() || s.get<std::string>().empty()) continue;
                    ++secret.secrets;
                    if (out.find(s.get<std::string>()) == std::string::npos)
                        ++secret.secrets_kept;
                    else
                        leaked.push_back(s);
                }
            }
            held = leaked.empty() && line_count(out) == line_count(text);
            if (held) ++secret.held;
        } else if (kind == "public") {
            ++ordinary.cases;
            held = out == text;
            if (held) ++ordinary.held;
            ordinary.lines += static_cast<long>(lines_of(text).size());
            ordinary.lines_changed += changed_lines(text, out);
        } else {
            std::cerr << path << ":" << number << ": kind is neither secret nor public\n";
            return 2;
        }
        if (known_path && !held && !known.count(id)) unexpected.push_back(id);
        if (known_path && held && known.count(id)) now_held.push_back(id);
        if (misses && !held) {
            std::cout << "miss " << id << " (" << kind << (what.empty() ? "" : ", " + what) << ")";
            for (const auto& l : leaked) std::cout << " leaked " << nlohmann::json(l).dump();
            if (line_count(out) != line_count(text))
                std::cout << " lines " << line_count(text) << " -> " << line_count(out);
            std::cout << "\n  " << nlohmann::json(out).dump() << "\n";
        }
    }
    std::printf("secret: %d/%d cases keep every secret out with their line count (%d/%d secrets)\n",
                secret.held, secret.cases, secret.secrets_kept, secret.secrets);
    std::printf("public: %d/%d cases come back byte for byte (%ld/%ld lines changed)\n",
                ordinary.held, ordinary.cases, ordinary.lines_changed, ordinary.lines);
    for (const auto& id : now_held)
        std::cout << "known miss " << id << " now holds: take it off " << known_path << "\n";
    for (const auto& id : unexpected)
        std::cout << "case " << id << " does not hold, and is not a known miss\n";
    return unexpected.empty() && now_held.empty() ? 0 : 1;
}
