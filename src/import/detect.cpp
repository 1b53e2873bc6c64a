#include "import/detect.hpp"

#include "import/text.hpp"

namespace kd {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool has_ssh_host_line(std::string_view head) {
    bool found = false;
    for_each_line(head, [&](std::string_view line) {
        std::string_view t = trim(line);
        if (t.size() > 4 && t.substr(0, 5) == "Host ") found = true;
    });
    return found;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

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
    const std::string_view raw_head = bytes.substr(0, FORMAT_SNIFF_LENGTH);
    std::string head = utf8_lossy(raw_head);
    if (head.find("[Bookmarks]") != std::string::npos) return ImportFormat::MobaXterm;
    if (head.find("<?xml") != std::string::npos || head.find("<VanDyke") != std::string::npos)
        return ImportFormat::SecureCRT;
    // Read as the configuration reader will read it (a byte-order mark is not the line's).
    std::string storage;
    if (has_ssh_host_line(line_file_text(raw_head, storage))) return ImportFormat::SshConfig;
    return std::nullopt;
}

std::optional<std::string> filter_key_path(std::string_view path) {
    std::string_view t = trim(path);
    if (t.empty()) return std::nullopt;
    for (std::size_t i = 0; i < t.size();) {
        char32_t cp = next_code_point(t, i);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
    }
    bool absolute =
        t[0] == '/' || t[0] == '~' || t.substr(0, 2) == "\\\\" ||
        (t.size() > 2 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '\\' || t[2] == '/'));
    if (!absolute) return std::nullopt;
    return std::string(t);
}

}  // namespace kd
