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
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "crypto/crypto.hpp"
#include "session_store/folder_lock.hpp"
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

// What a change was, for what the next start says when a crash cut it short.
enum class ChangeKind { Data, PasswordChange, VaultUpgrade, Reset };

// One change of the store's files, made whole or not at all: every file it touches is written
// whole beside the old one ("<stem>.new"), one atomic step commits it (the rename of a small
// journal naming those files; with a single file its own rename), then the files are switched
// in and the journal goes. The next start finishes a committed change and discards the rest.
struct StoreChange {
    ChangeKind kind = ChangeKind::Data;
    std::optional<AppData> data;               // new "data.json"
    std::optional<CredentialMap> credentials;  // new "credentials.json"
    std::optional<MasterFile> master;          // new "master.json"
    std::optional<std::string> session_key;    // new "session.key"
    bool remove_master = false;
    bool remove_session_key = false;
};

// Everything the vault and data store keep, guarded by StoreHandle::mu. Its state is its own:
// what it holds is read through the accessors, and changes only by the operations below, the
// files by one way (commit).
class SessionStore {
  public:
    // Builds the store over `data_dir` (created 0700 when missing; a failure is reported on
    // standard error and the store opens all the same). Never fails. A folder that is there
    // but cannot be written is read, said once, and every change refused.
    // A change a crash interrupted is finished or undone first (a notice says so where the
    // user would want to know), and stray temporary files are removed.
    static SessionStore open(const std::filesystem::path& data_dir);
    // The paths of `data_dir` and nothing read: the store of a folder another process holds.
    // Every write fails with `refusal`.
    static SessionStore unopened(const std::filesystem::path& data_dir,
                                 std::optional<std::string> refusal = std::nullopt);
    // ".keldarion" under $HOME, else the passwd entry's home, else the relative ".keldarion".
    static std::filesystem::path default_data_dir();

    const AppData& app_data() const { return app_data_; }
    const CredentialMap& credential_map() const { return credential_map_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& data_path() const { return data_path_; }
    const std::filesystem::path& credentials_path() const { return credentials_path_; }
    const std::filesystem::path& master_path() const { return master_path_; }
    const std::filesystem::path& session_key_path() const { return session_key_path_; }
    // Present means unlocked.
    const std::optional<VaultKey>& vault_key() const { return vault_key_; }
    std::uint32_t failed_attempts() const { return failed_attempts_; }
    const std::optional<SteadyTime>& last_failed_attempt() const { return last_failed_attempt_; }
    const std::optional<SteadyTime>& last_activity() const { return last_activity_; }
    // Set on a store whose folder another process holds, or that cannot be made, or that is
    // read-only: every write fails with this text.
    const std::optional<std::string>& writes_refused() const { return writes_refused_; }
    // The folder is there and is read as usual, but cannot be written.
    bool folder_read_only() const { return folder_read_only_; }

    void set_clock(StoreClock clock) { clock_ = std::move(clock); }
    SteadyTime now() const { return clock_(); }
    bool unlocked() const { return vault_key_.has_value(); }
    // The idle clock: set by the operations that use the vault key.
    void mark_activity() { last_activity_ = now(); }

    // Any present key is zeroed first (clearing drops a pending upgrade too). Neither touches
    // last_activity.
    void set_vault_key(const VaultKey& key);
    void clear_vault_key();

    // A legacy vault unlocked where its upgrade could not be saved: the new key, salt and
    // verifier wait for the next change, which carries them along.
    struct PendingUpgrade {
        VaultKey key;
        std::string salt;
        std::string verification_token;
    };
    void set_pending_upgrade(PendingUpgrade upgrade) { pending_upgrade_ = std::move(upgrade); }

    // Applies `change(AppData&, CredentialMap&)` to copies of the data and credentials and
    // saves them as one change; memory takes them only once the change has committed, so a
    // change that was not saved is nowhere, on disk or in memory.
    template <class F>
    Result<void> update(F&& change) {
        StoreChange c;
        c.data = app_data_;
        c.credentials = credential_map_;
        change(*c.data, *c.credentials);
        // Only a file whose content changes is written.
        if (*c.data == app_data_) c.data.reset();
        if (*c.credentials == credential_map_) c.credentials.reset();
        return commit(std::move(c));
    }
    // Every change of the store's files goes through here (see StoreChange). Before the commit
    // a failure leaves disk and memory as they were and answers "Not saved: {cause}"; once
    // committed the answer is success, memory takes the new data and credentials (and the
    // vault key of a pending upgrade that rode along), and what is left to do is finished by
    // the next store operation or the next start.
    Result<void> commit(StoreChange change);
    // "Failed to read master.json: {}" / "Failed to parse master.json: {}".
    Result<MasterFile> read_master_file();

    // What every operation does first (with_store): a change left unfinished is tried again,
    // and files a read error left unread are read again; the error while they stay unread.
    Result<void> prepare();
    // The repair notices, once: those of the vault itself at any time, so the lock screen can
    // say them; the set-aside ones only while unlocked (until then they wait).
    std::vector<std::string> take_notices();

    // The back-off's counters: a wrong password counts and restamps the wait; a right one
    // starts them again.
    void count_failed_attempt();
    void clear_failed_attempts();
    // The idle lock: locks the vault (the key wiped, the stamp gone) when more than
    // AUTO_LOCK_TIMEOUT passed since last_activity; true when it did.
    bool lock_if_idle();

  private:
    // Finishes a change a crash (or a failed step after its commit) left behind, or discards
    // one that never committed; notes what the user should hear. At open it also removes the
    // stray temporary files of the folder. Later, memory takes what it switched in (see
    // unfinished_).
    void repair_unfinished_change(bool at_open);
    // Memory takes the files a repair after the start switched in (or, with no journal left,
    // all of them): the data, the credentials, and the master file's word on the vault key.
    void reload_switched_in(bool data, bool credentials, bool master);
    // Reads "data.json" and "credentials.json" (those asked for, and those a failed read left
    // to read again) into memory: a missing file is empty, text that does not parse is set
    // aside and noted. An error reading either is no damage: memory keeps what it held, the
    // error is kept in `unread_`, and nothing is set aside.
    Result<void> load_files(bool data, bool credentials);
    // A file that exists but cannot be used is moved aside, never overwritten by the next save
    // ("data.json" -> "data.json.corrupt-20240131T120000Z"), and the user told. One that cannot
    // be moved is kept in place: no change writes over it while it is there.
    void set_aside(const std::filesystem::path& path, const std::string& why);
    void keep_in_place(const std::filesystem::path& path, std::string reason);
    // Why `path` must not be written: a damaged file kept in place that is still there.
    std::optional<std::string> kept_in_place(const std::filesystem::path& path);

    AppData app_data_;
    CredentialMap credential_map_;
    std::filesystem::path data_dir_;
    std::filesystem::path data_path_;
    std::filesystem::path credentials_path_;
    std::filesystem::path master_path_;
    std::filesystem::path session_key_path_;
    std::optional<SteadyTime> last_failed_attempt_;
    std::optional<SteadyTime> last_activity_;
    std::uint32_t failed_attempts_ = 0;
    std::optional<VaultKey> vault_key_;
    // Repairs made at open: data files moved aside, told to the user once, unlocked.
    std::vector<std::string> set_aside_notices_;
    // Repairs of the vault itself (an interrupted password change, reset or upgrade finished
    // or undone) and the state of the folder: they hold no secret and are told on the lock
    // screen, before unlocking.
    std::vector<std::string> lock_notices_;
    StoreClock clock_ = [] { return std::chrono::steady_clock::now(); };
    std::optional<std::string> writes_refused_;
    bool folder_read_only_ = false;
    std::optional<PendingUpgrade> pending_upgrade_;
    // Files memory does not hold because reading them failed: every operation reads them again
    // first, and until that works none runs and nothing is saved.
    struct UnreadFiles {
        bool data = false;
        bool credentials = false;
        std::string error;  // "Failed to read data.json: Too many open files"
    };
    std::optional<UnreadFiles> unread_;
    // Damaged files that could not be set aside, each with what the user was told of it: every
    // change that would write one is refused with that reason while it is still there.
    struct LeftInPlace {
        std::filesystem::path path;
        std::string reason;
    };
    std::vector<LeftInPlace> left_in_place_;
    // Set when a committed change could not be switched in completely: the journal is still
    // there, every store operation tries to finish it first (and memory then takes the files
    // it switched in), and nothing is written until it is finished or no journal is left.
    // A record that could not be be read at all says no kind: it is a read error, and nothing
    // is known of the change it may hold.
    struct UnfinishedChange {
        std::optional<ChangeKind> kind;
        std::string cause;  // why the last try failed ("credentials.json: Permission denied")
    };
    std::optional<UnfinishedChange> unfinished_;
    // The user was told that a change could not be finished: they hear the end of it.
    bool unfinished_told_ = false;
};

// Every store file is read through here: nullopt when it does not exist (no entry at all, even
// where the open failed for another reason);
// an error opening or reading it, "Failed to read {name}: {system's words}", is never damage.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path);

// The store behind the one lock that every store operation holds for its whole run.
class StoreHandle {
  public:
    std::mutex mu;
    SessionStore store;
    // The data folder, held while the handle lives.
    FolderLock folder_lock;
    // Set when the folder could not be taken (another process holds it): nothing was read,
    // and nothing may be written. What the user is told.
    std::optional<std::string> lock_error;
};

// nullopt: the data folder follows $HOME (SessionStore::default_data_dir). When another
// process holds the folder, the handle's store is empty and `lock_error` says why.
std::shared_ptr<StoreHandle> open_store(std::optional<std::filesystem::path> data_dir);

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
// Whether `key` opens the vault `master` describes, under its scheme.
bool key_opens(const MasterFile& master, const VaultKey& key);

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

template <class T>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<tl::expected<T, std::string>> = true;

// The prologue of every store operation: `fn(SessionStore&)` runs under the store lock for its
// whole run, after SessionStore::prepare, with the idle check and the activity mark as `use`
// says (a success being a `Result` with a value). While prepare fails (files a read error left
// unread) an operation that answers a `Result` answers that error instead of running; the
// others only ask about the vault.
template <class F>
auto with_store(StoreHandle& h, StoreUse use, F&& fn) {
    std::lock_guard lk(h.mu);
    auto ready = h.store.prepare();
    using R = std::invoke_result_t<F, SessionStore&>;
    if constexpr (is_result_v<R>) {
        if (!ready) return R(err(ready.error()));
    }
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
// The repair notices, once: those of the vault itself (lock_notices) at any time, so the lock
// screen can say them; the set-aside ones only while unlocked (until then they wait).
std::vector<std::string> take_set_aside_notices(StoreHandle& h);

}  // namespace kd
