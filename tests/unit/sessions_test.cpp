/*
 * Exercises the session commands through the app and a driver process: saving, reading, upserting
 * and deleting session records, and how their passwords follow the vault's lock. The fixture
 * supplies `call`, which returns a command's reply as text ("null" on success, JSON text for a
 * value, or an "ERR: " message), plus `store`, the clock `now` and the `home` folder. Tests that
 * need passwords first set a master password. Others change the store directly with `store.update`
 * to build states the commands cannot reach, then check both memory and the files reopened from
 * disk.
 */
#include "session_store/sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "commands/app.hpp"
#include "core/json_describe.hpp"
#include "core/runtime.hpp"
#include "crypto/crypto.hpp"
#include "dispatch/dispatch.hpp"
#include "session_store/session_store.hpp"
#include "support/driver_client.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using kd::Json;

// Pairs gtest's fixture with a fresh app home; `setup` is separate so a test can choose to run
// without a master password, as UpsertDeleteAndSharedIds does.
struct SessionPasswords : ::testing::Test, kdtest::AppInFreshHome {
    void setup() {
        ASSERT_EQ(call("setup_master_password", {{"password", "master pw"}, {"hint", nullptr}}),
                  "null");
    }
};

// A session record in the command's JSON shape; only the id and name vary, so a renamed save is
// told apart by its name.
Json session_json(const std::string& id, const std::string& name = "web") {
    return {{"id", id},
            {"name", name},
            {"host", "10.0.0.1"},
            {"port", 22},
            {"username", "root"},
            {"auth_method", {{"type", "Password"}}},
            {"folder_id", nullptr},
            {"sort_order", 0}};
}

// The exact reply any password read or password write gets while the vault is locked.
const std::string kLocked = "ERR: Store is locked. Enter master password first.";

TEST_F(SessionPasswords, PasswordsFollowTheLockState) {
    setup();
    // An empty password still counts as stored (status true, read gives ""), while leaving out the
    // password member stores none (s2 reads as null).
    ASSERT_EQ(call("save_session_cmd", {{"session", session_json("s1")}, {"password", ""}}),
              "null");
    ASSERT_EQ(call("save_session_cmd", {{"session", session_json("s2")}}), "null");
    EXPECT_EQ(call("get_credential_statuses"), R"({"s1":true,"s2":false})");
    EXPECT_EQ(call("get_password_cmd", {{"sessionId", "s1"}}), R"("")");
    EXPECT_EQ(call("get_password_cmd", {{"sessionId", "S1"}}), "null") << "ids are case-sensitive";

    // Locks the vault; records stay writable, so later saves here test which of them still go
    // through.
    store.clear_vault_key();
    // The encrypted token is kept so the next save, with a null password while locked, can be
    // shown to leave it untouched.
    const std::string token = store.credential_map().at("s1");
    EXPECT_EQ(call("save_session_cmd",
                   {{"session", session_json("s1", "renamed")}, {"password", nullptr}}),
              "null");
    EXPECT_EQ(store.credential_map().at("s1"), token)
        << "a save without password keeps the stored one";
    // Sending a password while locked is refused even for an existing id, and the rename to
    // "again" is not applied either.
    EXPECT_EQ(
        call("save_session_cmd", {{"session", session_json("s1", "again")}, {"password", "x"}}),
        kLocked);
    EXPECT_EQ(call("save_session_cmd", {{"session", session_json("s3")}, {"password", "x"}}),
              kLocked);
    ASSERT_EQ(store.app_data().sessions.size(), 2u) << "a refused save adds nothing";
    EXPECT_EQ(store.app_data().sessions[0].name, "renamed");
    EXPECT_EQ(call("get_password_cmd", {{"sessionId", "s1"}}), kLocked);
    // s2 has no stored secret, so reading it needs no key and answers null even while locked.
    EXPECT_EQ(call("get_password_cmd", {{"sessionId", "s2"}}), "null");
}

TEST_F(SessionPasswords, IdleVaultRefusesPasswordsButStillSavesRecords) {
    setup();
    ASSERT_EQ(call("save_session_cmd", {{"session", session_json("s1")}, {"password", "pw"}}),
              "null");
    // `now` is the fixture's clock; 1800 s after the save the vault still counts as in use.
    now += std::chrono::seconds(1800);
    EXPECT_EQ(call("get_password_cmd", {{"sessionId", "s1"}}), R"("pw")")
        << "exactly the limit is not idle";
    // Another 1801 s is past the limit whether idle time counts from the save or from the read
    // just before.
    now += std::chrono::seconds(1801);
    EXPECT_EQ(call("save_session_cmd", {{"session", session_json("s1")}, {"password", "new"}}),
              kLocked);
    EXPECT_EQ(call("get_password_cmd", {{"sessionId", "s1"}}), kLocked);
    // An idle vault still takes a record that carries no password.
    EXPECT_EQ(call("save_session_cmd", {{"session", session_json("s2")}}), "null");
}

TEST_F(SessionPasswords, UpsertDeleteAndSharedIds) {
    const auto& d = store.app_data();
    kd::Session a{"dup", "first", "h", 22, "u", {}, std::nullopt, 0};
    kd::Session b{"dup", "second", "h", 22, "u", {}, std::nullopt, 1};
    kd::Session other{"keep", "k", "h", 22, "u", {}, std::nullopt, 2};
    // Writes straight into the store to get two sessions sharing the id "dup" at positions 0 and
    // 2.
    ASSERT_TRUE(store.update([&](kd::AppData& data, kd::CredentialMap& c) {
        data.sessions = {a, other, b};
        data.saved_commands = {{"c1", "ls", "", "dup", std::nullopt, 0},
                               {"c2", "ls", "", std::nullopt, std::nullopt, 0},
                               {"c3", "ls", "", "keep", std::nullopt, 0}};
        c = {{"dup", "t1"}, {"keep", "t2"}};
    }));

    // Lookup by id finds the first match, so "first" wins over "second".
    EXPECT_EQ(kd::find_session(store, "dup")->name, "first");
    EXPECT_EQ(call("get_credential_statuses"), R"({"dup":true,"keep":true})");
    // The upsert replaces only the first "dup" in place; the one at index 2 keeps its name.
    ASSERT_EQ(call("save_session_cmd", {{"session", session_json("dup", "replaced")}}), "null");
    EXPECT_EQ(d.sessions[0].name, "replaced");
    EXPECT_EQ(d.sessions[2].name, "second");
    // An unknown id is appended at the end.
    ASSERT_EQ(call("save_session_cmd", {{"session", session_json("new")}}), "null");
    EXPECT_EQ(d.sessions.back().id, "new");

    // Trace: [replaced, keep, second, new] becomes [keep, new], since every record with the id
    // goes, along with its credential and saved command c1; c2 has no session and stays.
    ASSERT_EQ(call("delete_session_cmd", {{"id", "dup"}}), "null");
    ASSERT_EQ(d.sessions.size(), 2u);
    EXPECT_EQ(d.sessions[0].id, "keep");
    EXPECT_EQ(store.credential_map(), (kd::CredentialMap{{"keep", "t2"}}));
    ASSERT_EQ(d.saved_commands.size(), 2u);
    EXPECT_EQ(d.saved_commands[0].id, "c2");
    // Deleting an id that matches nothing still answers success.
    EXPECT_EQ(call("delete_session_cmd", {{"id", "nobody"}}), "null");
    EXPECT_EQ(kd::SessionStore::open(home.path() / ".keldarion").app_data(), d)
        << "the data files follow memory";
}

// A save that cannot be written leaves memory as the files are: a temporary name blocked by
// a folder fails the write as a full disk would.
TEST_F(SessionPasswords, FailedSaveLeavesMemoryAsItWas) {
    setup();
    ASSERT_EQ(call("save_session_cmd", {{"session", session_json("kept")}, {"password", "pw"}}),
              "null");
    ASSERT_EQ(call("save_folder_cmd", {{"folder",
                                        {{"id", "f1"},
                                         {"name", "F"},
                                         {"parent_id", nullptr},
                                         {"color", ""},
                                         {"sort_order", 0}}}}),
              "null");
    // Copies of memory before any failing change; each failure must leave both exactly like this.
    const auto data = store.app_data();
    const auto credentials = store.credential_map();
    // Only the files a change touches are written: a blocked "credentials.new" fails the
    // changes of a password.
    struct Change {
        Json call;
        bool touches_passwords;
    };
    const Change changes[] = {
        {{"save_session_cmd", {{"session", session_json("new")}, {"password", "pw"}}}, true},
        {{"save_session_cmd", {{"session", session_json("kept", "renamed")}}}, false},
        {{"delete_session_cmd", {{"id", "kept"}}}, true},
        {{"delete_folder_cmd", {{"id", "f1"}, {"deleteSessions", true}}}, false},
    };
    for (const char* blocked : {"data.new", "credentials.new"}) {
        const auto dir = home.path() / ".keldarion" / blocked;
        // A folder with a file in it sits where the temporary file would be written.
        std::filesystem::create_directories(dir / "x");
        for (const auto& [c, touches_passwords] : changes) {
            // Changes that write no credentials would not touch the blocked name and would
            // succeed, so they are skipped for that round.
            if (std::string(blocked) == "credentials.new" && !touches_passwords) continue;
            EXPECT_EQ(call(c[0].get<std::string>(), c[1]).rfind("ERR: ", 0), 0u) << c.dump();
            EXPECT_EQ(store.app_data(), data) << blocked << " " << c.dump();
            EXPECT_EQ(store.credential_map(), credentials) << blocked << " " << c.dump();
        }
        // Clears the block so the next round starts from the same files.
        std::filesystem::remove_all(dir);
    }
    EXPECT_EQ(kd::SessionStore::open(home.path() / ".keldarion").app_data(), data);
}

TEST_F(SessionPasswords, StoredSecretThatDoesNotDecrypt) {
    setup();
    // Any key other than the vault's gives a token that decodes as base64 but fails to decrypt.
    std::array<std::uint8_t, 32> other{};
    other.fill(7);
    auto foreign = kd::encrypt("secret", kd::VaultKey(other));
    ASSERT_TRUE(foreign);
    ASSERT_TRUE(store.update([&](kd::AppData&, kd::CredentialMap& c) {
        c["s1"] = *foreign;
        // An AI key entry that fails at the base64 step, before decryption.
        c["__ai_api_key__openai"] = "not base64!";
    }));
    auto pw = call("get_password_cmd", {{"sessionId", "s1"}});
    EXPECT_EQ(pw.rfind("ERR: Decryption failed: ", 0), 0u) << pw;
    auto ai = kd::get_ai_api_key(store, "openai");
    ASSERT_FALSE(ai);
    EXPECT_EQ(ai.error().rfind("Base64 decode error: ", 0), 0u) << ai.error();
    // A provider with no entry is not an error: the result holds an empty optional.
    auto none = kd::get_ai_api_key(store, "anthropic");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

// Runs through a driver process with no master password set; these saves carry no password.
TEST(SessionCommandsThroughDriver, BadRecordMemberAndDataBeforeSetUp) {
    kdtest::TempDir home;
    kdtest::DriverClient driver(home.path());
    Json s = session_json("s1");
    // 65536 fails while parsing as u16, whereas 0 parses and then fails the command's own range
    // check with a different message.
    s["port"] = 65536;
    auto reply = driver.call("save_session_cmd", {{"session", s}, {"password", nullptr}});
    EXPECT_EQ(kdtest::error_of(reply),
              "invalid args `session` for command `save_session_cmd`: invalid value: integer "
              "`65536`, expected u16");
    s["port"] = 0;
    EXPECT_EQ(kdtest::error_of(driver.call("save_session_cmd", {{"session", s}})),
              "Port must be an integer between 1 and 65535.");
    // A huge wrong value is named by a short prefix, not echoed whole.
    s["port"] = std::string(1 << 20, '7');
    EXPECT_EQ(kdtest::error_of(driver.call("save_session_cmd", {{"session", s}})),
              "invalid args `session` for command `save_session_cmd`: invalid type: string \"" +
                  std::string(kd::kMessageExcerpt, '7') + "...\", expected u16");
    // Malformed lines are answered with an error and the driver carries on.
    driver.send_line(R"({"id": 1, "cmd": "get_all_data", "raw": "yes"})");
    // 100000 levels of nesting; the save and read that follow show the driver still answers.
    driver.send_line(R"({"id": 1, "cmd": "get_all_data", "args": )" + std::string(100000, '[') +
                     std::string(100000, ']') + "}");
    s["port"] = 65535;
    EXPECT_EQ(driver.call("save_session_cmd", {{"session", s}})["ok"], true);
    auto data = driver.call("get_all_data");
    ASSERT_EQ(data["ok"], true) << data.dump();
    EXPECT_EQ(data["value"]["sessions"][0]["port"], 65535);
    // A fresh home starts with no command categories.
    EXPECT_EQ(data["value"]["command_categories"], Json::array());
    EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
