#include "session_store/session_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "core/private_files.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

// A data file that exists but cannot be used is moved aside, never overwritten by the first
// save: "data.json" -> "data.json.corrupt-20240131T120000Z". Returns what to tell the user.
std::string set_aside(const fs::path& path, const std::string& why) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    fs::path target;
    for (int n = 0;; ++n) {
        std::string name =
            path.filename().string() + ".corrupt-" + stamp + (n ? "-" + std::to_string(n) : "");
        target = path.parent_path() / name;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(target, ec))) break;
    }
    std::error_code ec;
    fs::rename(path, target, ec);
    const std::string name = path.filename().string();
    if (ec) {
        std::fprintf(stderr, "Could not read %s (%s) nor move it aside: %s\n", path.c_str(),
                     why.c_str(), ec.message().c_str());
        return "\"" + name + "\" could not be read (" + why + ") and is left at " + path.string() +
               ". What it holds is not shown; keep the file.";
    }
    std::fprintf(stderr, "Could not read %s (%s); kept it as %s\n", path.c_str(), why.c_str(),
                 target.c_str());
    return "\"" + name + "\" could not be read (" + why + ") and was set aside as " +
           target.string() + ". What it holds is not shown; keep that file, it is not lost.";
}

// Reads a data file as UTF-8 text. nullopt when it does not exist; an error text when it
// exists and cannot be read.
Result<std::optional<std::string>> read_data_file(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return std::optional<std::string>();
    auto text = read_file_text(path);
    if (!text) return err(text.error());
    if (utf8_error(*text)) return err(std::string("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(*text));
}

// Reads a store file into `into`; one that cannot be read or parsed is set aside and noted,
// and a missing one leaves `into` as it is.
template <class T, class Parse>
void load_or_set_aside(SessionStore& s, const fs::path& path, Parse parse, T& into) {
    auto text = read_data_file(path);
    if (!text) return s.set_aside_notices.push_back(set_aside(path, text.error()));
    if (!*text) return;
    auto value = parse(**text);
    if (!value) return s.set_aside_notices.push_back(set_aside(path, value.error()));
    into = std::move(*value);
}

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// "master.json" -> "master.new": the file a two-file replacement writes first.
fs::path pending_path(const fs::path& target) {
    fs::path p = target;
    p.replace_extension("new");
    return p;
}

Result<void> rename_into_place(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return err(os_error_text(errno));
    sync_dir(to.parent_path());
    return {};
}

// A replacement of "credentials.json" and "master.json" that a crash cut short: with
// "master.new" there the change was whole on disk and is finished; without it, it is undone.
void finish_vault_replacement(SessionStore& s) {
    const fs::path credentials_new = pending_path(s.credentials_path);
    const fs::path master_new = pending_path(s.master_path);
    if (entry_exists(master_new)) {
        Result<void> r;
        if (entry_exists(credentials_new))
            r = rename_into_place(credentials_new, s.credentials_path);
        if (r) r = rename_into_place(master_new, s.master_path);
        if (!r) {
            std::fprintf(stderr, "Could not finish an interrupted master password change: %s\n",
                         r.error().c_str());
            s.set_aside_notices.push_back(
                "A change of the master password was interrupted and could not be finished (" +
                r.error() + "). Keep the files \"" + master_new.filename().string() + "\" and \"" +
                credentials_new.filename().string() + "\" in " + s.data_dir.string() + ".");
            return;
        }
        s.set_aside_notices.push_back(
            "A change of the master password was interrupted and has now been finished: the "
            "vault opens with the new password.");
        return;
    }
    if (entry_exists(credentials_new)) {
        ::unlink(credentials_new.c_str());
        sync_dir(s.data_dir);
        s.set_aside_notices.push_back(
            "A change of the master password was interrupted before it was saved and has been "
            "undone: the vault still opens with the previous password.");
    }
}

}  // namespace

Result<void> replace_vault_files(SessionStore& s, std::string_view credentials_text,
                                 std::string_view master_text, bool& committed) {
    committed = false;
    if (s.writes_refused) return err(*s.writes_refused);
    const fs::path credentials_new = pending_path(s.credentials_path);
    const fs::path master_new = pending_path(s.master_path);
    // "master.new" goes first: without it a start takes the old pair.
    auto undo = [&] {
        ::unlink(master_new.c_str());
        ::unlink(credentials_new.c_str());
        sync_dir(s.data_dir);
    };
    if (auto r = write_private_file_atomic(credentials_new, credentials_text); !r) {
        undo();
        return r;
    }
    if (auto r = write_private_file_atomic(master_new, master_text); !r) {
        undo();
        return r;
    }
    if (auto r = rename_into_place(credentials_new, s.credentials_path); !r) {
        undo();
        return r;
    }
    // The new credentials are in place: the change can only go forward now, here or at the
    // next start.
    committed = true;
    for (int attempt = 0;; ++attempt) {
        auto r = rename_into_place(master_new, s.master_path);
        if (r || attempt == 2) return r;
    }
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

SessionStore SessionStore::unopened(const fs::path& data_dir) {
    SessionStore s;
    s.data_dir = data_dir;
    s.data_path = data_dir / "data.json";
    s.credentials_path = data_dir / "credentials.json";
    s.master_path = data_dir / "master.json";
    s.session_key_path = data_dir / "session.key";
    return s;
}

SessionStore SessionStore::open(const fs::path& data_dir) {
    if (auto r = ensure_private_dir(data_dir); !r)
        std::fprintf(stderr, "Failed to create data directory %s: %s\n", data_dir.c_str(),
                     r.error().c_str());
    SessionStore s = unopened(data_dir);
    finish_vault_replacement(s);
    load_or_set_aside(s, s.data_path, app_data_from_text, s.app_data);
    load_or_set_aside(s, s.credentials_path, credentials_from_text, s.credential_map);
    return s;
}

void SessionStore::set_vault_key(const VaultKey& key) {
    clear_vault_key();
    vault_key.emplace(key);
}

void SessionStore::clear_vault_key() {
    if (vault_key) vault_key->wipe();
    vault_key.reset();
}

Result<void> SessionStore::write_store_file(const fs::path& path, std::string_view text) {
    if (writes_refused) return err(*writes_refused);
    // The vault's own files are never written in place: a failure halfway would lose them.
    if (path == data_path || path == credentials_path || path == master_path)
        return write_private_file_atomic(path, text);
    return write_private_file(path, text);
}

Result<void> SessionStore::write_store_file_atomic(const fs::path& path, std::string_view text) {
    if (writes_refused) return err(*writes_refused);
    return write_private_file_atomic(path, text);
}

Result<void> SessionStore::persist() {
    // Both files are replaced through a temporary file: a write that fails halfway must not
    // leave a truncated file behind.
    if (auto r = write_store_file_atomic(data_path, to_json_pretty(app_data)); !r) return r;
    return write_store_file_atomic(credentials_path, credentials_to_json_pretty(credential_map));
}

Result<MasterFile> SessionStore::read_master_file() const {
    auto text = read_file_text(master_path);
    if (!text) return err("Failed to read master.json: " + text.error());
    if (utf8_error(*text))
        return err(std::string("Failed to read master.json: stream did not contain valid UTF-8"));
    auto m = master_file_from_text(*text);
    if (!m) return err("Failed to parse master.json: " + m.error());
    return m;
}

std::shared_ptr<StoreHandle> open_store(std::optional<fs::path> data_dir) {
    auto h = std::make_shared<StoreHandle>();
    const fs::path dir = data_dir ? *data_dir : SessionStore::default_data_dir();
    // The lock comes before anything is read or repaired. A folder where no lock file can be
    // made cannot be written either: the store opens as before and its writes fail.
    if (ensure_private_dir(dir)) {
        const fs::path lock_path = dir / "keldarion.lock";
        UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        int rc = -1;
        if (fd) {
            do {
                rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
            } while (rc != 0 && errno == EINTR);
        }
        if (fd && rc != 0 && errno == EWOULDBLOCK) {
            h->lock_error = std::string(kAlreadyRunningText);
            h->store = SessionStore::unopened(dir);
            h->store.writes_refused = h->lock_error;
            return h;
        }
        if (rc == 0) h->folder_lock = std::move(fd);
    }
    h->store = SessionStore::open(dir);
    return h;
}

}  // namespace kd
