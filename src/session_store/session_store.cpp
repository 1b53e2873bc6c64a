#include "session_store/session_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Text read whole as a `T`; the error says why it is none (what is then set aside).
template <class T, class Parse>
Result<T> parse_store_text(const std::string& text, Parse parse) {
    if (utf8_error(text)) return err(std::string("stream did not contain valid UTF-8"));
    return parse(text);
}

}  // namespace

void SessionStore::set_aside(const fs::path& path, const std::string& why) {
    const std::string name = path.filename().string();
    auto target = move_aside(path);
    if (!target) {
        std::fprintf(stderr, "Could not read %s (%s) nor move it aside: %s\n", path.c_str(),
                     why.c_str(), target.error().c_str());
        const std::string reason = "\"" + name + "\" could not be read (" + why +
                                   ") nor set aside (" + target.error() + "): it is left at " +
                                   path.string();
        keep_in_place(path, reason);
        set_aside_notices_.push_back(reason +
                                     ". What it holds is not shown; keep the file. Nothing is "
                                     "saved over it while it is there.");
        return;
    }
    std::fprintf(stderr, "Could not read %s (%s); kept it as %s\n", path.c_str(), why.c_str(),
                 target->c_str());
    set_aside_notices_.push_back("\"" + name + "\" could not be read (" + why +
                                 ") and was set aside as " + target->string() +
                                 ". What it holds is not shown; keep that file, it is not lost.");
}

void SessionStore::keep_in_place(const fs::path& path, std::string reason) {
    std::erase_if(left_in_place_, [&](const LeftInPlace& l) { return l.path == path; });
    left_in_place_.push_back({path, std::move(reason)});
}

std::optional<std::string> SessionStore::kept_in_place(const fs::path& path) {
    auto it = std::find_if(left_in_place_.begin(), left_in_place_.end(),
                           [&](const LeftInPlace& l) { return l.path == path; });
    if (it == left_in_place_.end()) return std::nullopt;
    // Moved away or removed by the user: a write loses nothing any more.
    if (!entry_exists(path)) {
        left_in_place_.erase(it);
        return std::nullopt;
    }
    return it->reason;
}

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
    auto made = ensure_private_dir(data_dir);
    if (!made) {
        std::fprintf(stderr, "Failed to create data directory %s: %s\n", data_dir.c_str(),
                     made.error().c_str());
        std::error_code ec;
        if (!fs::is_directory(data_dir, ec)) {
            // Nothing can be saved, and the first set-up says why instead of a missing file.
            s.writes_refused_ = folder_not_created_text(data_dir, made.error());
            return s;
        }
    }
    // There, but not ours to change (a read-only mount, or a folder its owner made read-only):
    // what it holds is shown, and no change is written (without the folder's lock two
    // processes could write it).
    std::optional<std::string> cause = folder_read_only_cause(data_dir);
    if (!made && !cause) cause = made.error();
    if (cause) {
        s.folder_read_only_ = true;
        s.writes_refused_ =
            "Not saved: the data folder " + data_dir.string() + " is read-only (" + *cause + ")";
        s.lock_notices_.push_back("The data folder " + data_dir.string() + " is read-only (" +
                                  *cause +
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
        // An open that failed otherwise (EMFILE) on a name with nothing under it found nothing
        // either: there is nothing that could be lost.
        if (!entry_exists(path)) return std::optional<std::string>();
        return failed(e);
    }
    auto text = read_whole(fd.get());
    if (!text) return failed(text.error());
    return std::optional<std::string>(std::move(*text));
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
    // What is read now is judged anew.
    std::erase_if(left_in_place_, [&](const LeftInPlace& l) {
        return (data && l.path == data_path_) || (credentials && l.path == credentials_path_);
    });
    // What parses, memory takes; text read whole that does not parse is set aside.
    auto take = [this](const fs::path& path, const std::optional<std::string>& text, auto parse,
                       auto& into) {
        into = {};
        if (!text) return;
        auto v = parse_store_text<std::decay_t<decltype(into)>>(*text, parse);
        if (v)
            into = std::move(*v);
        else
            set_aside(path, v.error());
    };
    if (data) take(data_path_, *data_text, app_data_from_text, app_data_);
    if (credentials)
        take(credentials_path_, *credentials_text, credentials_from_text, credential_map_);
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
    // The lock comes before anything is read or repaired. A folder that cannot be made or
    // written takes no change: the store opens (SessionStore::open says why on every write).
    if (ensure_private_dir(dir) && !folder_read_only_cause(dir)) {
        auto lock = FolderLock::take(dir);
        if (!lock) return refuse(lock.error());
        h->folder_lock = std::move(*lock);
    }
    h->store = SessionStore::open(dir);
    return h;
}

}  // namespace kd
