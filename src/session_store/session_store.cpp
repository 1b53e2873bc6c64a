#include "session_store/session_store.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <system_error>

#include "core/private_files.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

std::string folder_not_created_text(const fs::path& dir, const std::string& cause) {
    return "Could not create the data folder " + dir.string() + ": " + cause;
}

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
    SessionStore s = unopened(data_dir);
    if (auto r = ensure_private_dir(data_dir); !r) {
        std::fprintf(stderr, "Failed to create data directory %s: %s\n", data_dir.c_str(),
                     r.error().c_str());
        // Nothing can be saved, and the first set-up says why instead of a missing file.
        s.writes_refused = folder_not_created_text(data_dir, r.error());
        return s;
    }
    s.repair_unfinished_change(true);
    s.load_files(true, true);
    return s;
}

void SessionStore::load_files(bool data, bool credentials) {
    if (data) {
        app_data = {};
        load_or_set_aside(*this, data_path, app_data_from_text, app_data);
    }
    if (credentials) {
        credential_map.clear();
        load_or_set_aside(*this, credentials_path, credentials_from_text, credential_map);
    }
}

void SessionStore::set_vault_key(const VaultKey& key) {
    clear_vault_key();
    vault_key.emplace(key);
}

void SessionStore::clear_vault_key() {
    if (vault_key) vault_key->wipe();
    vault_key.reset();
    if (pending_upgrade) pending_upgrade->key.wipe();
    pending_upgrade.reset();
}

Result<MasterFile> SessionStore::read_master_file() {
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
    auto refuse = [&](std::string why) {
        h->lock_error = std::move(why);
        h->store = SessionStore::unopened(dir);
        h->store.writes_refused = h->lock_error;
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
