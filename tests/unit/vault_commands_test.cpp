/*
 * Tests the vault commands: setup, unlock with back-off, the idle lock, the hint, notices about
 * data files set aside, master file errors, key derivation versions and the upgrade of legacy
 * vaults. The VaultCommands fixture assembles the app in process over a temp folder and replaces
 * the store's clock with t, so time moves only when a test moves it. start() can run again to act
 * as a restart over the same files. The last test repeats setup and unlock through the driver,
 * across real process starts and with a real clock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "commands/app.hpp"
#include "commands/tables.hpp"
#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "session_store/session_store.hpp"
#include "session_store/sessions.hpp"
#include "session_store/tree.hpp"
#include "support/driver_client.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kd::Json;

using kdtest::read_text;
using kdtest::write_text;

// A 32-byte salt with every byte the same, so a test can rebuild the same key.
std::vector<std::uint8_t> salt_bytes(std::uint8_t fill) {
    return std::vector<std::uint8_t>(32, fill);
}

// The commands run in-process over a fresh data folder; the store's clock only moves when
// the test moves it. Files can be placed before start().
struct VaultCommands : ::testing::Test {
    // Members are built in this order and destroyed in reverse, so d goes before app, app before
    // the temp folder, and the runtime last.
    kd::Runtime rt;
    kdtest::NullSink sink;
    kdtest::TempDir home;
    fs::path dir = home / ".keldarion";
    kd::SteadyTime t = kd::SteadyTime{} + 10h;
    std::unique_ptr<kd::AppState> app;
    std::unique_ptr<kd::Dispatcher> d;

    void start() {
        // A restart: the last run's store lets go of the folder first.
        d.reset();
        app.reset();
        app = kd::assemble_app(rt, sink, dir);
        // Set after each assembly, since a restart builds a new store with its own clock.
        app->store->store.set_clock([this] { return t; });
        // The dispatcher is built over *app, which is why start() resets it before app.
        d = std::make_unique<kd::Dispatcher>(*app);
        d->add(kd::vault_commands());
    }
    kd::SessionStore& store() { return app->store->store; }
    // The value as JSON text, or "error: ..." for a failed call.
    std::string call(std::string_view name, const Json& args = Json::object()) {
        auto r = d->call(name, args);
        return r ? *r : "error: " + r.error();
    }
    std::string unlock(const std::string& pw) { return call("unlock_store", {{"password", pw}}); }
    kd::MasterFile master() {
        // value() throws if the file does not parse, failing the test.
        return kd::master_file_from_text(read_text(dir / "master.json")).value();
    }
};

TEST_F(VaultCommands, SetupWritesTheMasterFileAndUnlocks) {
    start();
    EXPECT_EQ(call("check_master_password_exists"), "false");
    EXPECT_EQ(call("is_store_unlocked"), "false");
    // The empty password is accepted, and a null hint is allowed.
    EXPECT_EQ(call("setup_master_password", {{"password", ""}, {"hint", nullptr}}), "null");
    EXPECT_EQ(call("check_master_password_exists"), "true");
    EXPECT_EQ(call("is_store_unlocked"), "true");
    // Setup leaves the vault unlocked and stamps activity with the current test time.
    EXPECT_EQ(store().last_activity(), t);

    const std::string text = read_text(dir / "master.json");
    EXPECT_TRUE(
        std::regex_match(text, std::regex("\\{\n  \"salt\": \"[A-Za-z0-9+/]{43}=\",\n"
                                          "  \"verification_token\": \"[A-Za-z0-9+/]+=*\",\n"
                                          "  \"kdf_version\": 2\n\\}")))
        << text;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "master.json").c_str(), &st), 0);
    // The master file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The empty password unlocks again after a lock.
    store().clear_vault_key();
    EXPECT_EQ(unlock(""), "true");
}

TEST_F(VaultCommands, SaltAndTokenAreFreshForEachVault) {
    start();
    // The same password is used twice; the salt and the token must still differ.
    ASSERT_EQ(call("setup_master_password", {{"password", "same"}}), "null");
    const auto first = master();
    fs::remove(dir / "master.json");
    ASSERT_EQ(call("setup_master_password", {{"password", "same"}}), "null");
    EXPECT_NE(master().salt, first.salt);
    EXPECT_NE(master().verification_token, first.verification_token);
}

TEST_F(VaultCommands, SetupStoresTheTrimmedHint) {
    start();
    ASSERT_EQ(
        call("setup_master_password", {{"password", "pw"}, {"hint", " \xe3\x80\x80 my word\t\n"}}),
        "null");
    EXPECT_EQ(master().hint, "my word");
    EXPECT_NE(read_text(dir / "master.json").find("\n  \"hint\": \"my word\"\n}"),
              std::string::npos);
}

TEST(NormalizeHint, TrimsUnicodeWhiteSpace) {
    const struct {
        std::optional<std::string> in;
        // Nothing, an empty string and only white space all give no hint rather than an empty one.
        // Inner spaces stay, and the zero-width character stays because it is not white space.
        std::optional<std::string> out;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\n\r\v\f", std::nullopt},
        {"\xc2\xa0\xe2\x80\x83\xe3\x80\x80", std::nullopt},  // no-break, em and ideographic spaces
        {"  word  ", "word"},
        {"a b", "a b"},
        {"\xe2\x80\xa8x\xc2\x85", "x"},
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
    };
    for (const auto& c : cases)
        EXPECT_EQ(kd::normalize_hint(c.in), c.out) << c.in.value_or("<none>");
}

TEST_F(VaultCommands, SetupOverAnExistingVaultIsRefused) {
    start();
    ASSERT_EQ(call("setup_master_password", {{"password", "first"}}), "null");
    const std::string before = read_text(dir / "master.json");
    store().clear_vault_key();
    // Refused even while locked; the file is untouched and the vault stays locked.
    EXPECT_EQ(call("setup_master_password", {{"password", "second"}}),
              "error: A master password is already set up. Reset it before setting up a new one.");
    EXPECT_EQ(read_text(dir / "master.json"), before);
    EXPECT_EQ(call("is_store_unlocked"), "false");
}

// Unreadable data files are set aside at start; the user hears of them once, at unlock.
TEST_F(VaultCommands, SetAsideFilesAreToldOnceAtUnlock) {
    start();
    ASSERT_EQ(call("setup_master_password", {{"password", "pw"}}), "null");
    // A cut-off data file and a credentials file that is not text, placed before the restart.
    write_text(dir / "data.json", "{\"sessions\": [");
    write_text(dir / "credentials.json", "\xff");
    start();
    // Nothing is told while locked, and these notices are not used up by this call.
    EXPECT_EQ(call("take_store_notices"), "[]") << "nothing is told while locked";
    ASSERT_EQ(unlock("pw"), "true");
    auto told = Json::parse(call("take_store_notices"));
    ASSERT_EQ(told.size(), 2u) << told.dump();
    // Data first, then credentials. Each notice starts with the quoted file name and names the
    // path the file was moved to, which ends in ".corrupt-" plus a suffix.
    for (const auto& [i, name] : {std::pair{0, "data.json"}, std::pair{1, "credentials.json"}}) {
        const std::string text = told[i];
        EXPECT_EQ(text.rfind("\"" + std::string(name) + "\" could not be read (", 0), 0u) << text;
        EXPECT_NE(text.find((dir / name).string() + ".corrupt-"), std::string::npos) << text;
    }
    // Taking the notices clears them, so a second take finds none.
    EXPECT_EQ(call("take_store_notices"), "[]");
}

// A dangling link where "master.json" belongs is a vault whose file is missing, not no vault.
TEST_F(VaultCommands, DanglingMasterLinkCountsAsAVault) {
    start();
    std::filesystem::create_directories(dir);
    // The link points at a file that does not exist.
    std::filesystem::create_symlink(dir / "gone.json", dir / "master.json");
    EXPECT_EQ(call("check_master_password_exists"), "true");
    EXPECT_EQ(call("setup_master_password", {{"password", "pw"}}),
              "error: A master password is already set up. Reset it before setting up a new one.");
}

// Trace: one wrong password sets a 2 s wait. At 1.5 s, 0.5 s are left and the message says "1
// seconds". At 2 s the right password works, the counter goes back to 0, the failure time is
// cleared and activity is stamped at t.
TEST_F(VaultCommands, UnlockWithBackoff) {
    start();
    ASSERT_EQ(call("setup_master_password", {{"password", "right"}}), "null");
    store().clear_vault_key();
    t += 1s;  // the unlock restamps the idle clock

    EXPECT_EQ(unlock("wrong"), "false");
    EXPECT_EQ(store().failed_attempts(), 1u);
    EXPECT_EQ(call("is_store_unlocked"), "false");
    // Refused attempts are not checked, not counted, and do not restart the wait.
    EXPECT_EQ(unlock("right"), "error: Too many failed attempts. Please wait 2 seconds.");
    t += 1500ms;
    EXPECT_EQ(unlock("right"), "error: Too many failed attempts. Please wait 1 seconds.");
    EXPECT_EQ(store().failed_attempts(), 1u);
    t += 500ms;
    EXPECT_EQ(unlock("right"), "true");
    EXPECT_EQ(store().failed_attempts(), 0u);
    EXPECT_FALSE(store().last_failed_attempt());
    EXPECT_EQ(call("is_store_unlocked"), "true");
    EXPECT_EQ(store().last_activity(), t);

    // A wrong password while unlocked counts, and leaves the vault unlocked.
    t += 10s;
    EXPECT_EQ(unlock("nope"), "false");
    EXPECT_EQ(call("is_store_unlocked"), "true");
    // The failed attempt while unlocked leaves the activity time where the last unlock set it.
    EXPECT_EQ(store().last_activity(), t - 10s);
}

// The timeout is 1800 s. At 1799 s and at exactly 1800 s the vault is still open, which shows the
// check does not restart the count; 1 ms later it locks, prints a line to stderr, and calls that
// need an open vault fail.
TEST_F(VaultCommands, IsStoreUnlockedRunsTheIdleCheckWithoutRefreshingIt) {
    start();
    ASSERT_EQ(call("setup_master_password", {{"password", "pw"}}), "null");
    t += 1799s;
    EXPECT_EQ(call("is_store_unlocked"), "true");
    t += 1s;
    EXPECT_EQ(call("is_store_unlocked"), "true");
    t += 1ms;
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("is_store_unlocked"), "false");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Auto-locked after inactivity timeout\n");
    EXPECT_EQ(kd::require_unlocked(*app->store).error(), "vault is locked");
}

TEST_F(VaultCommands, MasterFileProblems) {
    start();
    EXPECT_EQ(call("check_master_password_exists"), "false");
    // The error carries the system's message for the missing file.
    EXPECT_EQ(unlock("pw"), "error: Failed to read master.json: No such file or directory");

    write_text(dir / "master.json", "not json");
    // Any file at the path counts as a vault, even one that does not parse.
    EXPECT_EQ(call("check_master_password_exists"), "true");
    EXPECT_EQ(unlock("pw"),
              "error: Failed to parse master.json: expected ident at line 1 column 2");

    write_text(dir / "master.json", R"({"salt":"!!!!","verification_token":"x","kdf_version":2})");
    // Malformed files are errors, not wrong passwords, and leave the attempt counter at 0.
    EXPECT_EQ(unlock("pw"), "error: Invalid salt: Invalid symbol 33, offset 0.");
    EXPECT_EQ(store().failed_attempts(), 0u);

    // A legacy token of any length but 44 never matches.
    kd::MasterFile legacy{kd::base64_encode(std::string(32, 'a')), "", 1, std::nullopt};
    legacy.verification_token =
        kd::legacy_verification_token(kd::legacy_derive_key("pw", salt_bytes('a')));
    // Dropping one character of the legacy token makes it not match, so the right password unlocks
    // nothing.
    legacy.verification_token.pop_back();
    write_text(dir / "master.json", kd::to_json_pretty(legacy));
    EXPECT_EQ(unlock("pw"), "false");
}

TEST_F(VaultCommands, HigherKdfVersionsUseArgon2) {
    // derive_key makes the key of the current scheme; the file is written by hand with version 3.
    auto key = kd::derive_key("pw", salt_bytes(5)).value();
    write_text(dir / "master.json", kd::to_json_pretty(kd::MasterFile{
                                        kd::base64_encode(std::string(32, '\5')),
                                        *kd::encrypt(kd::kVerificationMarker, key), 3, "h"}));
    start();
    EXPECT_EQ(unlock("pw"), "true");
    EXPECT_TRUE(store().vault_key()->equals(key));
    // An unlock does not rewrite a file with a higher version down to 2.
    EXPECT_EQ(master().kdf_version, 3u);  // nothing rewritten
}

// A vault made before Argon2: SHA-256 key, hash verifier, no kdf_version member.
struct LegacyVault : VaultCommands {
    // The old password's key and a key from another salt, which makes one stored credential that
    // cannot be decrypted.
    kd::VaultKey old_key = kd::legacy_derive_key("old pw", salt_bytes(7));
    kd::VaultKey other_key = kd::legacy_derive_key("elsewhere", salt_bytes(8));
    std::string foreign;

    void SetUp() override {
        // The hand-written legacy form: the verifier is under verification_hash, and there is no
        // kdf_version member.
        write_text(dir / "master.json",
                   "{\n  \"salt\": \"" + kd::base64_encode(std::string(32, '\7')) +
                       "\",\n  \"verification_hash\": \"" + kd::legacy_verification_token(old_key) +
                       "\",\n  \"hint\": \"the old hint\"\n}");
        foreign = *kd::encrypt("not ours", other_key);
        write_text(dir / "credentials.json",
                   kd::credentials_to_json_pretty({{"s1", *kd::encrypt("one", old_key)},
                                                   {"ai", *kd::encrypt("sk", old_key)},
                                                   {"stale", foreign}}));
        start();
    }
};

// The right password upgrades in one unlock: version 2, a new salt, the hint kept, and a token
// that checks against the newly derived key. Credentials are encrypted again under the new key,
// but the entry that did not decrypt under the old key is kept byte for byte.
TEST_F(LegacyVault, RightPasswordUpgradesTheVault) {
    const std::string old_salt = master().salt;
    EXPECT_EQ(unlock("old pw"), "true");

    const auto m = master();
    EXPECT_EQ(m.kdf_version, 2u);
    EXPECT_NE(m.salt, old_salt);
    EXPECT_EQ(m.hint, "the old hint");
    auto new_key = kd::derive_key("old pw", *kd::base64_decode_bytes(m.salt)).value();
    EXPECT_TRUE(kd::verify_token(m.verification_token, new_key));
    EXPECT_TRUE(store().vault_key()->equals(new_key));
    EXPECT_EQ(store().last_activity(), t);

    auto creds = kd::credentials_from_text(read_text(dir / "credentials.json")).value();
    EXPECT_EQ(creds, store().credential_map());
    EXPECT_EQ(kd::decrypt(creds.at("s1"), new_key)->str(), "one");
    EXPECT_EQ(kd::decrypt(creds.at("ai"), new_key)->str(), "sk");
    EXPECT_EQ(creds.at("stale"), foreign);
    // The upgrade rewrites only the master and credentials files.
    EXPECT_FALSE(fs::exists(dir / "data.json")) << "the data did not change";

    // From now on it is an ordinary vault.
    store().clear_vault_key();
    EXPECT_EQ(unlock("old pw"), "true");
    // The second unlock uses the new scheme and leaves the salt as it is.
    EXPECT_EQ(master().salt, m.salt);
}

TEST_F(LegacyVault, WrongPasswordChangesNothing) {
    const std::string before = read_text(dir / "master.json");
    // The file is unchanged and the failure counts as for any vault.
    EXPECT_EQ(unlock("not it"), "false");
    EXPECT_EQ(read_text(dir / "master.json"), before);
    EXPECT_EQ(store().failed_attempts(), 1u);
}

// An upgrade that cannot be saved (here its master file cannot be staged) does not keep the
// vault shut: it opens under the old key, and the upgrade rides along with the next save.
TEST_F(LegacyVault, AnUpgradeThatCannotBeSavedOpensTheVaultAndWaitsForTheNextSave) {
    const std::string master_before = read_text(dir / "master.json");
    const std::string creds_before = read_text(dir / "credentials.json");
    // A directory where the staged master file goes makes saving the upgrade fail.
    fs::create_directory(dir / "master.new");

    EXPECT_EQ(unlock("old pw"), "true");
    EXPECT_EQ(read_text(dir / "master.json"), master_before);
    EXPECT_EQ(read_text(dir / "credentials.json"), creds_before);
    EXPECT_EQ(call("is_store_unlocked"), "true");
    EXPECT_EQ(store().failed_attempts(), 0u);
    // Reads the stored password of s1 through the open vault.
    auto stored = [&] { return kd::get_password(store(), "s1").value().value().str(); };
    EXPECT_EQ(stored(), "one");

    fs::remove(dir / "master.new");
    // With the obstacle removed, any save writes the waiting upgrade too.
    ASSERT_TRUE(kd::save_folder(store(), kd::Folder{"f1", "F", std::nullopt, "", 0}));
    EXPECT_EQ(master().kdf_version, 2u);
    EXPECT_EQ(stored(), "one");
    store().clear_vault_key();
    // After a lock, the same password opens the upgraded vault and the password is still readable.
    EXPECT_EQ(unlock("old pw"), "true");
    EXPECT_EQ(stored(), "one");
}

// A hint set while the upgrade waits stays when the upgrade is saved with the next change.
TEST_F(LegacyVault, AHintSetWhileTheUpgradeWaitsStays) {
    // This time the staged credentials file is blocked, so the master file also stays at version
    // 1.
    fs::create_directory(dir / "credentials.new");
    EXPECT_EQ(unlock("old pw"), "true");
    ASSERT_EQ(master().kdf_version, 1u) << "the upgrade waits";
    EXPECT_EQ(call("set_password_hint_cmd", {{"hint", "a new hint"}}), "null");

    fs::remove(dir / "credentials.new");
    ASSERT_TRUE(kd::save_folder(store(), kd::Folder{"f1", "F", std::nullopt, "", 0}));
    EXPECT_EQ(master().kdf_version, 2u);
    EXPECT_EQ(master().hint, "a new hint");
    // After a restart the hint can be read before unlocking, and the upgraded vault opens with the
    // old password.
    start();
    EXPECT_EQ(call("get_password_hint_cmd"), "\"a new hint\"");
    EXPECT_EQ(unlock("old pw"), "true");
    EXPECT_EQ(kd::get_password(store(), "s1").value().value().str(), "one");
}

// ---- Through the driver, as the front end calls them ---------------------------------------

TEST(VaultDriver, SetupUnlockAndBackoff) {
    kdtest::TempDir home;
    {
        kdtest::DriverClient drv(home.path());
        // The driver wraps each reply, so the result is read from its "value" member.
        EXPECT_EQ(drv.call("check_master_password_exists")["value"], false);
        auto r = drv.call("unlock_store", Json::object());
        // A missing required key is refused by argument parsing, with a message naming the command
        // and the key.
        EXPECT_EQ(kdtest::error_of(r),
                  "invalid args `password` for command `unlock_store`: command unlock_store "
                  "missing required key password");
        EXPECT_EQ(drv.call("setup_master_password",
                           {{"password", "hunter22"}, {"hint", "  pets  "}})["value"],
                  nullptr);
        EXPECT_EQ(drv.call("is_store_unlocked")["value"], true);
        // finish() returns 0 when the driver process exits cleanly.
        EXPECT_EQ(drv.finish(), 0);
    }
    EXPECT_NE(read_text(home / ".keldarion/master.json").find("\"hint\": \"pets\""),
              std::string::npos);

    // Locked at start, with no back-off carried over from the earlier run.
    kdtest::DriverClient drv(home.path());  // a new start is locked, with no back-off
    EXPECT_EQ(drv.call("is_store_unlocked")["value"], false);
    EXPECT_EQ(drv.call("unlock_store", {{"password", "wrong"}})["value"], false);
    auto refused = drv.call("unlock_store", {{"password", "hunter22"}});
    // The clock is real here, so the wait left may show as 1 or 2 seconds.
    EXPECT_TRUE(
        std::regex_match(kdtest::error_of(refused),
                         std::regex("Too many failed attempts\\. Please wait [12] seconds\\.")))
        << refused.dump();
    EXPECT_EQ(drv.call("is_store_unlocked")["value"], false);
    EXPECT_EQ(drv.finish(), 0);

    // A new process starts with no back-off, so the right password is accepted at once.
    kdtest::DriverClient again(home.path());
    EXPECT_EQ(again.call("unlock_store", {{"password", "hunter22"}})["value"], true);
    EXPECT_EQ(again.call("is_store_unlocked")["value"], true);
    EXPECT_EQ(again.finish(), 0);
}

}  // namespace
