/*
 * Tests how the vault key is remembered in a credential store and later used to unlock the store
 * without a password. The fixture installs a FakeKeychain as the global credential store for each
 * test's lifetime, so commands called through `call` read and write its `value` directly. Its
 * error fields and `lose_jobs` flag let tests script refusals, and the tests check what is left in
 * the keychain entry and in `session.key`. The last test repeats a remember and then an unlock
 * against the real Secret Service across two separate driver processes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "commands/app.hpp"
#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "session_store/keychain.hpp"
#include "session_store/session_store.hpp"
#include "support/driver_client.hpp"
#include "support/fixture_gate.hpp"
#include "support/in_process_app.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using kd::Json;
namespace fs = std::filesystem;

// A credential store that fails on demand the ways a real keyring will not on request.
class FakeKeychain : public kd::CredentialStore {
  public:
    // The stored entry. `read` returns it, `write` replaces it, and `remove` clears it even while
    // an error is set.
    std::optional<std::string> value;
    // When set, `read` or `write` returns this error and leaves `value` unchanged.
    std::optional<std::string> read_error, write_error;
    // Makes `read` and `write` throw instead of returning an error; the commands report this as
    // "keychain task failed: job lost".
    bool lose_jobs = false;
    kd::Result<std::optional<std::string>> read() override {
        if (lose_jobs) throw std::runtime_error("job lost");
        if (read_error) return kd::err(*read_error);
        return value;
    }
    kd::Result<void> write(const std::string& v) override {
        if (lose_jobs) throw std::runtime_error("job lost");
        if (write_error) return kd::err(*write_error);
        value = v;
        return {};
    }
    kd::Result<void> remove() override {
        value.reset();
        return {};
    }
};

// What `session.key` holds when the key itself lives in the credential store.
const std::string kMarker = R"({"backend":"keychain"})";

using kdtest::read_text;

struct RememberedKey : ::testing::Test, kdtest::AppInFreshHome {
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();

    // The destructor resets the global store to null, so no later test reaches this fake.
    RememberedKey() { kd::set_credential_store(keychain); }
    ~RememberedKey() override { kd::set_credential_store(nullptr); }

    // Sets up a vault and returns its key as base64.
    std::string setup_vault() {
        // Later tests unlock with "pw", so the password here must match theirs.
        EXPECT_EQ(call("setup_master_password", {{"password", "pw"}, {"hint", nullptr}}), "null");
        // The keychain entry is expected to be the base64 of the raw key bytes.
        return kd::base64_encode(store.vault_key()->bytes());
    }
    // Writes the text exactly as given, with no line break added.
    void write_session_key(const std::string& text) { std::ofstream(dir / "session.key") << text; }
};

TEST_F(RememberedKey, RememberNeedsAFreshUnlockedVault) {
    EXPECT_EQ(call("remember_password_cmd", {{"password", "pw"}}), "ERR: Store is not unlocked");
    std::string key = setup_vault();
    now += std::chrono::seconds(1801);
    EXPECT_EQ(call("remember_password_cmd", {{"password", nullptr}}), "ERR: Store is not unlocked")
        << "a key past the idle limit is not remembered";
    EXPECT_FALSE(keychain->value.has_value());
    EXPECT_FALSE(fs::exists(dir / "session.key"));

    ASSERT_EQ(call("unlock_store", {{"password", "pw"}}), "true");
    // A refused write must not leave a marker behind, because the marker would point at an entry
    // that does not exist.
    keychain->write_error = "Cannot create an item in a locked collection";
    EXPECT_EQ(call("remember_password_cmd"), "ERR: Cannot create an item in a locked collection");
    EXPECT_FALSE(fs::exists(dir / "session.key"));
    keychain->write_error.reset();
    keychain->lose_jobs = true;
    EXPECT_EQ(call("remember_password_cmd"), "ERR: keychain task failed: job lost");
    keychain->lose_jobs = false;

    // Remembering twice succeeds both times and leaves one entry and one marker.
    ASSERT_EQ(call("remember_password_cmd"), "null");
    ASSERT_EQ(call("remember_password_cmd"), "null");
    EXPECT_EQ(keychain->value, key);
    EXPECT_EQ(read_text(dir / "session.key"), kMarker);
}

TEST_F(RememberedKey, SessionKeyForms) {
    const std::string key = setup_vault();
    auto key_bytes = kd::base64_decode_bytes(key);
    // Drops the last byte, so the decoded key is one byte short and must be rejected.
    std::vector<std::uint8_t> short_key(key_bytes->begin(), key_bytes->end() - 1);
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no "session.key"
        std::optional<std::string> entry;
        std::string answer;
        bool file_kept;
    };
    const Case cases[] = {
        {"no file", std::nullopt, key, "false", false},
        {"marker", kMarker, key, "true", true},
        {"marker and line break", kMarker + "\n", key, "true", true},
        {"marker in Unicode blanks", "\u00a0" + kMarker + "\u2003\r\n", key, "true", true},
        {"marker, no entry", kMarker, std::nullopt, "false", false},
        {"marker, entry of another key", kMarker, kd::base64_encode(std::string(32, 'x')), "false",
         false},
        {"keychain word", "keychain", key, "false", false},
        {"31 bytes", kd::base64_encode(std::span<const std::uint8_t>(short_key)), std::nullopt,
         "false", false},
        {"no base64", "not a key!", std::nullopt, "false", false},
    };
    // Each case clears the key and the file first, so no case depends on the one before it.
    for (const auto& c : cases) {
        store.clear_vault_key();
        fs::remove(dir / "session.key");
        if (c.file) write_session_key(*c.file);
        keychain->value = c.entry;
        EXPECT_EQ(call("try_auto_unlock"), c.answer) << c.name;
        EXPECT_EQ(store.unlocked(), c.answer == "true") << c.name;
        EXPECT_EQ(fs::exists(dir / "session.key"), c.file_kept) << c.name;
        if (c.entry) {
            // Failed unlocks remove the marker but never the entry.
            EXPECT_EQ(keychain->value, c.entry) << c.name << ": the entry is never deleted";
        }
    }

    // A keyring that cannot be read leaves everything for the next try.
    store.clear_vault_key();
    write_session_key(kMarker);
    // An unreadable keyring gives "false" and keeps the marker, but a thrown job surfaces as an
    // error instead.
    keychain->read_error = "The name org.freedesktop.secrets was not provided";
    EXPECT_EQ(call("try_auto_unlock"), "false");
    EXPECT_TRUE(fs::exists(dir / "session.key"));
    keychain->read_error.reset();
    keychain->lose_jobs = true;
    EXPECT_EQ(call("try_auto_unlock"), "ERR: keychain task failed: job lost");
    keychain->lose_jobs = false;

    // No master file: false, and the marker stays.
    fs::rename(dir / "master.json", dir / "master.bak");
    EXPECT_EQ(call("try_auto_unlock"), "false");
    EXPECT_TRUE(fs::exists(dir / "session.key"));
    fs::rename(dir / "master.bak", dir / "master.json");
}

TEST_F(RememberedKey, KeyInTheClearMovesIntoTheCredentialStore) {
    const std::string key = setup_vault();
    store.clear_vault_key();
    now += std::chrono::seconds(1);  // the unlock restamps the idle clock
    // A base64 key stored in the clear, here with a trailing line break, unlocks the vault and is
    // moved into the keychain. The file is then rewritten as the marker.
    write_session_key(key + "\n");
    EXPECT_EQ(call("try_auto_unlock"), "true");
    EXPECT_EQ(store.last_activity(), now);
    EXPECT_EQ(keychain->value, key);
    EXPECT_EQ(read_text(dir / "session.key"), kMarker);

    // When the credential store will not take it, the unlock stands and the file goes.
    store.clear_vault_key();
    keychain->value.reset();
    // The key must not stay in the clear, so the file is deleted even though the keychain refused
    // it.
    keychain->write_error = "refused";
    write_session_key(key);
    EXPECT_EQ(call("try_auto_unlock"), "true");
    EXPECT_FALSE(fs::exists(dir / "session.key"));
}

TEST_F(RememberedKey, StaleAfterPasswordChangeOrOnOldScheme) {
    setup_vault();
    ASSERT_EQ(call("remember_password_cmd"), "null");
    // After the password changes, the remembered key no longer opens the vault: the marker is
    // removed and the stale entry stays.
    ASSERT_EQ(call("change_master_password_cmd", {{"oldPassword", "pw"}, {"newPassword", "pw2"}}),
              "null");
    store.clear_vault_key();
    EXPECT_EQ(call("try_auto_unlock"), "false");
    EXPECT_FALSE(fs::exists(dir / "session.key"));
    EXPECT_TRUE(keychain->value.has_value());

    // A remembered key is refused for a vault on the legacy scheme.
    ASSERT_EQ(call("unlock_store", {{"password", "pw2"}}), "true");
    ASSERT_EQ(call("remember_password_cmd"), "null");
    Json m = Json::parse(read_text(dir / "master.json"));
    // Setting the version to 1 puts the vault on the legacy scheme, for which auto-unlock is
    // refused and the marker dropped.
    m["kdf_version"] = 1;
    std::ofstream(dir / "master.json") << m.dump();
    store.clear_vault_key();
    EXPECT_EQ(call("try_auto_unlock"), "false");
    EXPECT_FALSE(fs::exists(dir / "session.key"));
}

// The real Secret Service: remember in one run, unlock by itself in the next.
TEST(RememberedKeyWithSecretService, SurvivesARestart) {
    // Without a Secret Service, the test reports that it cannot be set up instead of failing.
    if (!kdtest::SecretService::shared())
        KD_CANNOT_SET_UP("no Secret Service: " << kdtest::SecretService::unavailable_reason());
    // Clearing the entry before and after keeps runs from seeing each other's key.
    kd::keychain_clear_vault_key(*kd::make_secret_service_store());
    kdtest::TempDir home;
    {
        kdtest::DriverClient first(home.path());
        ASSERT_EQ(
            first.call("setup_master_password", {{"password", "pw"}, {"hint", nullptr}})["ok"],
            true);
        auto r = first.call("remember_password_cmd", {{"password", "pw"}});
        ASSERT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(first.finish(), 0);
    }
    // The driver keeps its files under `.keldarion` in the given home.
    EXPECT_EQ(read_text(home.path() / ".keldarion" / "session.key"), kMarker);
    kdtest::DriverClient second(home.path());
    EXPECT_EQ(second.call("is_store_unlocked")["value"], false);
    // The second process has no key in memory, so only the keychain entry can unlock it.
    auto r = second.call("try_auto_unlock");
    EXPECT_EQ(r["value"], true) << r.dump();
    EXPECT_EQ(second.call("is_store_unlocked")["value"], true);
    EXPECT_EQ(second.finish(), 0);
    kd::keychain_clear_vault_key(*kd::make_secret_service_store());
}

}  // namespace
