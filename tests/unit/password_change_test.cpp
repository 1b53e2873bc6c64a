/*
 * Tests changing the master password, the password hint rules, moving a legacy vault to the
 * current scheme, rollback when the new master file cannot be written, and the forced reset. Each
 * test drives an in-process app by command name and checks the JSON text or "ERR: ..." string it
 * answers. The PasswordChange fixture gives every test its own temporary home with a ".keldarion"
 * data folder and one App bound to it. restart() releases the folder lock so that a second App
 * over the same folder can play a new process. The back-off clock is the App's `now`, which the
 * tests move by hand, so waits cost no real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "commands/app.hpp"
#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "crypto/crypto.hpp"
#include "dispatch/dispatch.hpp"
#include "session_store/keychain.hpp"
#include "session_store/session_store.hpp"
#include "session_store/sessions.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using kd::Json;
namespace fs = std::filesystem;

using App = kdtest::InProcessApp;
using kdtest::read_text;

// Reads master.json as it stands on disk, so checks see what was written and not what the store
// holds in memory.
Json master_json(const fs::path& dir) { return Json::parse(read_text(dir / "master.json")); }

// The base arguments of change_master_password_cmd carry no hint member, so the hint cases can add
// one through Json::update or leave it absent.
Json change(const std::string& old_pw, const std::string& new_pw) {
    return {{"oldPassword", old_pw}, {"newPassword", new_pw}};
}

// home must come before dir and dir before a: members are initialized in declaration order, and
// each one uses the member before it.
struct PasswordChange : ::testing::Test {
    kdtest::TempDir home;
    fs::path dir = home.path() / ".keldarion";
    App a{dir};

    // An ASSERT inside a helper returns only from the helper, so a failed setup does not stop the
    // calling test by itself.
    void setup(const Json& hint = nullptr) {
        ASSERT_EQ(a.call("setup_master_password", {{"password", "master pw"}, {"hint", hint}}),
                  "null");
    }
    // A restart: `a` lets go of the data folder as its process would by ending, and is not
    // used after.
    App restart() {
        // The lock is released before the second App is built over the same folder, and that App
        // starts from what is on disk.
        a.app->store->folder_lock.reset();
        return App(dir);
    }
};

// A session password and an entry encrypted under the current vault key are planted, along with an
// entry that does not decrypt. The vault is then locked and the password changed to an empty one.
// The old password alone must be enough to do the change, and the store is left unlocked.
TEST_F(PasswordChange, RekeysEveryCredentialAndRetiresTheOldPassword) {
    setup();
    Json s = {{"id", "s1"},     {"name", "n"},     {"host", "h"},
              {"port", 22},     {"username", "u"}, {"auth_method", {{"type", "Password"}}},
              {"sort_order", 0}};
    ASSERT_EQ(a.call("save_session_cmd", {{"session", s}, {"password", "alpha"}}), "null");
    // The vault key is present right after setup, so the encrypt result can be dereferenced here.
    auto ai = kd::encrypt("sk-1", *a.store.vault_key());
    ASSERT_TRUE(a.store.update([&](kd::AppData&, kd::CredentialMap& c) {
        c["__ai_api_key__openai"] = *ai;
        c["orphan"] = "bm63NDCkaZ0fFC1=";
    }));
    a.store.clear_vault_key();  // the change also works on a locked vault

    ASSERT_EQ(a.call("change_master_password_cmd", change("master pw", "")), "null");
    EXPECT_TRUE(a.store.unlocked());
    EXPECT_EQ(a.store.credential_map().at("orphan"), "bm63NDCkaZ0fFC1=")
        << "an entry that does not decrypt is kept";

    // After the restart, only the new empty password opens the store. The stored session password
    // and the planted key must both read back.
    App fresh = restart();
    EXPECT_EQ(fresh.call("unlock_store", {{"password", "master pw"}}), "false");
    // The refused unlock counts as a failed attempt. Moving the clock on by two seconds clears the
    // wait, which is what the back-off test shows after one failure.
    fresh.now += std::chrono::seconds(2);
    EXPECT_EQ(fresh.call("unlock_store", {{"password", ""}}), "true");
    EXPECT_EQ(fresh.call("get_password_cmd", {{"sessionId", "s1"}}), R"("alpha")");
    auto key = kd::get_ai_api_key(fresh.store, "openai");
    // Both layers must be set, the lookup result and the key inside it, before the key can be
    // read.
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->str(), "sk-1");
    EXPECT_EQ(master_json(dir)["kdf_version"], 2);
}

// Before setup, the change fails with a read error, checked as a prefix because rfind at 0 only
// matches at the start. One wrong old password then counts once. During the wait even the right
// password is refused by unlock, and a successful change after the wait sets the counter back to
// zero.
TEST_F(PasswordChange, WrongOldPasswordCountsTowardsTheBackOff) {
    EXPECT_EQ(a.call("change_master_password_cmd", change("x", "y"))
                  .rfind("ERR: Failed to read master.json: ", 0),
              0u);
    setup();
    EXPECT_EQ(a.call("change_master_password_cmd", change("wrong", "y")),
              "ERR: Current password is incorrect.");
    EXPECT_EQ(a.store.failed_attempts(), 1u);
    EXPECT_EQ(a.call("unlock_store", {{"password", "master pw"}}),
              "ERR: Too many failed attempts. Please wait 2 seconds.");
    a.now += std::chrono::seconds(2);
    EXPECT_EQ(a.call("change_master_password_cmd", change("master pw", "y")), "null");
    EXPECT_EQ(a.store.failed_attempts(), 0u);
}

// A change and a set treat an absent hint differently: a change keeps the stored hint on absent or
// null, while a set removes it. In both, an empty or blank hint removes it and surrounding
// whitespace is trimmed.
TEST_F(PasswordChange, HintRulesOfChangeAndSet) {
    struct Case {
        const char* name;
        Json args;  // the hint member, or absent
        std::optional<std::string> stored;
    };
    const Case change_cases[] = {
        {"absent keeps", Json::object(), "old hint"},
        {"null keeps", {{"hint", nullptr}}, "old hint"},
        {"empty removes", {{"hint", ""}}, std::nullopt},
        {"blank removes", {{"hint", " \t "}}, std::nullopt},
        {"trimmed", {{"hint", "  new word  "}}, "new word"},
    };
    setup("old hint");
    // Every case appends "+" to the password, so the next case's old password is the last new one:
    // "master pw", then "master pw+", then "master pw++".
    std::string pw = "master pw";
    for (const auto& c : change_cases) {
        // Put the hint back first so every case starts from a stored one.
        ASSERT_EQ(a.call("set_password_hint_cmd", {{"hint", "old hint"}}), "null");
        Json args = change(pw, pw + "+");
        args.update(c.args);
        ASSERT_EQ(a.call("change_master_password_cmd", args), "null") << c.name;
        pw += "+";
        Json m = master_json(dir);
        // A missing "hint" member maps to nullopt, so a removed hint compares equal to the
        // expected absent one.
        EXPECT_EQ(m.contains("hint") ? std::optional<std::string>(m["hint"].get<std::string>())
                                     : std::nullopt,
                  c.stored)
            << c.name;
    }

    const Case set_cases[] = {
        {"absent removes", Json::object(), std::nullopt},
        {"null removes", {{"hint", nullptr}}, std::nullopt},
        {"empty removes", {{"hint", ""}}, std::nullopt},
        {"blank removes", {{"hint", "\u3000 "}}, std::nullopt},
        {"trimmed", {{"hint", " w "}}, "w"},
    };
    for (const auto& c : set_cases) {
        ASSERT_EQ(a.call("set_password_hint_cmd", {{"hint", "old hint"}}), "null");
        ASSERT_EQ(a.call("set_password_hint_cmd", c.args), "null") << c.name;
        EXPECT_EQ(a.call("get_password_hint_cmd"), c.stored ? Json(*c.stored).dump() : "null")
            << c.name;
        // The raw file text is searched, so a removed hint must leave no "hint" member at all, not
        // even a null one.
        EXPECT_EQ(read_text(dir / "master.json").find("\"hint\"") != std::string::npos,
                  c.stored.has_value())
            << c.name;
    }

    // Once locked, the hint can still be read but can no longer be set.
    a.store.clear_vault_key();
    EXPECT_EQ(a.call("get_password_hint_cmd"), R"("w")") << "readable while locked";
    EXPECT_EQ(a.call("set_password_hint_cmd", {{"hint", "z"}}),
              "ERR: Store is locked. Enter master password first.");
}

// The hint is stored and shown in plain text: no path may store one that holds the password.
TEST_F(PasswordChange, HintThatHoldsThePasswordIsRefused) {
    // The check ignores case and surrounding text. "Walk-Master-2407" lies inside " my
    // walk-MASTER-2407! ", the kept "old hint" holds the new password "Old", "NEW PW" matches "new
    // pw", and " master pw " holds the current password. "master" alone does not hold "master pw",
    // so it is accepted.
    const std::string refused = "ERR: The hint must not contain the password.";
    EXPECT_EQ(a.call("setup_master_password",
                     {{"password", "Walk-Master-2407"}, {"hint", " my walk-MASTER-2407! "}}),
              refused);
    // A refused setup writes no master file.
    EXPECT_FALSE(fs::exists(dir / "master.json"));
    setup("old hint");
    EXPECT_EQ(a.call("change_master_password_cmd",
                     {{"oldPassword", "master pw"}, {"newPassword", "Old"}}),
              refused)
        << "the kept hint counts too";
    EXPECT_EQ(a.call("change_master_password_cmd",
                     {{"oldPassword", "master pw"}, {"newPassword", "new pw"}, {"hint", "NEW PW"}}),
              refused);
    EXPECT_EQ(a.call("set_password_hint_cmd", {{"hint", " master pw "}}), refused);
    // None of the refusals changed the stored hint.
    EXPECT_EQ(master_json(dir)["hint"], "old hint");
    EXPECT_EQ(a.call("set_password_hint_cmd", {{"hint", "master"}}), "null");
}

// A version-1 master.json is built by hand from the legacy key derivation and verification token,
// together with a credential encrypted under the legacy key. The change must move the vault to
// version 2 with a new salt, keep the hint, and rekey the credential so it still decrypts.
TEST_F(PasswordChange, LegacyVaultEndsOnTheCurrentScheme) {
    // A fixed salt gives the same legacy key on every run.
    std::array<std::uint8_t, 32> salt{};
    salt.fill(3);
    auto legacy_key = kd::legacy_derive_key("old", salt);
    Json m = {{"salt", kd::base64_encode(std::span<const std::uint8_t>(salt))},
              {"verification_token", kd::legacy_verification_token(legacy_key)},
              {"kdf_version", 1},
              {"hint", "h"}};
    fs::create_directories(dir);
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the store reads it.
    std::ofstream(dir / "master.json") << m.dump();
    ASSERT_TRUE(a.store.update(
        [&](kd::AppData&, kd::CredentialMap& c) { c["s1"] = *kd::encrypt("pw1", legacy_key); }));

    ASSERT_EQ(a.call("change_master_password_cmd", change("old", "new")), "null");
    Json after = master_json(dir);
    EXPECT_EQ(after["kdf_version"], 2);
    EXPECT_EQ(after["hint"], "h");
    EXPECT_NE(after["salt"], m["salt"]);
    EXPECT_EQ(a.call("get_password_cmd", {{"sessionId", "s1"}}), R"("pw1")");
}

// The directory takes the staging name, so the new master file cannot be written. Both files must
// then stay byte for byte as they were, with no staged credentials file left behind, and the old
// password must still work both now and after a restart.
TEST_F(PasswordChange, FailedMasterReplacementRestoresCredentials) {
    setup();
    Json s = {{"id", "s1"},     {"name", "n"},     {"host", "h"},
              {"port", 22},     {"username", "u"}, {"auth_method", {{"type", "Password"}}},
              {"sort_order", 0}};
    ASSERT_EQ(a.call("save_session_cmd", {{"session", s}, {"password", "alpha"}}), "null");
    const std::string before = read_text(dir / "credentials.json");
    const std::string master_before = read_text(dir / "master.json");
    fs::create_directory(dir / "master.new");  // the new "master.json" cannot be staged

    auto r = a.call("change_master_password_cmd", change("master pw", "new"));
    EXPECT_EQ(r, "ERR: Not saved: Is a directory");
    EXPECT_EQ(read_text(dir / "credentials.json"), before);
    EXPECT_EQ(read_text(dir / "master.json"), master_before);
    EXPECT_FALSE(fs::exists(dir / "credentials.new"));
    EXPECT_EQ(a.call("get_password_cmd", {{"sessionId", "s1"}}), R"("alpha")");

    // The directory is removed so that the restarted App sees only the original files.
    fs::remove(dir / "master.new");
    App fresh = restart();
    ASSERT_EQ(fresh.call("unlock_store", {{"password", "master pw"}}), "true");
    EXPECT_EQ(fresh.call("get_password_cmd", {{"sessionId", "s1"}}), R"("alpha")");
}

// Records what the reset asks of the credential store.
class RecordingKeychain : public kd::CredentialStore {
  public:
    // Counts calls to remove(), whether the call succeeds or throws.
    int removes = 0;
    bool fail = false;
    // Reports that nothing is stored.
    kd::Result<std::optional<std::string>> read() override { return std::optional<std::string>{}; }
    kd::Result<void> write(const std::string&) override { return {}; }
    // With fail set, the method throws instead of returning an error, so a reset must carry on
    // past an exception from the credential store.
    kd::Result<void> remove() override {
        ++removes;
        if (fail) throw std::runtime_error("job lost");
        return {};
    }
};

// A reset with nothing set up answers null. After a real setup, the reset deletes master.json and
// session.key, locks the store and empties the stored passwords. The session tree survives, now
// shown with no stored credential. Two removals are expected across both reset calls.
TEST_F(PasswordChange, ResetKeepsTheTreeAndDropsEverySecret) {
    auto keychain = std::make_shared<RecordingKeychain>();
    kd::set_credential_store(keychain);
    EXPECT_EQ(a.call("force_reset_master_password_cmd"), "null") << "nothing to reset is no error";

    setup();
    Json s = {{"id", "s1"},     {"name", "n"},     {"host", "h"},
              {"port", 22},     {"username", "u"}, {"auth_method", {{"type", "Password"}}},
              {"sort_order", 0}};
    ASSERT_EQ(a.call("save_session_cmd", {{"session", s}, {"password", "alpha"}}), "null");
    ASSERT_TRUE(a.store.update(
        [](kd::AppData&, kd::CredentialMap& c) { c["__ai_api_key__openai"] = "t"; }));
    // A session.key file is planted so that the reset has one to delete.
    std::ofstream(dir / "session.key") << R"({"backend":"keychain"})";
    keychain->fail = true;  // a credential store that cannot be reached does not stop the reset

    EXPECT_EQ(a.call("force_reset_master_password_cmd"), "null");
    // The credential store is set globally, so the recording one is cleared before later tests
    // run.
    kd::set_credential_store(nullptr);
    EXPECT_EQ(keychain->removes, 2);
    EXPECT_FALSE(fs::exists(dir / "master.json"));
    EXPECT_FALSE(fs::exists(dir / "session.key"));
    EXPECT_FALSE(a.store.unlocked());
    EXPECT_EQ(a.call("check_master_password_exists"), "false");
    EXPECT_EQ(Json::parse(read_text(dir / "credentials.json")), Json::parse(R"({"passwords":{}})"));
    EXPECT_EQ(a.call("get_credential_statuses"), R"({"s1":false})");
    EXPECT_EQ(a.call("get_password_hint_cmd"), "null");
}

}  // namespace
