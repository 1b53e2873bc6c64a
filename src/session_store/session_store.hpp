#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "crypto/crypto.hpp"
#include "session_store/records.hpp"

namespace kd {

// Credential name (a session id, or "__ai_api_key__" + provider) -> encrypted text.
using CredentialMap = std::unordered_map<std::string, std::string>;

using SteadyTime = std::chrono::steady_clock::time_point;
// The monotonic clock of the back-off and the idle lock; tests replace it.
using StoreClock = std::function<SteadyTime()>;

inline constexpr std::chrono::seconds AUTO_LOCK_TIMEOUT{1800};

// The content of "master.json".
struct MasterFile {
    std::string salt;                // base64 of 32 bytes
    std::string verification_token;  // form depends on kdf_version
    std::uint32_t kdf_version = 1;   // 2: Argon2id; below 2: legacy SHA-256
    std::optional<std::string> hint;
    bool operator==(const MasterFile&) const = default;
};

// Pretty JSON (two-space indent, no final newline); `hint` left out when absent.
std::string to_json_pretty(const MasterFile& m);
// {"passwords": {...}} in the map's iteration order.
std::string credentials_to_json_pretty(const CredentialMap& passwords);

// Strict readers; messages end with " at line {} column {}".
Result<MasterFile> master_file_from_text(std::string_view text);
Result<CredentialMap> credentials_from_text(std::string_view text);

// Everything the vault and data store keep. All fields are guarded by StoreHandle::mu.
class SessionStore {
  public:
    // Builds the store over `data_dir` (created 0700 when missing; a failure is reported on
    // standard error and the store opens all the same). Never fails.
    // A password change a crash interrupted is finished or undone first (a notice says which).
    static SessionStore open(const std::filesystem::path& data_dir);
    // The paths of `data_dir` and nothing read: the store of a folder another process holds.
    static SessionStore unopened(const std::filesystem::path& data_dir);
    // ".keldarion" under $HOME, else the passwd entry's home, else the relative ".keldarion".
    static std::filesystem::path default_data_dir();

    AppData app_data;
    std::filesystem::path data_dir;
    std::filesystem::path data_path;
    std::filesystem::path credentials_path;
    std::filesystem::path master_path;
    std::filesystem::path session_key_path;
    std::optional<SteadyTime> last_failed_attempt;
    std::optional<SteadyTime> last_activity;
    CredentialMap credential_map;
    std::uint32_t failed_attempts = 0;
    std::optional<VaultKey> vault_key;  // present means unlocked
    // Repairs made at open (data files moved aside, an interrupted password change finished
    // or undone): told to the user once, unlocked.
    std::vector<std::string> set_aside_notices;
    StoreClock clock = [] { return std::chrono::steady_clock::now(); };
    // Set on a store whose folder another process holds: every write fails with this text.
    std::optional<std::string> writes_refused;

    SteadyTime now() const { return clock(); }
    bool unlocked() const { return vault_key.has_value(); }
    // The idle clock: set by the operations that use the vault key.
    void mark_activity() { last_activity = now(); }

    // Any present key is zeroed first. Neither touches last_activity.
    void set_vault_key(const VaultKey& key);
    void clear_vault_key();

    // Writes "data.json" then "credentials.json" from memory; stops at the first failure.
    Result<void> persist();
    // Applies `change` to the data and credentials in memory and persists them. When the save
    // fails, memory goes back to what it was (and what the files still hold), so nothing the
    // user was told had failed shows, or is written by a later save.
    template <class F>
    Result<void> update(F&& change) {
        AppData data_before = app_data;
        CredentialMap credentials_before = credential_map;
        change();
        auto r = persist();
        if (!r) {
            app_data = std::move(data_before);
            credential_map = std::move(credentials_before);
            // "data.json" may have been replaced before "credentials.json" failed.
            (void)persist();
        }
        return r;
    }
    // Create or truncate, mode 0600; "data.json", "credentials.json" and "master.json" are
    // always replaced through a temporary file instead. The error is the system's text.
    Result<void> write_store_file(const std::filesystem::path& path, std::string_view text);
    // Through "<stem>.tmp" beside the target, flushed, then renamed over it.
    Result<void> write_store_file_atomic(const std::filesystem::path& path, std::string_view text);
    // "Failed to read master.json: {}" / "Failed to parse master.json: {}".
    Result<MasterFile> read_master_file() const;
};

// What a second process on a data folder another one holds is told.
inline constexpr std::string_view kAlreadyRunningText =
    "Keldarion is already running for this user";

// The store behind the one lock that every store operation holds for its whole run.
class StoreHandle {
  public:
    std::mutex mu;
    SessionStore store;
    // An exclusive flock on "keldarion.lock" in the data folder, held while the handle lives:
    // two processes writing one folder would each overwrite what the other saved.
    UniqueFd folder_lock;
    // Set when another process holds the folder: nothing was read, and nothing may be written.
    std::optional<std::string> lock_error;
};

// nullopt: the data folder follows $HOME (SessionStore::default_data_dir). When another
// process holds the folder, the handle's store is empty and `lock_error` says why.
std::shared_ptr<StoreHandle> open_store(std::optional<std::filesystem::path> data_dir);

// "credentials.json" and "master.json" replaced as one change (a password change, a vault
// upgrade): both new files are written beside the old ones first ("credentials.new", then
// "master.new", whose arrival commits the change), then renamed into place. On an error the
// old pair is left whole, unless `committed` says the new one is on disk already (the next
// start finishes it), in which case the caller goes on with the new key and credentials.
Result<void> replace_vault_files(SessionStore& s, std::string_view credentials_text,
                                 std::string_view master_text, bool& committed);

// --- Vault operations ------------------------------------------------------------------

// Trims Unicode white space at both ends; an empty result is no hint.
std::optional<std::string> normalize_hint(const std::optional<std::string>& hint);
// The hint is kept in plain text and shown to anyone: it must not hold the password.
inline constexpr std::string_view kHintHoldsPasswordText =
    "The hint must not contain the password.";
// True when the (stored form of the) hint contains a non-empty password, ignoring ASCII case.
bool hint_reveals_password(const std::optional<std::string>& hint, std::string_view password);

// The back-off after wrong master passwords: "Too many failed attempts. Please wait {}
// seconds." while the wait since the last wrong one has not passed. Changes nothing.
Result<void> check_backoff(const SessionStore& s);
// A wrong password: counts it and restamps the wait.
void record_failed_attempt(SessionStore& s);
// A right password: the counters go back to zero.
void reset_failed_attempts(SessionStore& s);

struct PasswordCheck {
    bool matched = false;
    VaultKey key;  // derived under the file's scheme, matched or not
};
// Checks `password` against `master` under its scheme ("Invalid salt: {}", "KDF task
// failed: {}", "Legacy KDF task failed: {}").
Result<PasswordCheck> verify_password(std::string_view password, const MasterFile& master);

struct MasterPasswordCheck {
    MasterFile master;
    PasswordCheck check;
};
// The back-off, then `password` against "master.json": a wrong one is counted as a failed
// attempt, a right one resets the count.
Result<MasterPasswordCheck> check_master_password(SessionStore& s, std::string_view password);

// Locks the vault when more than AUTO_LOCK_TIMEOUT passed since last_activity. Caller holds
// the store lock.
void check_auto_lock(SessionStore& s);
// Takes the lock briefly: nothing when unlocked after the idle check, else "vault is locked".
Result<void> require_unlocked(StoreHandle& h);

// Re-encrypts every credential from `old_key` to `new_key`. Entries that do not decrypt
// under `old_key` are carried unchanged, each with one warning line appended to `warnings`
// (when given). An encryption failure returns its text and no map.
Result<CredentialMap> carry_forward_credentials(const CredentialMap& credentials,
                                                const VaultKey& old_key, const VaultKey& new_key,
                                                std::vector<std::string>* warnings = nullptr);

// How an operation meets the idle lock.
enum class StoreUse {
    Plain,   // the lock only: the same whether locked or not, the idle clock left alone
    Check,   // the idle check first; the idle clock left alone
    Active,  // the idle check first, and a success restarts the idle clock
};

// The prologue of every store operation: `fn(SessionStore&)` runs under the store lock for its
// whole run, with the idle check and the activity mark as `use` says (a success being a
// `Result` with a value).
template <class F>
auto with_store(StoreHandle& h, StoreUse use, F&& fn) {
    std::lock_guard lk(h.mu);
    if (use != StoreUse::Plain) check_auto_lock(h.store);
    auto r = std::forward<F>(fn)(h.store);
    if constexpr (requires { r.has_value(); }) {
        if (use == StoreUse::Active && r.has_value()) h.store.mark_activity();
    }
    return r;
}

// The vault's own operations, each under the store lock.
bool vault_exists(StoreHandle& h);
// A first master password: "A master password is already set up. Reset it before setting up
// a new one." when there is one. Leaves the vault unlocked.
Result<void> setup_vault(StoreHandle& h, std::string_view password,
                         const std::optional<std::string>& hint);
// False for a wrong password; a legacy vault is upgraded to Argon2id on the way.
Result<bool> unlock_vault(StoreHandle& h, std::string_view password);
// After the idle check.
bool vault_unlocked(StoreHandle& h);
// The set-aside notices, once: while unlocked they are handed over and forgotten; while
// locked the list is empty and they wait.
std::vector<std::string> take_set_aside_notices(StoreHandle& h);

}  // namespace kd
