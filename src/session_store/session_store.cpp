#include "session_store/session_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/private_files.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

std::string folder_not_created_text(const fs::path& dir, const std::string& cause) {
    return "Could not create the data folder " + dir.string() + ": " + cause;
}

// A data file that exists but cannot be used is moved aside, never overwritten by the first
// save: "data.json" -> "data.json.corrupt-20240131T120000Z". Returns what to tell the user.
std::string set_aside(const fs::path& path, const std::string& why) {
    const std::string name = path.filename().string();
    auto target = move_aside(path);
    if (!target) {
        std::fprintf(stderr, "Could not read %s (%s) nor move it aside: %s\n", path.c_str(),
                     why.c_str(), target.error().c_str());
        return "\"" + name + "\" could not be read (" + why + ") and is left at " + path.string() +
               ". What it holds is not shown; keep the file.";
    }
    std::fprintf(stderr, "Could not read %s (%s); kept it as %s\n", path.c_str(), why.c_str(),
                 target->c_str());
    return "\"" + name + "\" could not be read (" + why + ") and was set aside as " +
           target->string() + ". What it holds is not shown; keep that file, it is not lost.";
}

// Text that was read whole and does not parse: set aside, noted, and memory takes `empty`.
template <class T, class Parse>
void parse_or_set_aside(std::vector<std::string>& notices, const fs::path& path,
                        const std::string& text, Parse parse, T& into) {
    if (utf8_error(text))
        return notices.push_back(set_aside(path, "stream did not contain valid UTF-8"));
    auto value = parse(text);
    if (!value) return notices.push_back(set_aside(path, value.error()));
    into = std::move(*value);
}

}  // namespace

fs::path SessionStore::default_data_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".keldarion";
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return fs::path(found->pw_dir) / ".keldarion";
    return fs::path(".keldarion");
}

SessionStore SessionStore::unopened(const fs::path& data_dir, std::optional<std::string> refusal) {
    SessionStore s;
    s.data_dir_ = data_dir;
    s.data_path_ = data_dir / "data.json";
    s.credentials_path_ = data_dir / "credentials.json";
    s.master_path_ = data_dir / "master.json";
    s.session_key_path_ = data_dir / "session.key";
    s.writes_refused_ = std::move(refusal);
    return s;
}

SessionStore SessionStore::open(const fs::path& data_dir) {
    SessionStore s = unopened(data_dir);
    if (auto r = ensure_private_dir(data_dir); !r) {
        std::fprintf(stderr, "Failed to create data directory %s: %s\n", data_dir.c_str(),
                     r.error().c_str());
        std::error_code ec;
        if (!fs::is_directory(data_dir, ec)) {
            // Nothing can be saved, and the first set-up says why instead of a missing file.
            s.writes_refused_ = folder_not_created_text(data_dir, r.error());
            return s;
        }
        // There, but not ours to change: what it holds is shown, and no change is written
        // (without the folder's lock two processes could write it).
        const std::string cause =
            ::access(data_dir.c_str(), W_OK | X_OK) != 0 ? os_error_text(errno) : r.error();
        s.folder_read_only_ = true;
        s.writes_refused_ =
            "Not saved: the data folder " + data_dir.string() + " is read-only (" + cause + ")";
        s.lock_notices_.push_back("The data folder " + data_dir.string() + " is read-only (" +
                                  cause +
                                  "): what it holds is shown, but changes cannot be saved.");
    }
    s.repair_unfinished_change(true);
    // An error reading them is no damage: every operation tries again, and fails until one can.
    (void)s.load_files(true, true);
    return s;
}

Result<std::optional<std::string>> read_store_file(const fs::path& path) {
    const auto failed = [&](int e) {
        return err("Failed to read " + path.filename().string() + ": " + os_error_text(e));
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        // Missing only when there is no entry at all: a link to nothing is not an empty store.
        struct stat st;
        if (e == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
            return std::optional<std::string>();
        return failed(e);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

Result<void> SessionStore::load_files(bool data, bool credentials) {
    if (unread_) {
        data = data || unread_->data;
        credentials = credentials || unread_->credentials;
    }
    // Both are read before memory changes, and before anything is set aside: an error on the
    // second leaves the first as it was too.
    Result<std::optional<std::string>> data_text = std::optional<std::string>();
    Result<std::optional<std::string>> credentials_text = std::optional<std::string>();
    if (data) data_text = read_store_file(data_path_);
    if (data_text && credentials) credentials_text = read_store_file(credentials_path_);
    if (!data_text || !credentials_text) {
        std::string why = !data_text ? data_text.error() : credentials_text.error();
        std::fprintf(stderr, "%s\n", why.c_str());
        unread_ = UnreadFiles{data, credentials, std::move(why)};
        return err(unread_->error);
    }
    unread_.reset();
    if (data) {
        app_data_ = {};
        if (*data_text)
            parse_or_set_aside(set_aside_notices_, data_path_, **data_text, app_data_from_text,
                               app_data_);
    }
    if (credentials) {
        credential_map_.clear();
        if (*credentials_text)
            parse_or_set_aside(set_aside_notices_, credentials_path_, **credentials_text,
                               credentials_from_text, credential_map_);
    }
    return {};
}

void SessionStore::set_vault_key(const VaultKey& key) {
    clear_vault_key();
    vault_key_.emplace(key);
}

void SessionStore::clear_vault_key() {
    if (vault_key_) vault_key_->wipe();
    vault_key_.reset();
    if (pending_upgrade_) pending_upgrade_->key.wipe();
    pending_upgrade_.reset();
}

Result<MasterFile> SessionStore::read_master_file() {
    auto read = read_store_file(master_path_);
    if (!read) return err(read.error());
    if (!*read) return err("Failed to read master.json: " + os_error_text(ENOENT));
    const std::string& text = **read;
    if (utf8_error(text))
        return err(std::string("Failed to read master.json: stream did not contain valid UTF-8"));
    auto m = master_file_from_text(text);
    if (!m) return err("Failed to parse master.json: " + m.error());
    return m;
}

Result<void> SessionStore::prepare() {
    if (unfinished_) repair_unfinished_change(false);
    if (unread_) return load_files(false, false);
    return {};
}

std::vector<std::string> SessionStore::take_notices() {
    std::vector<std::string> out;
    out.swap(lock_notices_);
    if (unlocked()) {
        out.insert(out.end(), set_aside_notices_.begin(), set_aside_notices_.end());
        set_aside_notices_.clear();
    }
    return out;
}

std::shared_ptr<StoreHandle> open_store(std::optional<fs::path> data_dir) {
    auto h = std::make_shared<StoreHandle>();
    const fs::path dir = data_dir ? *data_dir : SessionStore::default_data_dir();
    auto refuse = [&](std::string why) {
        h->lock_error = std::move(why);
        h->store = SessionStore::unopened(dir, h->lock_error);
        return h;
    };
    // The lock comes before anything is read or repaired. A folder that cannot be made cannot
    // be written either: the store opens (SessionStore::open says why on every write).
    if (ensure_private_dir(dir)) {
        auto lock = FolderLock::take(dir);
        if (!lock) return refuse(lock.error());
        h->folder_lock = std::move(*lock);
    }
    h->store = SessionStore::open(dir);
    return h;
}

}  // namespace kd
