/*
 * Checks and reshapes each session a reader finds before it is kept, and converts import data to
 * and from JSON. Readers build a candidate with make_candidate, set_key_path and read_port, then
 * hand it to ReaderOutput::add, which refuses texts that cannot be stored, takes a user, password,
 * address prefix or port out of the host, settles the key and warns with the file's line. add and
 * warn keep candidates and warnings only up to their limits but count all of them. candidate_fault
 * judges a candidate as it stands, without reshaping it. import_request_from_value reads
 * candidates through read_member, and to_json_compact writes previews and results.
 */
#include "import/records.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/args.hpp"
#include "core/json_text.hpp"
#include "core/utf8.hpp"
#include "import/detect.hpp"
#include "import/text.hpp"

namespace kd {

namespace {

// Each entry's position is the case number read_member handles for it, and write_candidate writes
// the members in the same order, so the three change together. key_path is the one entry given two
// more values, and the one read_member also accepts as null.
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

// Only a JSON boolean is accepted; 0, 1 and the text "true" are refused with a type error.
Result<void> read_bool(const Json& v, bool& out) {
    if (!v.is_boolean()) return err(invalid_type_text(describe_json(v), "a boolean"));
    out = v.get<bool>();
    return {};
}

// out is cleared before reading; a failing element returns its error at once, leaving the elements
// before it in out.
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
            // read_unsigned is bounded at 0xFFFF, so the cast to 16 bits keeps every value it lets
            // through; 70000 is an error, not a wrapped port.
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

// CSV is answered both from its own case and after the switch, so a value outside the four also
// names CSV.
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
    // The auth type follows the path alone: a path makes it "key", nullopt makes it "password".
    c.auth_type = key_path ? "key" : "password";
    c.key_path = std::move(key_path);
}

// where.bad_port views text, so the text must outlive the EntryLines until add has read it.
// Example: "abc" returns 22 with bad_port "abc", which add turns into a warning; an empty text
// sets port_written false and can leave only an empty bad_port, so it is never warned about.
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
    // Only the characters are checked, not the number or size of groups: at least two colons, then
    // hex digits, colons and dots, then an optional "%zone" of letters, digits, "-", "_" and ".".
    // "fe80::1%eth0" and "::" pass; "fe80::1%" fails.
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

// A name a resolver could look up (labels of letters of any script, digits, "-" and "_",
// each with a letter or digit, not beginning with "-"; a last "." allowed) or an address.
bool is_host_name_or_address(std::string_view h) {
    if (h.empty() || h.front() == '-') return false;
    // A colon can only mean IPv6 here, so "web:22" fails; add splits such a port off before
    // calling this.
    if (h.find(':') != std::string_view::npos) return is_ipv6_text(h);
    // One last dot is dropped, so "example.com." is checked as "example.com"; "." becomes empty
    // and fails as a label without a letter or digit.
    if (h.back() == '.') h.remove_suffix(1);
    bool label_has_alnum = false;
    // The loop runs up to h.size() itself so the last label is closed like the others; the ++i
    // after it passes the end and the break stops there.
    for (std::size_t i = 0; i <= h.size();) {
        if (i == h.size() || h[i] == '.') {
            if (!label_has_alnum) return false;  // "...", "_", "a..b"
            label_has_alnum = false;
            ++i;
            if (i > h.size()) break;
            continue;
        }
        char32_t cp = static_cast<unsigned char>(h[i]) < 0x80 ? static_cast<char32_t>(h[i++])
                                                              : next_code_point(h, i);
        if (cp == '-' || cp == '_') continue;
        label_has_alnum = true;
        if (is_ascii_alnum(cp)) continue;
        // Any other ASCII character, such as a space, "@" or "/", fails, as does U+FFFD; other
        // code points must be in a Letter, Mark or Number category, so "bücher.de" passes.
        if (cp < 0x80 || cp == 0xFFFD) return false;
        if (!(U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)))
            return false;
    }
    return true;
}

bool is_ipv4_text(std::string_view h) {
    auto parts = split_all(h, '.', 5);
    if (parts.size() != 4) return false;
    for (auto p : parts)
        if (p.empty() || p.size() > 3 || !parse_decimal(p, 255)) return false;
    return true;
}

// "10.0.1.59/24" and "2001:db8::7/64", as address managers write an interface's address: the
// address alone; nullopt for any other text.
std::optional<std::string_view> address_of_prefix(std::string_view h) {
    std::size_t slash = h.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view addr = h.substr(0, slash);
    const bool v4 = is_ipv4_text(addr);
    if (!v4 && !is_ipv6_text(addr)) return std::nullopt;
    if (!parse_decimal(h.substr(slash + 1), v4 ? 32 : 128)) return std::nullopt;
    return addr;
}

// Characters that are not seen but change what is seen: a name "web\u202Egnp.exe" shows as
// "webexe.png".
bool is_hidden_character(char32_t cp) {
    // Zero-width spaces and joiners, direction marks, embeddings, overrides and isolates,
    // invisible operators, the byte order mark, the Arabic letter mark and the Mongolian vowel
    // separator.
    return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF ||
           cp == 0x061C || cp == 0x180E;
}

std::optional<char32_t> hidden_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // None of these characters is ASCII, so ASCII bytes are stepped over without decoding.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp = next_code_point(s, i);
        if (is_hidden_character(cp)) return cp;
    }
    return std::nullopt;
}

std::string code_point_text(char32_t cp) {
    char buffer[16];
    // %04X pads to at least four hex digits, so U+61C prints as "U+061C".
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(cp));
    return buffer;
}

// What is wrong with one text of an entry, completing "the name ...".
std::optional<std::string> text_fault(std::string_view text, std::size_t max, bool visible) {
    // The tests run in this order, so a text that is both too long and holds a control character
    // is reported for the control character; each answer begins with a space so it follows its
    // subject.
    if (holds_control_character(text)) return std::string(" holds a control character");
    if (text.size() > max) return " is longer than " + std::to_string(max) + " bytes";
    if (visible)
        if (auto cp = hidden_character(text))
            return " holds a character that is not shown (" + code_point_text(*cp) + ")";
    return std::nullopt;
}

// The first text of an entry that cannot be stored as it is, and which: 0 the name, 1 the
// host, 2 the user name, 3 a folder.
struct TextFault {
    int which;
    std::string text;  // "the name holds a control character"
};
std::optional<TextFault> entry_text_fault(const ImportCandidate& c) {
    struct Field {
        const char* what;
        const std::string& text;
        std::size_t max;
    };
    const Field fields[] = {
        {"the name", c.name, MAX_IMPORT_FIELD_BYTES},
        {"the host", c.host, MAX_IMPORT_HOST_BYTES},
        {"the user name", c.username, MAX_IMPORT_FIELD_BYTES},
    };
    // The host, index 1, is spared the hidden-character test. which stays 0 to 3 because add uses
    // it to index its four lines.
    for (int i = 0; i < 3; ++i)
        if (auto f = text_fault(fields[i].text, fields[i].max, i != 1))
            return TextFault{i, fields[i].what + *f};
    for (const auto& name : c.folder_path) {
        // quoted_field shows such a name with U+FFFD in place of those characters, so the warning
        // holds none of them; text_fault is sure to answer here.
        if (holds_control_character(name) || hidden_character(name))
            return TextFault{3, "the folder " + quoted_field(name) +
                                    *text_fault(name, MAX_IMPORT_FIELD_BYTES, true)};
        if (name.size() > MAX_IMPORT_FIELD_BYTES)
            return TextFault{3, "a folder name is longer than " +
                                    std::to_string(MAX_IMPORT_FIELD_BYTES) + " bytes"};
    }
    return std::nullopt;
}

// "host:port" and "[address]:port" (the brackets alone also) split; nullopt when the text is
// neither.
struct HostPort {
    std::string host;
    std::optional<std::uint16_t> port;
};
std::optional<HostPort> split_host_port(std::string_view h) {
    // h must not be empty, since its first character is read. "[::1]:2222" gives ::1 and 2222,
    // "[::1]" gives ::1 with no port, and "[::1]x" or an unreadable port after the colon give
    // nullopt.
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
    // Exactly one colon is needed, so a bare IPv6 address such as "::1" is left whole; "web:22"
    // gives web and 22, while ":22" and "web:x" give nullopt.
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
        // Control and hidden characters become U+FFFD so a warning cannot hide or reorder its own
        // text; at most 40 code points are kept, with an ellipsis when cut.
        if (is_control_character(cp) || is_hidden_character(cp))
            append_utf8(out, 0xFFFD);
        else
            out.append(field.substr(at, i - at));
        ++chars;
    }
    if (i < field.size()) out += "\u2026";
    return out;
}

std::string shown_host(std::string_view host) {
    // The last "@" ends the user part and only a colon before it marks a password: "bob:pw@web"
    // shows as "bob:…@web", while "bob@web" and "web:22" are shown as they are.
    std::size_t a = host.rfind('@');
    if (a == std::string_view::npos) return std::string(host);
    std::size_t colon = host.substr(0, a).find(':');
    if (colon == std::string_view::npos) return std::string(host);
    return std::string(host.substr(0, colon)) + ":\u2026" + std::string(host.substr(a));
}

std::string quoted_field(std::string_view field) { return "\"" + shown_field(field) + "\""; }

std::string non_ssh_warning(std::size_t n, std::string_view kinds) {
    return std::to_string(n) + " non-SSH session" + (n == 1 ? "" : "s") + " skipped (" +
           std::string(kinds) + ")";
}

// The candidate is judged as it stands: a user, prefix or port still in the host makes it fail,
// since "@" and "/" are not host characters and one colon fails the IPv6 test.
std::optional<std::string> candidate_fault(const ImportCandidate& c) {
    if (auto f = entry_text_fault(c)) return std::move(f->text);
    if (c.host.empty()) return std::string("the host is empty");
    if (!is_host_name_or_address(c.host))
        return "the host " + quoted_field(c.host) + " is not a host name or an address";
    if (c.port == 0) return std::string("the port 0 is not a port ssh connects to");
    return std::nullopt;
}

void ReaderOutput::add(ImportCandidate c, const EntryLines& where) {
    auto at = [&](std::size_t line) { return line_prefix(line ? line : where.entry); };
    auto refused = [&] { return "; " + shown_field(c.name) + " is not imported"; };
    if (auto f = entry_text_fault(c)) {
        // lines turns TextFault::which into a line; a folder has no line of its own, and 0 falls
        // back to the entry's line.
        const std::size_t lines[] = {where.entry, where.host, where.user, 0};
        return warn(at(lines[f->which]) + f->text + refused());
    }
    // The host as the file writes it, but for a password: what the warnings show.
    const std::string shown = shown_host(c.host);
    // A user written into the host is said once the host is what will be stored, so no
    // warning shows a form the file does not hold.
    struct Said {
        std::string head, tail;  // the host stored goes between
    };
    std::optional<Said> user_said;
    // The last "@" splits, so "a@b@web" gives the user "a@b" and the host "web".
    if (std::size_t a = c.host.rfind('@'); a != std::string::npos) {
        std::string user = c.host.substr(0, a), host = c.host.substr(a + 1);
        // "user:password@host": the password is never stored, nor shown.
        const std::size_t colon = user.find(':');
        const bool password = colon != std::string::npos;
        if (password) user.resize(colon);
        if (host.empty())
            return warn(at(where.host) + "the host " + quoted_field(shown) +
                        " has no host after its @" + refused());
        std::string rest;
        // The host's user is taken when the entry has none or the same one, or when the host's is
        // empty; otherwise the entry's own user stays. Example: host "bob@web" with no user gives
        // user bob and host web.
        if (c.username.empty() || c.username == user || user.empty()) {
            if (!user.empty()) c.username = std::move(user);
            rest = " and user " + quoted_field(c.username);
        } else {
            rest = " and its own user " + quoted_field(c.username);
        }
        user_said = Said{"the host " + quoted_field(shown) + " holds a user name" +
                             (password ? " and a password" : "") + "; " + shown_field(c.name) +
                             " is imported with host ",
                         rest + (password ? ", without the password" : "")};
        c.host = std::move(host);
    }
    // An address with a prefix length loses the prefix; any other "/" leaves no single host and
    // the entry is refused.
    if (auto addr = address_of_prefix(c.host))
        c.host = std::string(*addr);
    else if (c.host.find('/') != std::string::npos)
        return warn(at(where.host) + "the host " + quoted_field(shown) +
                    " is not one host (it holds a /)" + refused());
    std::string_view bad_port = where.bad_port;
    std::optional<std::string> port_said;
    if (auto split = split_host_port(c.host)) {
        // A port in the host wins over the port field, and the difference is told only when the
        // file wrote a port that parsed. Example: host "web:2222" with port 22 gives port 2222 and
        // a warning; with no port written, no warning.
        if (split->port && where.port_written && bad_port.empty() && *split->port != c.port)
            port_said = "the host " + quoted_field(shown) + " names port " +
                        std::to_string(*split->port) + " but the port given is " +
                        std::to_string(c.port) + "; " + shown_field(c.name) +
                        " is imported with port " + std::to_string(*split->port);
        if (split->port) {
            c.port = *split->port;
            // The port from the host replaces an unreadable port field, so that field's warning is
            // dropped.
            bad_port = {};
        }
        c.host = std::move(split->host);
    }
    // These warnings come before the host check below, so an entry refused there has them too.
    if (user_said) warn(at(where.host) + user_said->head + quoted_field(c.host) + user_said->tail);
    if (port_said) warn(at(where.host) + *port_said);
    if (!is_host_name_or_address(c.host))
        return warn(at(where.host) + "the host " + quoted_field(shown) +
                    " is not a host name or an address" + refused());
    if (!bad_port.empty())
        warn(at(where.port) + "the port " + quoted_field(bad_port) + " " +
             "is not a number from 0 to 65535; " + shown_field(c.name) +
             " is imported with port 22");
    // Port 0 passes parsing, from the field or from the host as in "web:0", but refuses the entry
    // here.
    if (c.port == 0)
        return warn(at(where.port) + "the port 0 is not a port ssh connects to" + refused());
    if (c.auth_type == "key") {
        // A path from judge_key_path replaces the written one; when it gives none the entry
        // becomes a password session, and a "key" entry with no path written is told the same way.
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

    // Every entry that gets this far is counted, kept or not, so candidates_found less
    // candidates.size() is how many were left out. Once full_ is set, later entries are counted
    // but never kept, however small.
    ++candidates_found;
    if (full_) return;
    std::size_t text =
        c.name.size() + c.host.size() + c.username.size() + (c.key_path ? c.key_path->size() : 0);
    for (const auto& f : c.folder_path) text += f.size();
    // Written as a subtraction so no sum can overflow; kept_text_ never exceeds candidate_text,
    // since text is added only when it fits. Example: limit 1000, 900 kept, an entry of 150 bytes
    // sets full_.
    if (candidates.size() >= limits_.candidates || text > limits_.candidate_text - kept_text_) {
        full_ = true;
        return;
    }
    kept_text_ += text;
    candidates.push_back(std::move(c));
}

void ReaderOutput::warn(std::string text) {
    // Every warning is counted; only the first limits_.warnings of them are kept.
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
    w.unsigned_member("left_out", p.left_out);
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
            // The first candidate that fails to read fails the whole request; no partial list is
            // returned.
            if (!m) return m;
            out.push_back(std::move(c));
        }
        return {};
    });
    if (!r) return err(std::move(r.error()));
    return out;
}

}  // namespace kd
