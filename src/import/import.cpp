/*
 * Reads an import file, works out its format, turns it into session candidates for a preview, and
 * later writes the chosen candidates into the store as one change. import_preview checks that the
 * vault is unlocked, then reads the file through read_import_file, which resolves the path,
 * refuses the data folder and caps the size. It picks a format, runs read_sessions, and marks
 * candidates whose host, port and user match a stored session. import_execute takes candidates
 * back, rechecks each selected one with candidate_fault, and creates missing folders through a
 * FolderIndex kept in step with a copy of the store's data. That copy is committed only when a
 * session or folder was made.
 */
#include "import/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_set>

#include "core/private_files.hpp"
#include "core/unique_fd.hpp"
#include "core/uuid.hpp"
#include "import/detect.hpp"
#include "import/readers.hpp"
#include "import/text.hpp"
#include "session_store/session_store.hpp"
#include "session_store/sessions.hpp"
#include "session_store/tree.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooLarge = "Import file too large (max 50 MB)";
constexpr std::string_view kNotRegular = "Import path is not a regular file";
constexpr std::string_view kImportFolderColor = "#8b949e";

// Compares path components, not characters, so "/a/bc/x" is not inside "/a/b". Both paths should
// be canonical for the comparison to mean anything.
bool lies_inside(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

Result<void> refuse_data_folder(const fs::path& file, const std::optional<fs::path>& data_dir) {
    // An absent or relative data folder, or one that cannot be resolved (for example, not yet
    // created), refuses nothing.
    if (!data_dir || data_dir->is_relative()) return {};
    std::error_code ec;
    fs::path folder = fs::canonical(*data_dir, ec);
    if (ec) return {};
    if (lies_inside(file, folder))
        return err(std::string("Cannot import from the application's secret store"));
    return {};
}

// One descriptor for the metadata and the read, opened without blocking so a FIFO swapped in
// after the checks cannot hang the read; never more than the cap plus one byte is read.
Result<std::string> read_capped(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // When the open fails, the path's size is still checked so that an oversized file reports the
    // size limit, not the open error.
    if (!fd) {
        int open_errno = errno;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0)
            return err("Failed to read file metadata: " + os_error_text(errno));
        if (static_cast<std::uint64_t>(st.st_size) > MAX_IMPORT_FILE_SIZE)
            return err(std::string(kTooLarge));
        return err("Failed to read file: " + os_error_text(open_errno));
    }
    struct stat st {};
    // fstat on the open descriptor, so the type and size checks apply to the very file that is
    // read, even if the path was swapped after read_import_file.
    if (::fstat(fd.get(), &st) != 0)
        return err("Failed to read file metadata: " + os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return err(std::string(kNotRegular));
    if (static_cast<std::uint64_t>(st.st_size) > MAX_IMPORT_FILE_SIZE)
        return err(std::string(kTooLarge));
    const std::size_t limit = MAX_IMPORT_FILE_SIZE + 1;
    // Starts one byte past the reported size, so end of file shows up as a zero-length read
    // without a resize. For a 1,000-byte file: buffer 1,001, read 1,000, then read 0.
    std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, limit), '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (bytes.size() >= limit) break;
            // A file that grew since fstat doubles the buffer, never past the cap plus one.
            // Reaching that fills the buffer, stops the loop, and got then exceeds the cap.
            bytes.resize(std::min(limit, bytes.size() * 2));
        }
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err("Failed to read file: " + os_error_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > MAX_IMPORT_FILE_SIZE) return err(std::string(kTooLarge));
    bytes.resize(got);
    return bytes;
}

// The last component of the path as given; the whole path when it has none.
std::string source_file_name(std::string_view given) {
    std::string_view p = given;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    std::size_t slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return utf8_lossy(given);
    return utf8_lossy(last);
}

// Host is ASCII lower-cased, but user keeps its case. NUL separators keep fields from running
// together: ("Example.com", 22, "root") becomes "example.com\0" "22\0root".
std::string duplicate_key(std::string_view host, std::uint16_t port, std::string_view user) {
    std::string key;
    key.reserve(host.size() + user.size() + 8);
    for (char c : host) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    key.push_back('\0');
    key += std::to_string(port);
    key.push_back('\0');
    key += user;
    return key;
}

Result<ImportFormat> choose_format(std::string_view path, std::string_view bytes,
                                   const std::optional<std::string>& format) {
    // A named format is never second-guessed: an unknown name is an error, not a fall-back to
    // detection.
    if (format) {
        if (auto f = parse_import_format(*format)) return *f;
        return err("Unknown format: " + *format);
    }
    if (auto f = detect_import_format(path, bytes)) return *f;
    return err(std::string("Could not detect file format. Please specify the format explicitly."));
}

// Folders by (parent, name), first in store order; kept in step with the store's list so
// the walk of each candidate costs no scan of all folders.
class FolderIndex {
  public:
    explicit FolderIndex(const std::vector<Folder>& folders) {
        for (const auto& f : folders) add(f);
    }
    // emplace does not overwrite, so the first folder for a (parent, name) keeps the place.
    void add(const Folder& f) { by_place_.emplace(Place{f.parent_id, f.name}, f.id); }
    const std::string* find(const std::optional<std::string>& parent,
                            const std::string& name) const {
        auto it = by_place_.find(Place{parent, name});
        return it == by_place_.end() ? nullptr : &it->second;
    }

  private:
    using Place = std::pair<std::optional<std::string>, std::string>;
    std::map<Place, std::string> by_place_;
};

// Where the import puts what it makes: a copy of the store's data, saved as one change.
class Placement {
  public:
    // Holds a reference, so every folder and session placed lands in the caller's AppData, here
    // the copy inside a StoreChange.
    explicit Placement(AppData& d) : d_(d) {}

    const AppData& data() const { return d_; }

    // A fresh id: nothing to replace.
    void folder(Folder f) { d_.folders.push_back(std::move(f)); }

    Result<void> session(Session session) {
        // A session the store would refuse is rejected before it is pushed, so it never reaches
        // the data.
        if (auto r = check_session_for_save(session); !r) return r;
        d_.sessions.push_back(std::move(session));
        return {};
    }

  private:
    AppData& d_;
};

// Walks folder_path from the top level, reusing a folder with the same parent and name and
// creating the rest. An empty path yields no parent, so the session sits at the top level.
std::optional<std::string> walk_folders(Placement& place, FolderIndex& index,
                                        const ImportCandidate& c, ImportResult& result) {
    std::optional<std::string> parent;
    for (const auto& name : c.folder_path) {
        if (const std::string* id = index.find(parent, name)) {
            parent = *id;
            continue;
        }
        Folder folder{Uuid::random_v4().to_text(), name, parent, std::string(kImportFolderColor),
                      0};
        // Added to the index before the move, so a later candidate with the same path reuses this
        // folder instead of making a twin.
        index.add(folder);
        parent = folder.id;
        place.folder(std::move(folder));
        ++result.folders_created;
    }
    return parent;
}

AuthMethod auth_for(const ImportCandidate& c) {
    // Key authentication is kept only when the type is "key" and the path passes filter_key_path.
    // Otherwise the default AuthMethod is used.
    if (c.auth_type == "key" && c.key_path) {
        if (auto path = filter_key_path(*c.key_path))
            return AuthMethod{AuthMethod::Type::PrivateKey, std::move(*path)};
    }
    return AuthMethod{};
}

// Placement is taken by value, but it refers to the caller's data, so all changes reach that data.
ImportResult import_candidates(Placement place, const std::vector<ImportCandidate>& candidates) {
    ImportResult result;
    FolderIndex index(place.data().folders);
    for (const auto& c : candidates) {
        if (!c.selected) {
            ++result.skipped;
            continue;
        }
        // The page sends back what the preview answered, but anything may arrive: held to the
        // readers' rules before anything, a folder included, is made for it.
        if (auto fault = candidate_fault(c)) {
            result.errors.push_back("Failed to import '" + shown_field(c.name) + "': " + *fault);
            continue;
        }
        Session session{
            Uuid::random_v4().to_text(),           c.name, c.host, c.port, c.username, auth_for(c),
            walk_folders(place, index, c, result), 0};
        if (auto r = place.session(std::move(session)); !r) {
            result.errors.push_back("Failed to import '" + c.name + "': " + r.error());
            continue;
        }
        ++result.imported;
    }
    return result;
}

}  // namespace

Result<std::string> read_import_file(std::string_view path,
                                     const std::optional<fs::path>& data_dir) {
    std::error_code ec;
    // canonical resolves symbolic links and fails on a path that does not exist, so the later
    // checks see the real file.
    fs::path file = fs::canonical(fs::path(std::string(path)), ec);
    if (ec || path.empty()) return err(std::string("Could not resolve import file path"));
    if (!fs::is_regular_file(file, ec)) return err(std::string(kNotRegular));
    if (auto r = refuse_data_folder(file, data_dir); !r) return err(r.error());
    return read_capped(file);
}

ReaderOutput read_sessions(ImportFormat format, std::string_view bytes,
                           const ReaderLimits& limits) {
    std::string storage;
    FileText file;
    // The MobaXterm reader takes raw bytes. The others read the decoded text, which lives in
    // storage for the rest of this function.
    if (format != ImportFormat::MobaXterm) file = decode_file_text(bytes, storage);
    ReaderOutput out = [&] {
        switch (format) {
            case ImportFormat::MobaXterm:
                return parse_mobaxterm(bytes, limits);
            case ImportFormat::SecureCRT:
                return parse_securecrt_xml(file.text, limits);
            case ImportFormat::SshConfig:
                return parse_ssh_config(file.text, limits);
            case ImportFormat::CSV:
                // CSV breaks out so that every path through the lambda returns a value.
                break;
        }
        return parse_csv(file.text, limits);
    }();
    // Said before what the reader found: it concerns every name in the file.
    if (auto said = encoding_warning(file)) {
        out.warnings.insert(out.warnings.begin(), std::move(*said));
        ++out.warnings_found;
    }
    // With 120 warnings found and 100 kept, this adds "20 more warnings left out".
    if (out.warnings_found > out.warnings.size()) {
        out.warnings.push_back(std::to_string(out.warnings_found - out.warnings.size()) +
                               " more warnings left out");
    }
    if (out.candidates_found > out.candidates.size()) {
        // With 5,000 found and 1,000 kept: "Showing the first 1000 of 5000 sessions; 4000 were
        // left out".
        const std::size_t shown = out.candidates.size(), found = out.candidates_found;
        out.warnings.push_back("Showing the first " + std::to_string(shown) + " of " +
                               std::to_string(found) + " sessions; " +
                               std::to_string(found - shown) + " were left out");
    }
    return out;
}

void mark_duplicates(std::vector<ImportCandidate>& candidates, const std::vector<Session>& stored) {
    std::unordered_set<std::string> known;
    known.reserve(stored.size());
    for (const auto& s : stored) known.insert(duplicate_key(s.host, s.port, s.username));
    for (auto& c : candidates) {
        // Every candidate gets a fresh temp_id, duplicate or not. A duplicate is also unselected,
        // so it is skipped unless the user selects it again.
        c.temp_id = Uuid::random_v4().to_text();
        if (!known.empty() && known.contains(duplicate_key(c.host, c.port, c.username))) {
            c.is_duplicate = true;
            c.selected = false;
        }
    }
}

Result<ImportPreview> import_preview(StoreHandle& h, std::string_view path,
                                     const std::optional<std::string>& format) {
    // The lock is checked before the file is read, so a locked vault reads nothing.
    if (auto r = require_unlocked(h); !r) return err(r.error());
    auto bytes = read_import_file(path, SessionStore::default_data_dir());
    if (!bytes) return err(bytes.error());
    auto chosen = choose_format(path, *bytes, format);
    if (!chosen) return err(chosen.error());

    ImportPreview preview;
    {
        ReaderOutput found = read_sessions(*chosen, *bytes);
        // Frees the file's bytes before the store is entered. left_out is taken before the
        // candidates are moved out of found.
        std::string().swap(*bytes);
        preview.left_out = found.left_out();
        preview.candidates = std::move(found.candidates);
        preview.warnings = std::move(found.warnings);
    }
    preview.format = *chosen;
    preview.source_file = source_file_name(path);
    // Only a copy of the stored sessions is taken inside the store. The comparison runs outside
    // it.
    auto stored = with_store(
        h, StoreUse::Plain,
        [](SessionStore& s) -> Result<std::vector<Session>> { return s.app_data().sessions; });
    if (!stored) return err(stored.error());
    mark_duplicates(preview.candidates, *stored);
    return preview;
}

Result<ImportResult> import_execute(StoreHandle& h,
                                    const std::vector<ImportCandidate>& candidates) {
    return with_store(h, StoreUse::Check, [&](SessionStore& s) -> Result<ImportResult> {
        if (!s.unlocked()) return err(std::string("vault is locked"));
        // One change for the whole import: saved whole, or not at all and said so.
        StoreChange change;
        change.data = s.app_data();
        ImportResult result = import_candidates(Placement(*change.data), candidates);
        // When nothing was made, nothing is committed, and the counts and errors are still
        // returned.
        if (result.imported + result.folders_created == 0) return result;
        // A failed commit returns only its error, and the counts of this run are dropped with the
        // change.
        if (auto saved = s.commit(std::move(change)); !saved) return err(saved.error());
        return result;
    });
}

}  // namespace kd
