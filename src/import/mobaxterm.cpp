#include <string>
#include <vector>

#include "import/detect.hpp"
#include "import/readers.hpp"
#include "import/text.hpp"

namespace kd {

namespace {

// A bookmark's value is "#icon#type%host%port%user%...": the number after the first "#" is
// only the icon the session shows, so an SSH session may have any icon and an RDP one the
// SSH icon; the session's kind is the first "%" field.
constexpr std::uint32_t kSshSessionType = 0;
// Fields beyond the key's are never read, so a line of millions of "%" is not split further.
constexpr std::size_t kReadFields = 15;

// Digits with an optional leading "+", of any length.
bool is_decimal(std::string_view t) {
    std::string_view digits = t.substr(!t.empty() && t.front() == '+' ? 1 : 0);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string session_name(std::string_view key) {
    constexpr std::string_view escape = "__DIEZE__";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = key.find(escape, pos);
        if (at == std::string_view::npos) break;
        out.append(key.substr(pos, at - pos));
        out.push_back('#');
        pos = at + escape.size();
    }
    out.append(key.substr(pos));
    return out;
}

// The "%" field that holds an SSH session's private key; the fields before it hold the
// connection, the remote command and the gateway.
constexpr std::size_t kKeyField = 14;

class MobaReader {
  public:
    explicit MobaReader(const ReaderLimits& limits) : out_(limits) {}

    void line(std::string_view raw, std::size_t n) {
        line_ = n;
        std::string_view l = trim(raw);
        if (!l.empty() && l.front() == '[' && l.back() == ']') {
            in_bookmarks_ = is_bookmark_header(l);
            if (in_bookmarks_) folder_.clear();
            return;
        }
        if (!in_bookmarks_) return;
        std::size_t eq = l.find('=');
        if (eq == std::string_view::npos) return;
        std::string_view key = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
        if (key == "SubRep") return set_folder(value);
        if (key == "ImgNum") return;
        session(key, value);
    }

    void warn(std::string text) { out_.warn(std::move(text)); }

    ReaderOutput finish() {
        if (non_ssh_ > 0) out_.warn(non_ssh_warning(non_ssh_, "RDP, SFTP, etc."));
        return std::move(out_);
    }

  private:
    // A folder path is copied into every later session, so its depth is bounded.
    void set_folder(std::string_view value) {
        folder_.clear();
        if (value.empty()) return;
        std::size_t pos = 0;
        for (;;) {
            if (folder_.size() == MAX_MOBAXTERM_FOLDER_DEPTH) {
                out_.warn("Folder path cut at " + std::to_string(MAX_MOBAXTERM_FOLDER_DEPTH) +
                          " levels");
                return;
            }
            std::size_t at = value.find('\\', pos);
            folder_.emplace_back(value.substr(pos, at == std::string_view::npos ? at : at - pos));
            if (at == std::string_view::npos) return;
            pos = at + 1;
        }
    }

    void session(std::string_view key, std::string_view value) {
        auto parts = split_all(value, '#', 3);
        if (parts.size() < 3 || !is_decimal(trim(parts[1]))) return;
        auto fields = split_all(parts[2], '%', kReadFields);
        std::string_view type = trim(fields[0]);
        if (!is_decimal(type)) return;
        if (parse_decimal(type, 0xFFFFFFFFu) != kSshSessionType) {
            ++non_ssh_;
            return;
        }
        std::string name = session_name(key);
        if (fields.size() < 2 || trim(fields[1]).empty()) {
            out_.warn("Session '" + name + "' has empty hostname, skipping");
            return;
        }
        auto c =
            make_candidate(ImportFormat::MobaXterm, std::move(name), std::string(trim(fields[1])));
        EntryLines where{line_};
        if (fields.size() > 2) c.port = read_port(trim(fields[2]), where);
        if (fields.size() > 3) c.username = std::string(trim(fields[3]));
        if (fields.size() > kKeyField && !trim(fields[kKeyField]).empty())
            set_key_path(c, std::string(trim(fields[kKeyField])));
        // The folder path is copied into each candidate only while they are still kept.
        if (out_.keeps()) c.folder_path = folder_;
        out_.add(std::move(c), where);
    }

    bool in_bookmarks_ = false;
    std::size_t line_ = 0;
    std::vector<std::string> folder_;
    std::size_t non_ssh_ = 0;
    ReaderOutput out_;
};

}  // namespace

ReaderOutput parse_mobaxterm(std::string_view bytes, const ReaderLimits& limits) {
    std::string storage;
    FileText file = decode_file_text(bytes, storage);
    MobaReader reader(limits);
    if (auto said = encoding_warning(file)) reader.warn(std::move(*said));
    std::string_view text = file.text;
    std::size_t n = 0;
    for_each_line(text, [&](std::string_view l) { reader.line(l, ++n); });
    return reader.finish();
}

}  // namespace kd
