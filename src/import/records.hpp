#pragma once

// The records of an import: what the readers find, what the preview answers, what the page
// sends back to be imported, and what the import did.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_describe.hpp"
#include "core/result.hpp"
#include "import/text.hpp"

namespace kd {

enum class ImportFormat { MobaXterm, SecureCRT, SshConfig, CSV };

// "MobaXterm", "SecureCRT", "SshConfig", "CSV".
std::string_view format_name(ImportFormat f);

inline constexpr std::uint64_t MAX_IMPORT_FILE_SIZE = 52'428'800;

struct ImportCandidate {
    std::string temp_id;
    std::string name;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::string auth_type = "password";  // "key" or "password"
    std::optional<std::string> key_path;
    std::vector<std::string> folder_path;
    std::string source_format;
    bool is_duplicate = false;
    bool selected = true;
    bool operator==(const ImportCandidate&) const = default;
};

// What one preview hands the page at most, so that a file at the size limit makes a reply
// the page can hold: the first candidates, the first warnings, and candidates' texts (names,
// hosts, users, key paths, folder names) of at most this many bytes in all.
struct ReaderLimits {
    std::size_t candidates = 100'000;
    std::size_t warnings = 1'000;
    std::size_t candidate_text = MAX_IMPORT_FILE_SIZE;
};

// The longest host name a resolver takes, and the bound of every other text of an entry.
inline constexpr std::size_t MAX_IMPORT_HOST_BYTES = 253;
inline constexpr std::size_t MAX_IMPORT_FIELD_BYTES = 4096;

// Where an entry was read, for its warnings: the line of the entry and, where a format puts
// them on lines of their own, of its host, user, key and port (0: the entry's line).
struct EntryLines {
    std::size_t entry = 0;
    std::size_t host = 0;
    std::size_t user = 0;
    std::size_t key = 0;
    std::size_t port = 0;
    // The port as the file writes it when it is no port (the entry then has 22), so that the
    // entry's warnings say so.
    std::string_view bad_port = {};
    // The file writes a port (read or not), so a port written with the host that differs from
    // it is said.
    bool port_written = false;
    bool operator==(const EntryLines&) const = default;
};

// A port as a file writes it, read by `parse`: 22 when it writes none; a text that is not one
// also gives 22 and is noted in `where`.
std::uint16_t read_port(std::string_view text, EntryLines& where,
                        std::optional<std::uint16_t> (*parse)(std::string_view) = parse_port);

// What a reader answers; readers never fail. Past its limits a reader keeps counting what it
// finds, but keeps no more of it.
struct ReaderOutput {
    explicit ReaderOutput(const ReaderLimits& limits = {}) : limits_(limits) {}

    std::vector<ImportCandidate> candidates;
    std::vector<std::string> warnings;
    std::size_t candidates_found = 0;
    std::size_t warnings_found = 0;
    // Sessions the file holds past the point where the reader stopped (its own warning says
    // why); with the candidates found but not kept, they are the sessions left out.
    std::size_t unread = 0;

    std::size_t left_out() const { return candidates_found - candidates.size() + unread; }

    // False once a candidate was left out: a reader need not build the next ones in full.
    bool keeps() const { return !full_; }
    // Every reader's entries pass here, so one set of rules holds for all formats: an entry
    // with a control character, an over-long text or a host that is not one host is refused;
    // a user written into the host is moved to the user; a port that is none becomes 22; a
    // key that will not be stored as named is dropped; a port written into the host
    // ("host:2222", "[v6]:2222") is taken from it; a host that is not a host name or an address,
    // and port 0, are refused. Each change or refusal is a warning naming the line.
    void add(ImportCandidate c, const EntryLines& where);
    void warn(std::string text);

  private:
    ReaderLimits limits_;
    std::size_t kept_text_ = 0;
    bool full_ = false;  // once one candidate is left out, so is every later one
};

struct ImportPreview {
    std::vector<ImportCandidate> candidates;
    ImportFormat format = ImportFormat::CSV;
    std::vector<std::string> warnings;
    std::string source_file;
    // Sessions of the file that are not among the candidates because the reader stopped or
    // the preview was full, so the last step can say that the file was not imported whole.
    std::size_t left_out = 0;
};

struct ImportResult {
    std::uint32_t imported = 0;
    std::uint32_t folders_created = 0;
    std::uint32_t skipped = 0;
    std::vector<std::string> errors;
    bool operator==(const ImportResult&) const = default;
};

// A candidate with the reader's defaults for `format`.
ImportCandidate make_candidate(ImportFormat format, std::string name, std::string host);
// `auth_type` "key" with the path, or "password" without one.
void set_key_path(ImportCandidate& c, std::optional<std::string> key_path);
// "{n} non-SSH session(s) skipped ({kinds})".
std::string non_ssh_warning(std::size_t n, std::string_view kinds);
// Why the import would not store a candidate's texts as they are (a control or hidden
// character, an over-long text, a host that is not a host name or an address), said as
// "the host holds a control character"; nullopt when it would.
std::optional<std::string> candidate_fault(const ImportCandidate& c);
// A text of the file quoted for a warning: cut to a few dozen characters, control characters
// shown as U+FFFD, so that a long or binary field keeps the warning readable.
std::string quoted_field(std::string_view field);
// A host cell as warnings may show it: a password written into it ("user:password@host") is
// shown as "user:\u2026@host".
std::string shown_host(std::string_view host);
// The same without the quotes, for names.
std::string shown_field(std::string_view field);

// Compact JSON text, fields in record order.
std::string to_json_compact(const ImportPreview& p);
std::string to_json_compact(const ImportResult& r);

// The `candidates` of an ImportRequest: "missing field `{}`" for an absent member (only
// `key_path` may be left out), other names ignored.
Result<std::vector<ImportCandidate>> import_request_from_value(const Json& v);

}  // namespace kd
