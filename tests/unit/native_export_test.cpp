/*
 * Tests merging a decoded export file into the app's data, reading export text in every accepted
 * and refused shape, and the export and import commands, both in process and through the driver.
 * merge_native_file takes the stored data, the file, a predicate on session ids and a generator of
 * fresh ids. It changes the data in place and returns counts plus pairs of file id and stored id;
 * the predicate decides which added sessions appear in those pairs. The import command reports its
 * counts as a five-number array, checked here against several states of the store.
 */
#include "session_store/native_export.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "commands/app.hpp"
#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "crypto/crypto.hpp"
#include "dispatch/dispatch.hpp"
#include "session_store/session_store.hpp"
#include "support/driver_client.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using kd::Json;

// Builds a session with name "n", default auth method, no folder and sort order 0; only the id,
// host, port and user vary.
kd::Session session(std::string id, std::string host, std::uint16_t port, std::string user) {
    return {std::move(id), "n", std::move(host), port, std::move(user), {}, std::nullopt, 0};
}

// Collects the ids in order from any list whose elements have an id.
std::vector<std::string> ids(const auto& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.id);
    return out;
}

TEST(NativeMerge, DuplicateRules) {
    struct Case {
        const char* name;
        std::string stored_host;
        kd::Session incoming;
        bool added;
    };
    // A duplicate has the same host up to ASCII case, the same port and a user name that matches
    // exactly; the id and name play no part. A trailing dot or a change of case in a non-ASCII
    // letter makes a different host.
    const Case cases[] = {
        {"host differs in ASCII case only", "web.example.com",
         session("n1", "WEB.example.COM", 22, "root"), false},
        {"same endpoint, other id and name", "web.example.com",
         session("n2", "web.example.com", 22, "root"), false},
        {"user name differs in case", "web.example.com",
         session("n3", "web.example.com", 22, "Root"), true},
        {"port differs", "web.example.com", session("n4", "web.example.com", 2222, "root"), true},
        {"non-ASCII letters are not folded", "wéb.example",
         session("n5", "wÉb.example", 22, "root"), true},
        {"longer host", "web.example", session("n6", "web.example.", 22, "root"), true},
    };
    for (const auto& c : cases) {
        kd::AppData d;
        d.sessions = {session("s0", c.stored_host, 22, "root")};
        kd::NativeExportFile f;
        f.sessions = {c.incoming};
        // The predicate always says no and every fresh id is "x", so only the duplicate decision
        // shows in the counts.
        auto m = kd::merge_native_file(
            d, f, [](const std::string&) { return false; }, [] { return std::string("x"); });
        EXPECT_EQ(m.sessions_added, c.added ? 1u : 0u) << c.name;
        EXPECT_EQ(d.sessions.size(), c.added ? 2u : 1u) << c.name;
    }
}

// An export of five sessions to one endpoint (other names, other folders) restores all five
// into an empty store; against a store that has the endpoint, all five are skipped and counted.
TEST(NativeMerge, SessionsOfOneFileAreNotDuplicatesOfEachOther) {
    kd::NativeExportFile f;
    for (int i = 0; i < 5; ++i)
        f.sessions.push_back(session("f" + std::to_string(i), "Web.example", 22, "root"));
    auto none = [](const std::string&) { return false; };
    auto fresh = [] { return std::string("x"); };

    // Duplicates are looked for only among sessions stored before the merge, so all five go in, in
    // file order.
    kd::AppData empty;
    auto m = kd::merge_native_file(empty, f, none, fresh);
    EXPECT_EQ(m.sessions_added, 5u);
    EXPECT_EQ(m.sessions_skipped, 0u);
    EXPECT_EQ(ids(empty.sessions), (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));

    kd::AppData stored;
    stored.sessions = {session("s0", "web.EXAMPLE", 22, "root")};
    // web.EXAMPLE matches each Web.example case-insensitively, so all five are counted as skipped
    // and the store keeps its one session.
    m = kd::merge_native_file(stored, f, none, fresh);
    EXPECT_EQ(m.sessions_added, 0u);
    EXPECT_EQ(m.sessions_skipped, 5u);
    EXPECT_EQ(stored.sessions.size(), 1u);
}

TEST(NativeMerge, FoldersCommandsAndTakenIds) {
    kd::AppData d;
    d.folders = {{"f1", "stored", std::nullopt, "#000", 0}};
    d.sessions = {session("s1", "a.example", 22, "u")};
    d.saved_commands = {{"c1", "stored", "", std::nullopt, std::nullopt, 0}};

    kd::NativeExportFile f;
    // f1 is taken, so the stored folder stays as it was. The first f2 is added and the second f2,
    // with the same id, is dropped: one folder added.
    f.folders = {{"f1", "dup", std::nullopt, "#111", 0},
                 {"f2", "new", "f1", "#222", 1},
                 {"f2", "again", std::nullopt, "#333", 2}};
    f.sessions = {
        session("s1", "b.example", 22, "u"),  // id taken by another endpoint
        session("s2", "A.EXAMPLE", 22, "u"),  // duplicate of the stored s1
        session("s3", "c.example", 22, "u"),
        session("s4", "c.example", 22, "u"),  // s3's endpoint, same file: kept
    };
    f.saved_commands = {{"c1", "dropped", "", std::nullopt, std::nullopt, 0},
                        {"c2", "bound to moved session", "", "s1", std::nullopt, 0},
                        {"c3", "bound to dropped session", "", "s2", std::nullopt, 0}};
    int n = 0;
    // The predicate accepts s1, s2 and s3. The generator yields new-1, new-2 and so on, and here
    // it is called once, for s1.
    auto m = kd::merge_native_file(
        d, f, [](const std::string& name) { return name == "s1" || name == "s2" || name == "s3"; },
        [&] { return "new-" + std::to_string(++n); });

    EXPECT_EQ(m.folders_added, 1u);
    EXPECT_EQ(ids(d.folders), (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(d.folders[1].name, "new");
    EXPECT_EQ(m.sessions_added, 3u);
    EXPECT_EQ(m.sessions_skipped, 1u);
    // The incoming s1 keeps its host b.example but gets new-1, because the stored, non-duplicate
    // s1 holds that id. s2 is skipped, and s3 and s4 share an endpoint yet both go in.
    EXPECT_EQ(ids(d.sessions), (std::vector<std::string>{"s1", "new-1", "s3", "s4"}));
    EXPECT_EQ(d.sessions[1].host, "b.example");
    using Pair = std::pair<std::string, std::string>;
    // Pairs appear only for added sessions the predicate accepts: s4 is not accepted and s2 was
    // skipped.
    EXPECT_EQ(m.credentials, (std::vector<Pair>{{"s1", "new-1"}, {"s3", "s3"}}));
    // c1's id is taken, so the stored command stays. c3 still names s2, which was skipped and
    // never renamed.
    EXPECT_EQ(ids(d.saved_commands), (std::vector<std::string>{"c1", "c2", "c3"}));
    EXPECT_EQ(d.saved_commands[0].command, "stored");
    EXPECT_EQ(d.saved_commands[1].session_id, "new-1")
        << "a bound command follows its moved session";
    EXPECT_EQ(d.saved_commands[2].session_id, "s2");
}

// Wraps an export body in the object form with a fixed salt text.
std::string body(const std::string& data) {
    return R"({"salt":"AAAAAAAAAAA=","data":)" + data + "}";
}

TEST(NativeFileReader, Shapes) {
    struct Case {
        const char* name;
        std::string text;
        std::string error_prefix;  // empty: reads
    };
    const std::string good = R"({"version":1,"sessions":[],"folders":[],"credentials":{}})";
    // The version accepts any unsigned 32-bit value, and unknown keys are ignored. The file may
    // also be an array of the salt and a body array of version, sessions, folders and credentials,
    // with saved commands optional. Whitespace around the text is allowed.
    const Case cases[] = {
        {"minimal, saved commands absent", body(good), ""},
        {"version 0", body(R"({"version":0,"sessions":[],"folders":[],"credentials":{}})"), ""},
        {"version 7 and unknown keys",
         body(
             R"({"version":7,"command_categories":[1],"sessions":[],"folders":[],"credentials":{}})"),
         ""},
        {"array shapes", R"(["AAAAAAAAAAA=",[1,[],[],{"s":"t"}]])", ""},
        {"whitespace around", " \r\n\t" + body(good) + "\n \t", ""},
        {"no credentials", body(R"({"version":1,"sessions":[],"folders":[]})"),
         "missing field `credentials`"},
        {"no salt nor data", "{}", "missing field `salt`"},
        {"negative version", body(R"({"version":-1,"sessions":[],"folders":[],"credentials":{}})"),
         "invalid value: integer `-1`, expected u32"},
        {"fractional version",
         body(R"({"version":1.5,"sessions":[],"folders":[],"credentials":{}})"),
         "invalid type: floating point `1.5`, expected u32"},
        {"version as text", body(R"({"version":"1","sessions":[],"folders":[],"credentials":{}})"),
         "invalid type: string \"1\", expected u32"},
        {"trailing characters", body(good) + " x", "trailing characters"},
        {"wrapper of another kind", "true",
         "invalid type: boolean `true`, expected struct ImportWrapper"},
        {"short body array", R"(["AAAAAAAAAAA=",[1,[],[]]])",
         "invalid length 3, expected struct NativeExportFile with 5 elements"},
        {"duplicate salt", R"({"salt":"a","salt":"b"})", "duplicate field `salt`"},
        {"credential not text",
         body(R"({"version":1,"sessions":[],"folders":[],"credentials":{"a":1}})"),
         "invalid type: integer `1`, expected a string"},
        {"bad record inside",
         body(R"({"version":1,"sessions":[{"id":"x"}],"folders":[],"credentials":{}})"),
         "missing field `name`"},
    };
    for (const auto& c : cases) {
        auto r = kd::native_file_from_text(c.text);
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            // Each error is its prefix followed by " at line ", so rfind at position 0 tests that
            // the error starts with both.
            EXPECT_EQ(r.error().rfind(c.error_prefix + " at line ", 0), 0u)
                << c.name << ": " << r.error();
        }
    }
}

// Runs commands in process on a fresh home; call replies with JSON text, or with "ERR: " and the
// message.
struct NativeCommands : ::testing::Test, kdtest::AppInFreshHome {
    // An export file whose credentials are encrypted under `password` with the salt given.
    std::string file_with(const std::string& password, const std::string& salt_b64,
                          const std::map<std::string, std::string>& plain,
                          const std::vector<std::string>& foreign = {}) {
        // Derives the key from the password and the decoded salt, so only the right password opens
        // the credentials. Foreign ids get a fixed text in place of an encrypted value, and no
        // session is made for them here.
        auto salt = kd::base64_decode_bytes(salt_b64);
        auto key = kd::derive_key(password, *salt);
        Json creds = Json::object();
        for (const auto& [k, v] : plain) creds[k] = *kd::encrypt(v, *key);
        for (const auto& k : foreign) creds[k] = "bm90IGEgdG9rZW4gYXQgYWxsIGp1c3Qgbm9pc2U=";
        Json sessions = Json::array();
        for (const auto& [k, v] : plain)
            sessions.push_back({{"id", k},
                                {"name", k},
                                {"host", k + ".example"},
                                {"port", 22},
                                {"username", "u"},
                                {"auth_method", {{"type", "Password"}}},
                                {"folder_id", nullptr},
                                {"sort_order", 0}});
        return Json{{"salt", salt_b64},
                    {"data",
                     {{"version", 1},
                      {"sessions", sessions},
                      {"folders", Json::array()},
                      {"credentials", creds}}}}
            .dump();
    }
};

// Sixteen bytes, as padded base64.
const std::string kSalt16 = "AAECAwQFBgcICQoLDA0ODw==";

TEST_F(NativeCommands, ErrorsAndThePasswordTest) {
    const std::string file = file_with("export pw", kSalt16, {{"s1", "one"}});
    // Exporting needs an unlocked store.
    EXPECT_EQ(call("export_native_cmd", {{"exportPassword", "x"}}),
              "ERR: Store is locked. Enter master password first.");
    // Because the wrong-password error comes before the lock error, the password is tried before
    // the lock is checked.
    EXPECT_EQ(call("import_native_cmd", {{"content", file}, {"importPassword", "wrong"}}),
              "ERR: Wrong password for this export file.")
        << "a wrong password is reported before the lock";
    EXPECT_EQ(call("import_native_cmd", {{"content", file}, {"importPassword", "export pw"}}),
              "ERR: Store is locked. Enter master password first.");

    ASSERT_EQ(call("setup_master_password", {{"password", "m"}, {"hint", nullptr}}), "null");
    // A salt that is a number fails while the file is read, and the reader's own message follows
    // the prefix.
    auto r = call("import_native_cmd", {{"content", "{\"salt\":1}"}, {"importPassword", ""}});
    EXPECT_EQ(r.rfind("ERR: Invalid .keldarion file: invalid type: integer `1`, expected a string "
                      "at line 1 column ",
                      0),
              0u)
        << r;
    Json unpadded = Json::parse(file);
    // The same sixteen bytes without the trailing "==" are refused, because the decoder requires
    // padding.
    unpadded["salt"] = "AAECAwQFBgcICQoLDA0ODw";
    EXPECT_EQ(
        call("import_native_cmd", {{"content", unpadded.dump()}, {"importPassword", "export pw"}}),
        "ERR: Invalid salt: Invalid padding");
    Json tiny = Json::parse(file);
    // Four bytes decode, but key derivation refuses them, and that is reported as a failed KDF
    // task.
    tiny["salt"] = "AAECAw==";
    r = call("import_native_cmd", {{"content", tiny.dump()}, {"importPassword", "export pw"}});
    EXPECT_EQ(r.rfind("ERR: KDF task failed: ", 0), 0u) << r;
    // None of these failures added a session.
    EXPECT_TRUE(store.app_data().sessions.empty()) << "no failure changed the store";

    // One entry that does not open (kept as it was by an earlier re-keying) does not refuse
    // the right password, and it is not stored.
    const std::string mixed =
        file_with("export pw", kSalt16, {{"s1", "one"}, {"s2", "two"}}, {"s3"});
    Json with_s3 = Json::parse(mixed);
    // s3 gets a session with folder_id left out, so its credential is tried as well.
    with_s3["data"]["sessions"].push_back({{"id", "s3"},
                                           {"name", "s3"},
                                           {"host", "s3.example"},
                                           {"port", 22},
                                           {"username", "u"},
                                           {"auth_method", {{"type", "Password"}}},
                                           {"sort_order", 0}});
    // The counts read, in order: sessions added, folders added, sessions skipped, credentials
    // stored, and credentials that did not open. All three imports in this file agree with that
    // order. Here that is three sessions, two credentials and one that did not open.
    EXPECT_EQ(
        call("import_native_cmd", {{"content", with_s3.dump()}, {"importPassword", "export pw"}}),
        "[3,0,0,2,1]");
    EXPECT_EQ(call("get_password_cmd", {{"sessionId", "s2"}}), R"("two")");
    // s3 is listed, but without a stored credential.
    EXPECT_EQ(call("get_credential_statuses"), R"({"s1":true,"s2":true,"s3":false})");

    // With no credential to try it on, an empty password is accepted for a file made under "p".
    Json no_creds = Json::parse(file_with("p", kSalt16, {}));
    EXPECT_EQ(call("import_native_cmd", {{"content", no_creds.dump()}, {"importPassword", ""}}),
              "[0,0,0,0,0]");
}

TEST_F(NativeCommands, ExportOfAnEmptyStore) {
    ASSERT_EQ(call("setup_master_password", {{"password", "m"}, {"hint", nullptr}}), "null");
    // The reply is a JSON string that holds the file text.
    auto a = call("export_native_cmd", {{"exportPassword", "pw"}});
    ASSERT_EQ(a.rfind("ERR", 0), std::string::npos) << a;
    std::string text = Json::parse(a);
    // The file is pretty-printed with a two-space indent and the salt first, and it has no final
    // newline.
    EXPECT_EQ(text.substr(0, 12), "{\n  \"salt\": ");
    EXPECT_NE(text.back(), '\n');
    Json f = Json::parse(text);
    EXPECT_EQ(f["salt"].get<std::string>().size(), 44u);
    EXPECT_EQ(
        f["data"],
        Json::parse(
            R"({"version":1,"sessions":[],"folders":[],"credentials":{},"saved_commands":[]})"));
    EXPECT_NE(Json::parse(call("export_native_cmd", {{"exportPassword", "pw"}})).get<std::string>(),
              text)
        << "every export draws a new salt";
}

// Export from one installation, import into a fresh one, through the driver as the window
// would call it.
TEST(NativeExportThroughDriver, RoundTripIntoAFreshStore) {
    kdtest::TempDir home_a, home_b;
    // Fails the test on any reply whose ok is not true, then hands back its value.
    auto ok = [](const Json& reply) {
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return reply["value"];
    };
    std::string exported;
    {
        // Driver a lives in this block so it finishes before the fresh installation starts.
        kdtest::DriverClient a(home_a.path());
        ok(a.call("setup_master_password", {{"password", "alpha"}, {"hint", nullptr}}));
        ok(a.call("save_folder_cmd", {{"folder",
                                       {{"id", "f1"},
                                        {"name", "Prod"},
                                        {"parent_id", nullptr},
                                        {"color", "#58a6ff"},
                                        {"sort_order", 0}}}}));
        ok(a.call("save_session_cmd", {{"session",
                                        {{"id", "s1"},
                                         {"name", "web"},
                                         {"host", "web.example"},
                                         {"port", 22},
                                         {"username", "root"},
                                         {"auth_method", {{"type", "Password"}}},
                                         {"folder_id", "f1"},
                                         {"sort_order", 0}}},
                                       {"password", "pässword"}}));
        ok(a.call("save_session_cmd",
                  {{"session",
                    {{"id", "s2"},
                     {"name", "db"},
                     {"host", "db.example"},
                     {"port", 2222},
                     {"username", "pg"},
                     {"auth_method", {{"type", "PrivateKey"}, {"path", "/k/id_ed25519"}}},
                     {"folder_id", nullptr},
                     {"sort_order", 1}}}}));
        ok(a.call("save_command_cmd", {{"command",
                                        {{"id", "c1"},
                                         {"command", "uptime"},
                                         {"description", "load"},
                                         {"session_id", "s1"},
                                         {"category", "Ops"},
                                         {"sort_order", 0}}}}));
        // The value is the file text, which is imported unchanged below.
        exported = ok(a.call("export_native_cmd", {{"exportPassword", "export secret"}}));
        EXPECT_EQ(a.finish(), 0);
    }
    kdtest::DriverClient b(home_b.path());
    // A different master password, so only the export password can open the credentials.
    ok(b.call("setup_master_password", {{"password", "beta"}, {"hint", nullptr}}));
    // Two sessions and one folder come in, but only one credential, since s2 uses a key file and
    // saved no password.
    EXPECT_EQ(ok(b.call("import_native_cmd",
                        {{"content", exported}, {"importPassword", "export secret"}})),
              Json::parse("[2,1,0,1,0]"));
    Json data = ok(b.call("get_all_data"));
    EXPECT_EQ(data["sessions"].size(), 2u);
    EXPECT_EQ(data["sessions"][1]["auth_method"]["path"], "/k/id_ed25519");
    EXPECT_EQ(data["folders"][0]["name"], "Prod");
    EXPECT_EQ(data["saved_commands"][0]["category"], "Ops");
    EXPECT_EQ(ok(b.call("get_password_cmd", {{"sessionId", "s1"}})), "pässword");
    // Both sessions now match stored endpoints and are skipped. The folder and the command, whose
    // ids are taken, add nothing.
    EXPECT_EQ(ok(b.call("import_native_cmd",
                        {{"content", exported}, {"importPassword", "export secret"}})),
              Json::parse("[0,0,2,0,0]"));
    EXPECT_EQ(ok(b.call("get_all_data")), data) << "a second import adds nothing";
    EXPECT_EQ(b.finish(), 0);
}

}  // namespace
