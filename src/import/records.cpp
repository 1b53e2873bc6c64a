#include "import/records.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>

#include "core/args.hpp"
#include "core/json_text.hpp"
#include "core/utf8.hpp"
#include "import/detect.hpp"
#include "import/text.hpp"

namespace kd {

namespace {

constexpr FieldSpec kCandidateFields[] = {
    {"temp_id"},
    {"name"},
    {"host"},
    {"port"},
    {"username"},
    {"auth_type"},
    {"key_path", false, true},
    {"folder_path"},
    {"source_format"},
    {"is_duplicate"},
    {"selected"},
};
constexpr RecordSpec kCandidateShape{"struct ImportCandidate",
                                     "struct ImportCandidate with 11 elements", kCandidateFields};
constexpr FieldSpec kRequestFields[] = {{"candidates"}};
constexpr RecordSpec kRequestShape{"struct ImportRequest", "struct ImportRequest with 1 element",
                                   kRequestFields};

Result<void> read_text(const Json& v, std::string& out) {
    auto s = read_string(v);
    if (!s) return err(std::move(s.error()));
    out = std::move(*s);
    return {};
}

Result<void> read_bool(const Json& v, bool& out) {
    if (!v.is_boolean()) return err(invalid_type_text(describe_json(v), "a boolean"));
    out = v.get<bool>();
    return {};
}

Result<void> read_texts(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return err(invalid_type_text(describe_json(v), "a sequence"));
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
        std::string s;
        if (auto r = read_text(e, s); !r) return r;
        out.push_back(std::move(s));
    }
    return {};
}

Result<void> read_member(const Json& v, ImportCandidate& c, std::size_t i) {
    switch (i) {
        case 0:
            return read_text(v, c.temp_id);
        case 1:
            return read_text(v, c.name);
        case 2:
            return read_text(v, c.host);
        case 3: {
            auto n = read_unsigned(v, 0xFFFF, "u16");
            if (!n) return err(std::move(n.error()));
            c.port = static_cast<std::uint16_t>(*n);
            return {};
        }
        case 4:
            return read_text(v, c.username);
        case 5:
            return read_text(v, c.auth_type);
        case 6:
            if (v.is_null()) {
                c.key_path.reset();
                return {};
            }
            return read_text(v, c.key_path.emplace());
        case 7:
            return read_texts(v, c.folder_path);
        case 8:
            return read_text(v, c.source_format);
        case 9:
            return read_bool(v, c.is_duplicate);
        default:
            return read_bool(v, c.selected);
    }
}

void write_texts(JsonTextWriter& w, const std::vector<std::string>& v) {
    w.begin_array();
    for (const auto& s : v) w.string(s);
    w.end_array();
}

void write_candidate(JsonTextWriter& w, const ImportCandidate& c) {
    w.begin_object();
    w.string_member("temp_id", c.temp_id);
    w.string_member("name", c.name);
    w.string_member("host", c.host);
    w.unsigned_member("port", c.port);
    w.string_member("username", c.username);
    w.string_member("auth_type", c.auth_type);
    w.opt_string_member("key_path", c.key_path);
    w.key("folder_path");
    write_texts(w, c.folder_path);
    w.string_member("source_format", c.source_format);
    w.key("is_duplicate");
    w.boolean(c.is_duplicate);
    w.key("selected");
    w.boolean(c.selected);
    w.end_object();
}

}  // namespace

std::string_view format_name(ImportFormat f) {
    switch (f) {
        case ImportFormat::MobaXterm:
            return "MobaXterm";
        case ImportFormat::SecureCRT:
            return "SecureCRT";
        case ImportFormat::SshConfig:
            return "SshConfig";
        case ImportFormat::CSV:
            break;
    }
    return "CSV";
}

ImportCandidate make_candidate(ImportFormat format, std::string name, std::string host) {
    ImportCandidate c;
    c.name = std::move(name);
    c.host = std::move(host);
    c.source_format = std::string(format_name(format));
    return c;
}

void set_key_path(ImportCandidate& c, std::optional<std::string> key_path) {
    c.auth_type = key_path ? "key" : "password";
    c.key_path = std::move(key_path);
}

std::uint16_t read_port(std::string_view text, EntryLines& where,
                        std::optional<std::uint16_t> (*parse)(std::string_view)) {
    where.port_written = !text.empty();
    if (auto port = parse(text)) return *port;
    where.bad_port = text;
    return 22;
}

namespace {

std::string line_prefix(std::size_t line) { return "Line " + std::to_string(line) + ": "; }

bool is_ascii_alnum(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An IPv6 address as written in a host field: hexadecimal groups and colons (an IPv4 tail
// allowed), and a zone after "%".
bool is_ipv6_text(std::string_view h) {
    std::size_t pct = h.find('%');
    std::string_view addr = h.substr(0, pct);
    if (std::count(addr.begin(), addr.end(), ':') < 2) return false;
    for (char c : addr)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    if (pct == std::string_view::npos) return true;
    std::string_view zone = h.substr(pct + 1);
    if (zone.empty()) return false;
    for (char c : zone)
        if (!is_ascii_alnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

// A name a resolver could look up (letters of any script, digits, "-", "_" and ".", not
// beginning with "-") or an address.
bool is_host_name_or_address(std::string_view h) {
    if (h.empty() || h.front() == '-') return false;
    if (h.find(':') != std::string_view::npos) return is_ipv6_text(h);
    for (std::size_t i = 0; i < h.size();) {
        char32_t cp = static_cast<unsigned char>(h[i]) < 0x80 ? static_cast<char32_t>(h[i++])
                                                              : next_code_point(h, i);
        if (is_ascii_alnum(cp) || cp == '-' || cp == '_' || cp == '.') continue;
        if (cp < 0x80 || cp == 0xFFFD) return false;
        if (!(U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)))
            return false;
    }
    return true;
}

// "host:port" and "[address]:port" (the brackets alone also) split; nullopt when the text is
// neither.
struct HostPort {
    std::string host;
    std::optional<std::uint16_t> port;
};
std::optional<HostPort> split_host_port(std::string_view h) {
    if (h.front() == '[') {
        std::size_t close = h.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view rest = h.substr(close + 1);
        HostPort out{std::string(h.substr(1, close - 1)), std::nullopt};
        if (rest.empty()) return out;
        if (rest.front() != ':' || !(out.port = parse_port(rest.substr(1)))) return std::nullopt;
        return out;
    }
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || h.find(':', colon + 1) != std::string_view::npos)
        return std::nullopt;
    auto port = parse_port(h.substr(colon + 1));
    if (!port || colon == 0) return std::nullopt;
    return HostPort{std::string(h.substr(0, colon)), port};
}

}  // namespace

std::string shown_field(std::string_view field) {
    constexpr std::size_t kMaxChars = 40;
    std::string out;
    std::size_t i = 0, chars = 0;
    while (i < field.size() && chars < kMaxChars) {
        std::size_t at = i;
        char32_t cp = next_code_point(field, i);
        if (is_control_character(cp))
            append_utf8(out, 0xFFFD);
        else
            out.append(field.substr(at, i - at));
        ++chars;
    }
    if (i < field.size()) out += "\u2026";
    return out;
}

std::string quoted_field(std::string_view field) { return "\"" + shown_field(field) + "\""; }

void ReaderOutput::add(ImportCandidate c, const EntryLines& where) {
    auto at = [&](std::size_t line) { return line_prefix(line ? line : where.entry); };
    auto refused = [&] { return "; " + shown_field(c.name) + " is not imported"; };
    struct Field {
        const char* what;
        const std::string& text;
        std::size_t line, max;
    };
    const Field fields[] = {
        {"the name", c.name, where.entry, MAX_IMPORT_FIELD_BYTES},
        {"the host", c.host, where.host, MAX_IMPORT_HOST_BYTES},
        {"the user name", c.username, where.user, MAX_IMPORT_FIELD_BYTES},
    };
    for (const auto& f : fields) {
        if (holds_control_character(f.text))
            return warn(at(f.line) + f.what + " holds a control character" + refused());
        if (f.text.size() > f.max)
            return warn(at(f.line) + f.what + " is longer than " + std::to_string(f.max) +
                        " bytes" + refused());
    }
    for (const auto& name : c.folder_path) {
        if (holds_control_character(name))
            return warn(at(0) + "the folder " + quoted_field(name) + " holds a control character" +
                        refused());
        if (name.size() > MAX_IMPORT_FIELD_BYTES)
            return warn(at(0) + "a folder name is longer than " +
                        std::to_string(MAX_IMPORT_FIELD_BYTES) + " bytes" + refused());
    }
    if (c.host.find('/') != std::string::npos)
        return warn(at(where.host) + "the host " + quoted_field(c.host) +
                    " is not one host (it holds a /)" + refused());
    if (std::size_t a = c.host.rfind('@'); a != std::string::npos) {
        std::string user = c.host.substr(0, a), host = c.host.substr(a + 1);
        if (host.empty())
            return warn(at(where.host) + "the host " + quoted_field(c.host) +
                        " has no host after its @" + refused());
        if (c.username.empty() || c.username == user) {
            warn(at(where.host) + "the host " + quoted_field(c.host) + " holds a user name; " +
                 shown_field(c.name) + " is imported with host " + quoted_field(host) +
                 " and user " + quoted_field(user));
            c.username = std::move(user);
        } else {
            warn(at(where.host) + "the host " + quoted_field(c.host) + " holds a user name; " +
                 shown_field(c.name) + " is imported with host " + quoted_field(host) +
                 " and its own user " + quoted_field(c.username));
        }
        c.host = std::move(host);
    }
    std::string_view bad_port = where.bad_port;
    if (auto split = split_host_port(c.host)) {
        if (split->port && where.port_written && bad_port.empty() && *split->port != c.port)
            warn(at(where.host) + "the host " + quoted_field(c.host) + " names port " +
                 std::to_string(*split->port) + " but the port given is " + std::to_string(c.port) +
                 "; " + shown_field(c.name) + " is imported with port " +
                 std::to_string(*split->port));
        if (split->port) {
            c.port = *split->port;
            bad_port = {};
        }
        c.host = std::move(split->host);
    }
    if (!is_host_name_or_address(c.host))
        return warn(at(where.host) + "the host " + quoted_field(c.host) +
                    " is not a host name or an address" + refused());
    if (!bad_port.empty())
        warn(at(where.port) + "the port " +
             (where.port_unnamed ? std::string() : quoted_field(bad_port) + " ") +
             "is not a number from 0 to 65535; " + shown_field(c.name) +
             " is imported with port 22");
    if (c.port == 0)
        return warn(at(where.port) + "the port 0 is not a port ssh connects to" + refused());
    if (c.auth_type == "key") {
        auto verdict = c.key_path ? judge_key_path(*c.key_path)
                                  : KeyPathVerdict{std::nullopt, "no path is given"};
        if (!verdict.path) {
            std::string key = c.key_path ? quoted_field(*c.key_path) + " " : "";
            warn(at(where.key) + "the key " + key + "is not carried over: " + verdict.reason +
                 "; " + shown_field(c.name) + " is imported with a password");
        }
        set_key_path(c, std::move(verdict.path));
    } else if (c.key_path && (holds_control_character(*c.key_path) ||
                              c.key_path->size() > MAX_IMPORT_FIELD_BYTES)) {
        // A password session does not use it, but such a text is not handed on either.
        c.key_path.reset();
    }

    ++candidates_found;
    if (full_) return;
    std::size_t text =
        c.name.size() + c.host.size() + c.username.size() + (c.key_path ? c.key_path->size() : 0);
    for (const auto& f : c.folder_path) text += f.size();
    if (candidates.size() >= limits_.candidates || text > limits_.candidate_text - kept_text_) {
        full_ = true;
        return;
    }
    kept_text_ += text;
    candidates.push_back(std::move(c));
}

void ReaderOutput::warn(std::string text) {
    if (++warnings_found <= limits_.warnings) warnings.push_back(std::move(text));
}

std::string to_json_compact(const ImportPreview& p) {
    JsonTextWriter w(false);
    w.begin_object();
    w.key("candidates");
    w.begin_array();
    for (const auto& c : p.candidates) write_candidate(w, c);
    w.end_array();
    w.string_member("format", format_name(p.format));
    w.key("warnings");
    write_texts(w, p.warnings);
    w.string_member("source_file", p.source_file);
    w.end_object();
    return w.take();
}

std::string to_json_compact(const ImportResult& r) {
    JsonTextWriter w(false);
    w.begin_object();
    w.unsigned_member("imported", r.imported);
    w.unsigned_member("folders_created", r.folders_created);
    w.unsigned_member("skipped", r.skipped);
    w.key("errors");
    write_texts(w, r.errors);
    w.end_object();
    return w.take();
}

Result<std::vector<ImportCandidate>> import_request_from_value(const Json& v) {
    std::vector<ImportCandidate> out;
    auto r = read_record(v, kRequestShape, [&out](const Json& list, std::size_t) -> Result<void> {
        if (!list.is_array()) return err(invalid_type_text(describe_json(list), "a sequence"));
        out.reserve(list.size());
        for (const auto& e : list) {
            ImportCandidate c;
            auto m = read_record(e, kCandidateShape, [&c](const Json& f, std::size_t i) {
                return read_member(f, c, i);
            });
            if (!m) return m;
            out.push_back(std::move(c));
        }
        return {};
    });
    if (!r) return err(std::move(r.error()));
    return out;
}

}  // namespace kd
