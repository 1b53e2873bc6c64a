#include "import/detect.hpp"

#include "import/text.hpp"

namespace kd {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A Host line as the configuration reader reads it: the keyword in any letter case, then
// white space or "=", then a name.
bool is_ssh_host_line(std::string_view line) {
    std::string_view t = trim(line);
    if (t.size() < 6) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if ((t[i] | 0x20) != "host"[i]) return false;
    if (t[4] != ' ' && t[4] != '\t' && t[4] != '=') return false;
    std::string_view rest = t.substr(5);
    std::size_t at = rest.find_first_not_of(" \t=");
    return at != std::string_view::npos && rest[at] != '#';
}

bool has_ssh_host_line(std::string_view text) {
    bool found = false;
    for_each_line(text, [&](std::string_view line) { found = found || is_ssh_host_line(line); });
    return found;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A MobaXterm file may hold only numbered bookmark sections, so the header is looked for as
// its reader reads it, not as one fixed text.
bool has_bookmark_header(std::string_view text) {
    if (text.find("[Bookmarks]") != std::string_view::npos) return true;
    if (text.find("[Bookmarks_") == std::string_view::npos) return false;
    bool found = false;
    for_each_line(text,
                  [&](std::string_view line) { found = found || is_bookmark_header(trim(line)); });
    return found;
}

// Excel's "Unicode text" (".txt"): UTF-16 whose first line is cells between tabs.
bool is_unicode_text_table(std::string_view raw, std::string_view text) {
    const bool utf16 = raw.substr(0, 2) == "\xFF\xFE" || raw.substr(0, 2) == "\xFE\xFF" ||
                       (raw.size() >= 2 && (raw[0] == '\0') != (raw[1] == '\0'));
    if (!utf16) return false;
    std::string_view first = text.substr(0, text.find_first_of("\r\n"));
    return first.find('\t') != std::string_view::npos;
}

}  // namespace

bool is_bookmark_header(std::string_view line) {
    if (line == "[Bookmarks]") return true;
    constexpr std::string_view prefix = "[Bookmarks_";
    if (line.size() <= prefix.size() || line.substr(0, prefix.size()) != prefix ||
        line.back() != ']')
        return false;
    std::string_view n = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    return parse_decimal(n, 0xFFFFFFFFu).has_value();
}

std::optional<ImportFormat> parse_import_format(std::string_view text) {
    std::string t = lower_case(text);
    if (t == "mobaxterm") return ImportFormat::MobaXterm;
    if (t == "securecrt") return ImportFormat::SecureCRT;
    if (t == "sshconfig" || t == "ssh_config" || t == "ssh-config") return ImportFormat::SshConfig;
    if (t == "csv") return ImportFormat::CSV;
    return std::nullopt;
}

std::optional<ImportFormat> detect_import_format(std::string_view path, std::string_view bytes) {
    std::string p = lower_case(path);
    if (ends_with(p, ".mxtsessions")) return ImportFormat::MobaXterm;
    if (ends_with(p, ".xml")) return ImportFormat::SecureCRT;
    if (ends_with(p, ".csv")) return ImportFormat::CSV;
    // The markers are looked for in the text as the readers will decode it, so a file in
    // UTF-16 is detected as its UTF-8 twin is.
    const std::string_view raw_head = bytes.substr(0, FORMAT_SNIFF_LENGTH);
    std::string storage;
    std::string_view head = decode_file_text(raw_head, storage).text;
    if (has_bookmark_header(head)) return ImportFormat::MobaXterm;
    if (head.find("<?xml") != std::string::npos || head.find("<VanDyke") != std::string::npos)
        return ImportFormat::SecureCRT;
    if (has_ssh_host_line(head)) return ImportFormat::SshConfig;
    if (is_unicode_text_table(raw_head, head)) return ImportFormat::CSV;
    if (bytes.size() <= raw_head.size()) return std::nullopt;
    // A long preamble can push the sessions past the head: read on through the whole file,
    // as the readers will. An XML export declares itself at its start, so only the markers
    // of the other two are looked for.
    std::string_view text = decode_file_text(bytes, storage).text;
    if (has_bookmark_header(text)) return ImportFormat::MobaXterm;
    if (has_ssh_host_line(text)) return ImportFormat::SshConfig;
    return std::nullopt;
}

namespace {

bool is_name_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// "${HOME}", "$HOME" or ssh's "%d" before a separator (or alone): the home folder.
std::optional<std::string> home_as_tilde(std::string_view t) {
    for (std::string_view home : {"${HOME}", "$HOME", "%d"}) {
        if (t.substr(0, home.size()) != home) continue;
        std::string_view rest = t.substr(home.size());
        if (rest.empty() || rest.front() == '/' || rest.front() == '\\')
            return "~" + std::string(rest);
    }
    return std::nullopt;
}

// The first variable or token the text leaves for a shell or ssh to expand ("${X}", "$X",
// "%X%", "%x"), or empty.
std::string_view unexpanded_form(std::string_view t) {
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i] == '$' && t[i + 1] == '{') {
            std::size_t close = t.find('}', i);
            return t.substr(i, close == std::string_view::npos ? 2 : close - i + 1);
        }
        if (t[i] == '$' && is_name_char(t[i + 1])) {
            std::size_t end = i + 1;
            while (end < t.size() && is_name_char(t[end])) ++end;
            return t.substr(i, end - i);
        }
        if (t[i] == '%' && (is_ascii_letter(t[i + 1]) || t[i + 1] == '%')) {
            std::size_t end = i + 1;
            while (end < t.size() && is_name_char(t[end])) ++end;
            if (end < t.size() && t[end] == '%' && end > i + 2) return t.substr(i, end - i + 1);
            return t.substr(i, 2);
        }
    }
    return {};
}

// MobaXterm writes its own folders as placeholders: "_ProfileDir_\\.ssh\\id_rsa".
std::string_view mobaxterm_placeholder(std::string_view t) {
    if (t.size() < 3 || t[0] != '_') return {};
    std::size_t end = 1;
    while (end < t.size() && is_ascii_letter(t[end])) ++end;
    if (end == 1 || end >= t.size() || t[end] != '_') return {};
    if (end + 1 < t.size() && t[end + 1] != '\\' && t[end + 1] != '/') return {};
    return t.substr(0, end + 1);
}

bool ends_with_ascii_case(std::string_view s, std::string_view tail) {
    if (s.size() < tail.size()) return false;
    s = s.substr(s.size() - tail.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i]) return false;
    }
    return true;
}

KeyPathVerdict refused(std::string reason) {
    return KeyPathVerdict{std::nullopt, std::move(reason)};
}

}  // namespace

KeyPathVerdict judge_key_path(std::string_view path) {
    std::string_view t = trim(path);
    if (t.empty()) return refused("no path is given");
    if (t.size() > MAX_IMPORT_FIELD_BYTES)
        return refused("it is longer than " + std::to_string(MAX_IMPORT_FIELD_BYTES) + " bytes");
    if (holds_control_character(t)) return refused("it holds a control character");
    std::string rewritten;
    if (auto home = home_as_tilde(t)) t = rewritten = std::move(*home);
    if (auto placeholder = mobaxterm_placeholder(t); !placeholder.empty())
        return refused("MobaXterm's folder " + std::string(placeholder) +
                       " is not known on this computer");
    if (auto form = unexpanded_form(t); !form.empty())
        return refused(std::string(form) + " is not expanded");
    if (t[0] == '~' && t.size() > 1 && t[1] != '/' && t[1] != '\\')
        return refused("only ~/ is expanded, not " +
                       std::string(t.substr(0, std::min(t.find_first_of("/\\"), t.size()))));
    if (t == "~") return refused("it names the home folder, not a file");
    // Windows paths name no file here: the connection would only say it was not found.
    if (t.size() > 2 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '\\' || t[2] == '/'))
        return refused("a Windows drive path is not a path on this computer");
    if (t.substr(0, 2) == "\\\\")
        return refused("a Windows network path is not a path on this computer");
    if (t[0] != '/' && t[0] != '~') return refused("it is a relative path");
    if (ends_with_ascii_case(t, ".pub")) return refused("a .pub file is a public key");
    return KeyPathVerdict{std::string(t), {}};
}

std::optional<std::string> filter_key_path(std::string_view path) {
    return judge_key_path(path).path;
}

}  // namespace kd
