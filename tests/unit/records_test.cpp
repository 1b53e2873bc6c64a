/*
 * Tests the record layer that turns AppData (sessions, folders, saved commands and command
 * categories) into JSON text and reads it back. Written text is compared byte for byte with fixed
 * strings and with nlohmann's ordered_json dump of the same members. Records are read two ways:
 * from text, where errors end with "at line L column C", and from an already parsed Json value,
 * where errors carry no place. The shared cases must give the same message from both readers. The
 * bare syntax reader, JsonTextReader, is checked on its own for faults and their places, for
 * agreement with nlohmann::json::accept on random mutations, and for its nesting limit.
 */
#include "session_store/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.hpp"

namespace {

using kd::AppData;
using kd::AuthMethod;
using kd::Json;
using kd::Session;

// Covers a private-key path with backslashes, a name with non-ASCII text and quotes, a null
// folder_id, a negative sort order, a nested folder and a description with a tab.
AppData sample_data() {
    AppData d;
    d.sessions.push_back(Session{
        "6f1c0a7e-1b2d-4c3e-9f00-aa11bb22cc33", "prod web", "web-01.example.com", 22, "deploy",
        AuthMethod{AuthMethod::Type::PrivateKey, "C:\\keys\\id_ed25519"}, "f-1", 0});
    // The expected text shows that a default AuthMethod writes as type Password with no path.
    d.sessions.push_back(
        Session{"s-2", "Büro \"NAS\"", "10.0.0.5", 2222, "admin", AuthMethod{}, std::nullopt, -3});
    d.folders.push_back(kd::Folder{"f-1", "Servers", std::nullopt, "#58a6ff", 0});
    d.folders.push_back(kd::Folder{"f-2", "Lab", "f-1", "#3fb950", 1});
    d.saved_commands.push_back(
        kd::SavedCommand{"c-1", "df -h /", "Disk\tusage", std::nullopt, "Monitoring", 0});
    d.command_categories.push_back(kd::CommandCategory{"k-1", "Monitoring", 0});
    return d;
}

// The exact bytes of "data.json" for sample_data().
const char* const kSamplePretty = R"({
  "sessions": [
    {
      "id": "6f1c0a7e-1b2d-4c3e-9f00-aa11bb22cc33",
      "name": "prod web",
      "host": "web-01.example.com",
      "port": 22,
      "username": "deploy",
      "auth_method": {
        "type": "PrivateKey",
        "path": "C:\\keys\\id_ed25519"
      },
      "folder_id": "f-1",
      "sort_order": 0
    },
    {
      "id": "s-2",
      "name": "Büro \"NAS\"",
      "host": "10.0.0.5",
      "port": 2222,
      "username": "admin",
      "auth_method": {
        "type": "Password"
      },
      "folder_id": null,
      "sort_order": -3
    }
  ],
  "folders": [
    {
      "id": "f-1",
      "name": "Servers",
      "parent_id": null,
      "color": "#58a6ff",
      "sort_order": 0
    },
    {
      "id": "f-2",
      "name": "Lab",
      "parent_id": "f-1",
      "color": "#3fb950",
      "sort_order": 1
    }
  ],
  "saved_commands": [
    {
      "id": "c-1",
      "command": "df -h /",
      "description": "Disk\tusage",
      "session_id": null,
      "category": "Monitoring",
      "sort_order": 0
    }
  ],
  "command_categories": [
    {
      "id": "k-1",
      "name": "Monitoring",
      "sort_order": 0
    }
  ]
})";

// The text must equal the fixed bytes and equal a dump(2), which uses two-space indent and keeps
// members in insertion order. It must also read back to an equal AppData that writes the same
// bytes again.
TEST(RecordsWrite, PrettyDataFileIsExact) {
    const AppData d = sample_data();
    const std::string text = kd::to_json_pretty(d);
    EXPECT_EQ(text, kSamplePretty);
    // The same bytes a general JSON writer gives for the same members in the same order.
    EXPECT_EQ(text, nlohmann::ordered_json::parse(kSamplePretty).dump(2));

    auto back = kd::app_data_from_text(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, d);
    EXPECT_EQ(kd::to_json_pretty(*back), text);
}

// An empty AppData still writes all four lists. An empty list written pretty is "[]" with no
// newline inside, and the compact form has no spaces at all.
TEST(RecordsWrite, CompactAndEmptyForms) {
    EXPECT_EQ(kd::to_json_compact(AppData{}),
              R"({"sessions":[],"folders":[],"saved_commands":[],"command_categories":[]})");
    EXPECT_EQ(kd::to_json_pretty(AppData{}),
              "{\n  \"sessions\": [],\n  \"folders\": [],\n  \"saved_commands\": [],\n  "
              "\"command_categories\": []\n}");
    EXPECT_EQ(kd::to_json_pretty(std::vector<Session>{}), "[]");

    const AppData d = sample_data();
    EXPECT_EQ(kd::to_json_compact(d), nlohmann::ordered_json::parse(kSamplePretty).dump());
    EXPECT_EQ(
        kd::to_json_compact(d.sessions[1]),
        R"({"id":"s-2","name":"Büro \"NAS\"","host":"10.0.0.5","port":2222,"username":"admin",)"
        R"("auth_method":{"type":"Password"},"folder_id":null,"sort_order":-3})");

    // Lists of the export file stand alone, indented from the outermost level.
    EXPECT_EQ(
        kd::to_json_pretty(d.folders),
        "[\n  {\n    \"id\": \"f-1\",\n    \"name\": \"Servers\",\n    \"parent_id\": null,\n"
        "    \"color\": \"#58a6ff\",\n    \"sort_order\": 0\n  },\n  {\n    \"id\": \"f-2\",\n"
        "    \"name\": \"Lab\",\n    \"parent_id\": \"f-1\",\n    \"color\": \"#3fb950\",\n"
        "    \"sort_order\": 1\n  }\n]");
}

TEST(RecordsWrite, EscapesOnlyQuoteBackslashAndControls) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
    all +=
        "\"\\/\x7f"
        "é€😀 ";
    // The odd characters sit in the id. The int32 minimum checks that the most negative sort order
    // prints whole.
    kd::CommandCategory c{all, "x", std::numeric_limits<std::int32_t>::min()};
    kd::AppData d;
    d.command_categories.push_back(c);
    const std::string text = kd::to_json_compact(d);
    EXPECT_EQ(
        text,
        R"({"sessions":[],"folders":[],"saved_commands":[],"command_categories":[{"id":")"
        R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
        R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
        "\\\"\\\\/\x7f"
        "é€😀 "
        R"(","name":"x","sort_order":-2147483648}]})");
    EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump());
    auto back = kd::app_data_from_text(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->command_categories.at(0), c);
}

// A stray 0xff byte and a lead byte 0xc3 cut off at the end are each written as U+FFFD (EF BF BD
// in UTF-8), so the written text is valid and reads back.
TEST(RecordsWrite, BytesThatAreNotUtf8StillReadBack) {
    kd::AppData d;
    d.folders.push_back(kd::Folder{"f",
                                   std::string("a\xff"
                                               "b\xc3",
                                               4),
                                   std::nullopt, "", 0});
    const std::string text = kd::to_json_compact(d);
    EXPECT_NE(text.find("a\xEF\xBF\xBD"
                        "b\xEF\xBF\xBD"),
              std::string::npos);
    EXPECT_TRUE(kd::app_data_from_text(text));
}

// ---- reading records from text ----

constexpr const char* kAbsent = "<absent>";

// A Session object in table order; each change replaces a member's value text (kAbsent
// removes it), keys the record does not have are appended.
std::string session_json(std::vector<std::pair<std::string, std::string>> changes = {}) {
    // The defaults are in table order, and each value is raw JSON text put in as it stands.
    std::vector<std::pair<std::string, std::string>> members = {
        {"id", R"("s1")"},     {"name", R"("web")"},   {"host", R"("h")"},
        {"port", "22"},        {"username", R"("u")"}, {"auth_method", R"({"type":"Password"})"},
        {"folder_id", "null"}, {"sort_order", "0"},
    };
    // A change to a key already present replaces its value in place and keeps the order. A new key
    // is appended once.
    for (auto& [k, v] : changes) {
        bool found = false;
        for (auto& m : members)
            if (m.first == k) {
                m.second = v;
                found = true;
            }
        if (!found) members.emplace_back(k, v);
    }
    std::string out = "{";
    for (auto& [k, v] : members) {
        if (v == kAbsent) continue;
        // out.size() > 1 means a member already follows "{", so a comma goes before every member
        // but the first.
        if (out.size() > 1) out += ",";
        out += "\"" + k + "\":" + v;
    }
    return out + "}";
}

// The message without its place.
std::string without_place(const std::string& m) {
    // rfind cuts at the last " at line ". A message with no place gets " <no place>" added, so it
    // can never equal an expected message: a text error without a place fails the test.
    auto at = m.rfind(" at line ");
    return at == std::string::npos ? m + " <no place>" : m.substr(0, at);
}

kd::Result<Session> one_session_from_text(const std::string& s) {
    // sessions_from_text reads a list, so the record is wrapped in one. Its error passes through
    // unchanged, and a list that is not exactly one session is an error too.
    auto r = kd::sessions_from_text("[" + s + "]");
    if (!r) return kd::err(r.error());
    if (r->size() != 1) return kd::err("not one session");
    return r->front();
}

struct SessionCase {
    std::string text;
    // An empty error means the text must read.
    std::string error;  // empty: reads
};

// Cases that read the same from text and from a parsed value.
std::vector<SessionCase> shared_session_cases() {
    // Ports must fit 0..65535, and a float is refused even when it is whole: "2.2e1" is reported
    // as `22.0`. "Host" differs in case from "host", so it counts as an unknown member and host is
    // missing. Unknown members of any depth are skipped. An array-form auth method is the tag
    // followed by its fields, so ["Password","x","y"] counts the two elements after the tag and
    // reports length 2.
    return {
        {session_json({{"port", "0"}}), ""},
        {session_json({{"port", "65535"}}), ""},
        {session_json({{"port", "65536"}}), "invalid value: integer `65536`, expected u16"},
        {session_json({{"port", "-1"}}), "invalid value: integer `-1`, expected u16"},
        {session_json({{"port", "22.0"}}), "invalid type: floating point `22.0`, expected u16"},
        {session_json({{"port", "2.2e1"}}), "invalid type: floating point `22.0`, expected u16"},
        {session_json({{"port", R"("22")"}}), R"(invalid type: string "22", expected u16)"},
        {session_json({{"port", "true"}}), "invalid type: boolean `true`, expected u16"},
        {session_json({{"port", "null"}}), "invalid type: null, expected u16"},
        {session_json({{"sort_order", "-2147483648"}}), ""},
        {session_json({{"sort_order", "2147483647"}}), ""},
        {session_json({{"sort_order", "2147483648"}}),
         "invalid value: integer `2147483648`, expected i32"},
        {session_json({{"sort_order", "-2147483649"}}),
         "invalid value: integer `-2147483649`, expected i32"},
        {session_json({{"sort_order", "1.5"}}), "invalid type: floating point `1.5`, expected i32"},
        {session_json({{"host", kAbsent}, {"Host", R"("h")"}}), "missing field `host`"},
        {session_json({{"name", "7"}}), "invalid type: integer `7`, expected a string"},
        {session_json({{"name", "[]"}}), "invalid type: sequence, expected a string"},
        {session_json({{"folder_id", "{}"}}), "invalid type: map, expected a string"},
        {session_json({{"folder_id", kAbsent}}), ""},
        {session_json({{"folder_id", kAbsent}, {"sort_order", kAbsent}, {"id", kAbsent}}),
         "missing field `id`"},
        {session_json({{"pinned", R"({"deep":[1,2,{"x":null}]})"}}), ""},
        // auth_method
        {session_json({{"auth_method", R"({"path":"/k","type":"PrivateKey"})"}}), ""},
        {session_json({{"auth_method", R"({"type":"password"})"}}),
         "unknown variant `password`, expected `Password` or `PrivateKey`"},
        {session_json({{"auth_method", R"({"type":1})"}}),
         "invalid type: integer `1`, expected variant identifier"},
        {session_json({{"auth_method", R"({"path":"/k"})"}}), "missing field `type`"},
        {session_json({{"auth_method", R"({"type":"PrivateKey"})"}}), "missing field `path`"},
        {session_json({{"auth_method", R"({"type":"PrivateKey","path":5})"}}),
         "invalid type: integer `5`, expected a string"},
        {session_json({{"auth_method", R"({"type":"Password","path":5})"}}), ""},
        {session_json({{"auth_method", R"(["PrivateKey","/k"])"}}), ""},
        {session_json({{"auth_method", R"(["Password"])"}}), ""},
        {session_json({{"auth_method", "[]"}}), "missing field `type`"},
        {session_json({{"auth_method", R"(["Password","x","y"])"}}),
         "invalid length 2, expected 0 elements in sequence"},
        {session_json({{"auth_method", R"(["PrivateKey"])"}}),
         "invalid length 0, expected struct variant AuthMethod::PrivateKey with 1 element"},
        {session_json({{"auth_method", R"(["PrivateKey","/k",1,2])"}}),
         "invalid length 3, expected 1 element in sequence"},
        {session_json({{"auth_method", R"(["PrivateKey",null])"}}),
         "invalid type: null, expected a string"},
        {session_json({{"auth_method", R"(["Other"])"}}),
         "unknown variant `Other`, expected `Password` or `PrivateKey`"},
        {session_json({{"auth_method", R"("Password")"}}),
         R"(invalid type: string "Password", expected internally tagged enum AuthMethod)"},
        // shapes of the record itself
        {R"(["s1","web","h",22,"u",{"type":"Password"},null,0])", ""},
        {R"(["s1","web","h",22,"u",{"type":"Password"},null])",
         "invalid length 7, expected struct Session with 8 elements"},
        {R"(["s1","web","h",22,"u",{"type":"Password"}])",
         "invalid length 6, expected struct Session with 8 elements"},
        {"[]", "invalid length 0, expected struct Session with 8 elements"},
        {R"("s1")", R"(invalid type: string "s1", expected struct Session)"},
        {"null", "invalid type: null, expected struct Session"},
    };
}

// A text error is compared after its place is stripped. A value error never has a place, so it is
// compared whole.
TEST(RecordsRead, SessionCasesFromTextAndValue) {
    for (const auto& c : shared_session_cases()) {
        SCOPED_TRACE(c.text);
        auto from_text = one_session_from_text(c.text);
        auto from_value = kd::session_from_value(Json::parse(c.text));
        if (c.error.empty()) {
            ASSERT_TRUE(from_text) << from_text.error();
            ASSERT_TRUE(from_value) << from_value.error();
            // When both readers succeed, they must build equal Sessions.
            EXPECT_EQ(*from_text, *from_value);
        } else {
            ASSERT_FALSE(from_text);
            ASSERT_FALSE(from_value);
            EXPECT_EQ(without_place(from_text.error()), c.error);
            EXPECT_EQ(from_value.error(), c.error);
        }
    }
}

// A PrivateKey object read with path before type still gets its path. In the second part, a
// Password method read with a path drops it, and the unknown "pinned" member is not written back.
TEST(RecordsRead, ValuesOfReadSessions) {
    auto s = one_session_from_text(
        session_json({{"auth_method", R"({"path":"~/.ssh/id","type":"PrivateKey"})"},
                      {"sort_order", "-7"},
                      {"folder_id", R"("f")"}}));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->auth_method, (AuthMethod{AuthMethod::Type::PrivateKey, "~/.ssh/id"}));
    EXPECT_EQ(s->sort_order, -7);
    EXPECT_EQ(s->folder_id, "f");

    // A Password method drops a path it carried; a foreign member is not written back.
    auto p = kd::session_from_value(Json::parse(
        session_json({{"auth_method", R"({"path":"/k","type":"Password"})"}, {"pinned", "true"}})));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(kd::to_json_compact(*p),
              R"({"id":"s1","name":"web","host":"h","port":22,"username":"u",)"
              R"("auth_method":{"type":"Password"},"folder_id":null,"sort_order":0})");
}

// The value reader differs from the text reader here. It reports surplus array elements as
// "expected fewer elements" rather than trailing characters, and it visits keys in sorted order.
// In the last case "host" sorts before "id" and "port", so the fault in host is reported even
// though port is wrong too.
TEST(RecordsRead, ValueModeOnlyCases) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(["s1","web","h",22,"u",{"type":"Password"},null,0,1])",
         "invalid length 9, expected fewer elements in array"},
        {R"(["s1","web","h",22,"u",{"type":"Password"},null,0,1,2])",
         "invalid length 10, expected fewer elements in array"},
        // Keys are visited in byte order: `host` before `port`, `Z` before `a`.
        {session_json({{"port", R"("22")"}, {"host", "1"}}),
         "invalid type: integer `1`, expected a string"},
        {session_json({{"sort_order", "1.5"}, {"auth_method", "5"}}),
         "invalid type: integer `5`, expected internally tagged enum AuthMethod"},
        {R"({"port":"x","host":1,"id":"i"})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto r = kd::session_from_value(Json::parse(text));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
    }
}

// The text reader stops at the first fault as it reads. For a wrong value, the column is that
// value's last character: in the first case the closing quote of "22" is column 13. A missing
// field is placed at the closing brace, column 22. For the surplus record element, column 45 is
// where the ninth element "x" begins.
TEST(RecordsRead, TextReportsFirstFaultInDocumentOrder) {
    const std::pair<std::string, std::string> cases[] = {
        // `port` stands before `host` here, so its fault is the one reported.
        {R"([{"port":"22","host":1}])",
         R"(invalid type: string "22", expected u16 at line 1 column 13)"},
        {R"([{"host":1,"port":"22"}])",
         "invalid type: integer `1`, expected a string at line 1 column 10"},
        // A type fault early on wins over broken syntax later.
        {R"([{"port":-1,"x":[1,}])",
         "invalid value: integer `-1`, expected u16 at line 1 column 11"},
        // A duplicate key wins over a missing member.
        {R"([{"id":"a","id":"b"}])", "duplicate field `id` at line 1 column 16"},
        {R"([{"id":"a","name":"n"}])", "missing field `host` at line 1 column 22"},
        // Surplus element of an array-shaped record.
        {R"([["s1","web","h",22,"u",["Password"],null,0,"x"]])",
         "trailing characters at line 1 column 45"},
        // A wrong member of a later record in the list.
        {"[" + session_json() + ",\n" + session_json({{"port", "65536"}}) + "]",
         "invalid value: integer `65536`, expected u16 at line 2 column 47"},
        // `path` before `type` is judged once the variant is known.
        {R"([{"auth_method":{"path":[1],"type":"PrivateKey"}}])",
         "invalid type: sequence, expected a string at line 1 column 47"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto r = kd::sessions_from_text(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
    }
}

// A duplicate type is always refused. With PrivateKey, a duplicate path is refused whether it
// comes before or after the type. With Password the path is ignored altogether, so duplicates pass
// and the method equals the default.
TEST(RecordsRead, AuthMethodDuplicatesFromText) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type":"Password","type":"Password"})", "duplicate field `type`"},
        {R"({"type":"PrivateKey","path":"a","path":"b"})", "duplicate field `path`"},
        {R"({"path":"a","path":"b","type":"PrivateKey"})", "duplicate field `path`"},
        {R"({"path":"a","path":"b","type":"Password"})", ""},
        {R"({"type":"Password","path":"a","path":"b"})", ""},
    };
    for (const auto& [auth, error] : cases) {
        SCOPED_TRACE(auth);
        auto r = one_session_from_text(session_json({{"auth_method", auth}}));
        if (error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->auth_method, AuthMethod{});
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(without_place(r.error()), error);
        }
    }
}

// With four elements, the category slot is taken as absent and the missing sort_order makes the
// reported length 5. With three elements, the reader stops at the closing bracket, column 14. A
// Folder needs all 5 elements and a CommandCategory all 3.
TEST(RecordsRead, OtherRecordsArrayShapes) {
    // A SavedCommand may lose its `category` off the end of an array, never `sort_order`.
    auto four = kd::saved_command_from_value(Json::parse(R"(["c","ls","",null])"));
    ASSERT_FALSE(four);
    EXPECT_EQ(four.error(), "invalid length 5, expected struct SavedCommand with 6 elements");
    auto three = kd::saved_commands_from_text(R"([["c","ls",""]])");
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error(),
              "invalid length 3, expected struct SavedCommand with 6 elements at line 1 column 14");
    auto six = kd::saved_command_from_value(Json::parse(R"(["c","ls","",null,null,4])"));
    ASSERT_TRUE(six) << six.error();
    EXPECT_EQ(*six, (kd::SavedCommand{"c", "ls", "", std::nullopt, std::nullopt, 4}));

    auto folder = kd::folders_from_text(R"([["f","n",null,"#fff"]])");
    ASSERT_FALSE(folder);
    EXPECT_EQ(without_place(folder.error()),
              "invalid length 4, expected struct Folder with 5 elements");
    auto category = kd::category_from_value(Json::parse(R"(["k","n"])"));
    ASSERT_FALSE(category);
    EXPECT_EQ(category.error(),
              "invalid length 2, expected struct CommandCategory with 3 elements");
    auto not_record = kd::category_from_value(Json(1.5));
    ASSERT_FALSE(not_record);
    EXPECT_EQ(not_record.error(),
              "invalid type: floating point `1.5`, expected struct CommandCategory");

    // Optional members of a SavedCommand object.
    auto cmd = kd::saved_command_from_value(
        Json::parse(R"({"id":"c","command":"x","description":"","sort_order":1})"));
    ASSERT_TRUE(cmd) << cmd.error();
    EXPECT_FALSE(cmd->session_id);
    EXPECT_FALSE(cmd->category);
}

// Space, CR, LF and tab may surround the document, and the two command lists may be left out of
// either form. A byte-order mark or a form feed is not whitespace and is refused at column 1.
// Empty text is reported at column 0.
TEST(RecordsRead, DataFileShapes) {
    auto minimal = kd::app_data_from_text(" \r\n\t{\"sessions\":[],\"folders\":[]}\n");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(kd::to_json_compact(*minimal), kd::to_json_compact(AppData{}));

    auto arrays = kd::app_data_from_text(
        R"([[],[{"id":"f","name":"n","parent_id":null,"color":"","sort_order":0}]])");
    ASSERT_TRUE(arrays) << arrays.error();
    EXPECT_EQ(arrays->folders.size(), 1u);

    const std::pair<std::string, std::string> cases[] = {
        {R"({"sessions":[]})", "missing field `folders` at line 1 column 15"},
        {R"({"sessions":[],"folders":[],"sessions":[]})",
         "duplicate field `sessions` at line 1 column 39"},
        {R"([[]])", "invalid length 1, expected struct AppData with 4 elements at line 1 column 4"},
        {R"([[],[],[],[],[]])", "trailing characters at line 1 column 14"},
        {R"({"sessions":{},"folders":[]})",
         "invalid type: map, expected a sequence at line 1 column 13"},
        {R"(7)", "invalid type: integer `7`, expected struct AppData at line 1 column 1"},
        {"\xEF\xBB\xBF{\"sessions\":[],\"folders\":[]}", "expected value at line 1 column 1"},
        {R"({"sessions":[],"folders":[]} x)", "trailing characters at line 1 column 30"},
        {R"({"sessions":[],"folders":[]}{})", "trailing characters at line 1 column 29"},
        {"\f{\"sessions\":[],\"folders\":[]}", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto r = kd::app_data_from_text(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
    }

    // One bad record in a pretty file fails the whole document, with its line.
    std::string text = kSamplePretty;
    text.replace(text.find("\"port\": 2222"), 12, "\"port\": 70000");
    auto bad = kd::app_data_from_text(text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid value: integer `70000`, expected u16 at line 20 column 19");
}

// ---- JSON syntax ----

std::string syntax_error(const std::string& text) {
    // skip_value parses one value without building records, and finish() refuses anything that
    // follows it. An empty string means the text is accepted.
    kd::JsonTextReader r(text);
    auto v = r.skip_value();
    if (!v) return v.error();
    auto f = r.finish();
    return f ? std::string() : f.error();
}

TEST(JsonSyntax, FaultsWithPlaces) {
    const std::pair<std::string, std::string> cases[] = {
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[[]", "EOF while parsing a list at line 1 column 3"},
        {"[\n", "EOF while parsing a list at line 2 column 0"},
        {"[[],", "EOF while parsing a value at line 1 column 4"},
        {"[{\"x\"", "EOF while parsing an object at line 1 column 5"},
        {"[{\"x\":", "EOF while parsing a value at line 1 column 6"},
        {"[{", "EOF while parsing an object at line 1 column 2"},
        {"[{\"x", "EOF while parsing a string at line 1 column 4"},
        {"[{\"x\" 1}]", "expected `:` at line 1 column 7"},
        {"[{\"x\":1 \"y\":2}]", "expected `,` or `}` at line 1 column 9"},
        {"[{\"x\":1,}]", "trailing comma at line 1 column 9"},
        {"[{1:2}]", "key must be a string at line 1 column 3"},
        {"[{,}]", "key must be a string at line 1 column 3"},
        {"[[] []]", "expected `,` or `]` at line 1 column 5"},
        {"[[],]", "trailing comma at line 1 column 5"},
        {"[[],,]", "expected value at line 1 column 5"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"[{\"x\":tru}]", "expected ident at line 1 column 10"},
        {"[{\"x\":nul", "EOF while parsing a value at line 1 column 9"},
        {"[{\"x\":True}]", "expected value at line 1 column 7"},
        {"[{\"x\":NaN}]", "expected value at line 1 column 7"},
        {"[{\"x\":'a'}]", "expected value at line 1 column 7"},
        {"[{\"x\":01}]", "invalid number at line 1 column 8"},
        {"[{\"x\":-}]", "invalid number at line 1 column 8"},
        {"[{\"x\":1.}]", "invalid number at line 1 column 9"},
        {"[{\"x\":1e+}]", "invalid number at line 1 column 10"},
        {"[{\"x\":.5}]", "expected value at line 1 column 7"},
        {"[{\"x\":+1}]", "expected value at line 1 column 7"},
        {"[{\"x\":1e400}]", "number out of range at line 1 column 11"},
        {"[{\"x\":-1e400}]", "number out of range at line 1 column 12"},
        {"[{\"x\":\"a\\qb\"}]", "invalid escape at line 1 column 10"},
        {"[{\"x\":\"\\u12g4\"}]", "invalid escape at line 1 column 12"},
        {"[{\"x\":\"a\tb\"}]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {"[{\"x\":\"a\nb\"}]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"[{\"x\":\"\\ud800\"}]", "unexpected end of hex escape at line 1 column 14"},
        {"[{\"x\":\"\\ud800\\n\"}]", "unexpected end of hex escape at line 1 column 15"},
        {"[{\"x\":\"\\ud800\\u0041\"}]",
         "lone leading surrogate in hex escape at line 1 column 19"},
        {"[{\"x\":\"\\udc00\"}]", "invalid unicode code point at line 1 column 13"},
        {"[{\"x\":\"a\xff\"}]", "invalid unicode code point at line 1 column 9"},
        {"[{\"x\":\"\xc3(\"}]", "invalid unicode code point at line 1 column 9"},
        {"[{\"x\":\"\xed\xa0\x80\"}]", "invalid unicode code point at line 1 column 9"},
        {"[{\"x\":\"\\u00", "EOF while parsing a string at line 1 column 11"},
        {"[{\"x\":\"\xc3", "EOF while parsing a string at line 1 column 8"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(syntax_error(text), error);
    }
    // The record readers pass the same faults on.
    auto r = kd::sessions_from_text("[" + session_json({{"x", "[1,]"}}) + "]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "trailing comma at line 1 column 135");
}

// A skipped member must still pass the full grammar, including numbers beyond 64 bits and
// surrogate-pair escapes. An escaped key is decoded before it is matched, so here it fills host.
TEST(JsonSyntax, AcceptedForms) {
    // Skipped members still go through the whole grammar.
    const std::string extra =
        R"({"a":[true,false,null,-0,0.5e-3,1E+2,12345678901234567890123,"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"],"b":{}})";
    auto r = one_session_from_text(session_json({{"x", extra}}));
    ASSERT_TRUE(r) << r.error();

    // Escapes in keys count as their characters.
    auto k =
        one_session_from_text(session_json({{"host", kAbsent}, {"h\\u006fst", R"("esc\u00e9")"}}));
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(k->host, "escé");

    // Integers beyond 64 bits keep their digits in messages.
    auto big = one_session_from_text(session_json({{"port", "123456789012345678901234"}}));
    ASSERT_FALSE(big);
    EXPECT_EQ(without_place(big.error()),
              "invalid value: integer `123456789012345678901234`, expected u16");
    auto tiny = one_session_from_text(session_json({{"port", "1e-400"}}));
    ASSERT_FALSE(tiny);
    EXPECT_EQ(without_place(tiny.error()), "invalid type: floating point `0.0`, expected u16");
}

// Mutated documents are accepted exactly when an independent RFC 8259 parser accepts them.
TEST(JsonSyntax, AgreesWithIndependentParserOnMutations) {
    const std::string seed_doc =
        R"({"a":[true,false,null,-0,0.5e-3,1E+2,-12,"x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é"],"b":{"c":{}},"d":[[]]})";
    const std::string alphabet = "{}[],:\"\\/-+.eE0123456789tfnulrasbu \t\n\r\x01\x7f\xc3\xa9\xff";
    // A fixed seed makes every run try the same mutations, so a failure can be replayed.
    std::uint32_t rng = 12345;
    // next(n) returns a value in [0, n).
    auto next = [&rng](std::uint32_t n) {
        rng = rng * 1664525u + 1013904223u;
        return (rng >> 8) % n;
    };
    int accepted = 0, refused = 0;
    for (const std::string& doc : {seed_doc, std::string(kSamplePretty)}) {
        for (int i = 0; i < 6000; ++i) {
            std::string t = doc;
            // Each document gets one or two edits.
            for (int m = 1 + static_cast<int>(next(2)); m > 0; --m) {
                std::size_t at = next(static_cast<std::uint32_t>(t.size()));
                char c = alphabet[next(static_cast<std::uint32_t>(alphabet.size()))];
                // Each edit deletes, inserts or overwrites one byte at a random place, using a
                // character from the alphabet.
                switch (next(3)) {
                    case 0:
                        t.erase(at, 1);
                        break;
                    case 1:
                        t.insert(at, 1, c);
                        break;
                    default:
                        t[at] = c;
                }
            }
            SCOPED_TRACE(t);
            const bool ok = syntax_error(t).empty();
            // The reader must accept exactly the documents that nlohmann::json::accept accepts.
            ASSERT_EQ(ok, nlohmann::json::accept(t));
            ++(ok ? accepted : refused);
        }
    }
    // Both outcomes are well represented, so the agreement means something.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 1000);
}

// The bare reader accepts 127 nested lists and refuses the 128th level at column 128, its own "[".
// The records reader spends two levels on the list and the session, so 125 fit inside a member and
// 126 do not.
TEST(JsonSyntax, RecursionLimitAlsoInSkippedMembers) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The list and the session already take two levels.
    auto ok = kd::sessions_from_text("[" + session_json({{"x", nested(125)}}) + "]");
    EXPECT_TRUE(ok) << ok.error();
    auto deep = kd::sessions_from_text("[" + session_json({{"x", nested(126)}}) + "]");
    ASSERT_FALSE(deep);
    EXPECT_EQ(without_place(deep.error()), "recursion limit exceeded");

    EXPECT_EQ(syntax_error(nested(127)), "");
    EXPECT_EQ(syntax_error(nested(128)), "recursion limit exceeded at line 1 column 128");
    // 127 unclosed brackets give an end-of-input error, not a recursion error, so the limit only
    // applies from level 128.
    EXPECT_EQ(syntax_error(std::string(127, '[')), "EOF while parsing a list at line 1 column 127");
}

}  // namespace
