/*
 * Exercises kd::Dispatcher through a small table of test commands added to an app assembled in a
 * temporary home. Each command is a name, a handler and an optional order key naming the argument
 * that picks the tab and the queue that calls share. call and dispatch return a handler's compact
 * JSON or its error text, and argument readers produce errors prefixed by the key and command.
 * Calls with the same tab and queue run in arrival order on the Runtime. Other tests cover
 * duplicate names at registration, a Runtime that keeps taking tasks while others block, and the
 * same rules seen through the driver process.
 */
#include "dispatch/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "commands/app.hpp"
#include "core/runtime.hpp"
#include "support/driver_client.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using kd::Json;

// record_cmd runs on runtime threads, so the shared list of received data is appended under
// seen_mu. InputOfOneTabKeepsItsOrder clears it before use.
std::mutex seen_mu;
std::vector<std::string> seen;

// The order of these reads is the order in which argument faults are reported, so tabId comes
// first.
kd::Result<std::string> echo_cmd(kd::CommandContext& c) {
    auto tab = c.args.text("tabId");
    auto opt = c.args.opt_text("passwordOverride");
    auto cols = c.args.u32("cols");
    auto port = c.args.u16("port");
    auto flag = c.args.boolean("flag");
    // The expected output lists keys in sorted order, not in the order written here, and an absent
    // optional text becomes null.
    Json out{{"tab", tab},
             {"opt", opt ? Json(*opt) : Json()},
             {"cols", cols},
             {"port", port},
             {"flag", flag}};
    return kd::to_compact(out);
}

kd::Result<std::string> record_cmd(kd::CommandContext& c) {
    auto data = c.args.text("data");
    std::lock_guard lk(seen_mu);
    seen.push_back(data);
    return kd::json_null();
}

kd::Result<std::string> fail_cmd(kd::CommandContext&) { return kd::err("Rename failed: gone"); }

// ordered_write gets the order key {"tabId", "input"}: its calls queue on the "input" queue of the
// tab named by tabId.
const kd::CommandDef kTestTable[] = {
    {"echo_args", &echo_cmd},
    {"ordered_write", &record_cmd, {"tabId", "input"}},
    {"always_fails", &fail_cmd},
};

// The constructor adds the test table before any test runs. error() wraps a success as "<ok
// value>" so a case expecting an error shows what came back instead.
struct Fixture : ::testing::Test {
    kd::Runtime rt;
    kdtest::NullSink sink;
    kdtest::TempDir home;
    std::unique_ptr<kd::AppState> app = kd::assemble_app(rt, sink, home.path() / ".keldarion");
    kd::Dispatcher d{*app};
    Fixture() { d.add(kTestTable); }
    std::string error(std::string_view name, const Json& args) {
        auto r = d.call(name, args);
        return r ? "<ok " + *r + ">" : r.error();
    }
};

// kGood holds a valid value for every required argument of echo_args. Cases patch one key over it.
const Json kGood = {{"tabId", "t1"}, {"cols", 80}, {"port", 22}, {"flag", true}};

TEST_F(Fixture, ValuesAreCompactJsonAndErrorsPassUnchanged) {
    auto r = d.call("echo_args", kGood);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, R"({"cols":80,"flag":true,"opt":null,"port":22,"tab":"t1"})");
    EXPECT_EQ(error("always_fails", Json::object()), "Rename failed: gone");
}

// Matching is exact and case-sensitive, with no trimming and no prefix matching. Even the empty
// name is just "not found".
TEST_F(Fixture, NamesMatchExactly) {
    for (const char* name :
         {"ECHO_ARGS", " echo_args", "echo_args ", "echo_ar", "", "echo_argsx"}) {
        EXPECT_EQ(error(name, kGood), std::string("Command ") + name + " not found") << name;
    }
}

TEST_F(Fixture, ArgumentErrors) {
    struct Case {
        Json patch;
        std::string expected;
    };
    auto prefix = [](const std::string& key) {
        return "invalid args `" + key + "` for command `echo_args`: ";
    };
    const std::vector<Case> cases = {
        {{{"tabId", nullptr}}, prefix("tabId") + "invalid type: null, expected a string"},
        {{{"tabId", 5}}, prefix("tabId") + "invalid type: integer `5`, expected a string"},
        {{{"passwordOverride", 5}},
         prefix("passwordOverride") + "invalid type: integer `5`, expected a string"},
        {{{"cols", -1}}, prefix("cols") + "invalid value: integer `-1`, expected u32"},
        {{{"cols", 4294967296LL}},
         prefix("cols") + "invalid value: integer `4294967296`, expected u32"},
        {{{"cols", 1.5}}, prefix("cols") + "invalid type: floating point `1.5`, expected u32"},
        {{{"cols", "80"}}, prefix("cols") + "invalid type: string \"80\", expected u32"},
        {{{"port", 65536}}, prefix("port") + "invalid value: integer `65536`, expected u16"},
        {{{"port", "22"}}, prefix("port") + "invalid type: string \"22\", expected u16"},
        {{{"port", 22.0}}, prefix("port") + "invalid type: floating point `22.0`, expected u16"},
        {{{"flag", "true"}}, prefix("flag") + "invalid type: string \"true\", expected a boolean"},
        // The first bad argument in the command's order is the one reported.
        {{{"tabId", 1}, {"flag", 1}},
         prefix("tabId") + "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        Json args = kGood;
        // update replaces the patched keys and keeps the rest of kGood.
        args.update(c.patch);
        EXPECT_EQ(error("echo_args", args), c.expected) << c.patch.dump();
    }
    Json missing = kGood;
    missing.erase("tabId");
    EXPECT_EQ(error("echo_args", missing),
              prefix("tabId") + "command echo_args missing required key tabId");
}

// 4294967295 and 65535 are the largest u32 and u16 values and must be accepted.
TEST_F(Fixture, OptionalTextAbsentAndNullAreTheSameAndExtraKeysIgnored) {
    Json with_null = kGood;
    with_null["passwordOverride"] = nullptr;
    with_null["unused"] = "x";
    EXPECT_EQ(d.call("echo_args", with_null), d.call("echo_args", kGood));
    Json max = kGood;
    max["cols"] = 4294967295LL;
    max["port"] = 65535;
    EXPECT_TRUE(d.call("echo_args", max));
}

// No JSON arguments stands for a bytes payload. The first argument read, tabId, refuses it.
TEST_F(Fixture, RawBodyIsRefused) {
    std::promise<kd::Result<std::string>> p;
    d.dispatch("echo_args", std::nullopt, [&](kd::Result<std::string> r) { p.set_value(r); });
    EXPECT_EQ(
        p.get_future().get().error(),
        "invalid args `tabId` for command `echo_args`: command echo_args expected a value for key "
        "tabId but the IPC call used a bytes payload");
}

// Handlers run on runtime threads, so only the shared "input" queue of tab "t" keeps the 500
// writes in order. wait_idle makes sure all answers arrived before `seen` is read.
TEST_F(Fixture, InputOfOneTabKeepsItsOrder) {
    seen.clear();
    std::atomic<int> answered = 0;
    constexpr int kCalls = 500;
    for (int i = 0; i < kCalls; ++i) {
        d.dispatch("ordered_write", Json{{"tabId", "t"}, {"data", std::to_string(i)}},
                   [&](kd::Result<std::string>) { ++answered; });
    }
    rt.wait_idle();
    ASSERT_EQ(answered.load(), kCalls);
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(seen[i], std::to_string(i));
}

// Two queues keyed by the same tab text are still two queues: a blocked call on one never
// holds up the other.
TEST_F(Fixture, TheOrderKeyNamesItsQueue) {
    // The handlers capture nothing, so they reach the release flag and start signal as statics.
    static kd::CancelFlag release;
    static std::promise<void> blocked_started;
    const kd::CommandDef table[] = {
        {"blocked_input",
         [](kd::CommandContext& c) -> kd::Result<std::string> {
             (void)c.args.text("tabId");
             blocked_started.set_value();
             release.wait_for(std::chrono::seconds(30));
             return kd::json_null();
         },
         {"tabId", "input"}},
        {"other_queue",
         [](kd::CommandContext& c) -> kd::Result<std::string> {
             (void)c.args.text("tabId");
             return kd::json_null();
         },
         {"tabId", "transfer"}},
    };
    d.add(table);
    std::promise<void> other_done;
    // blocked_input holds the "input" queue of tab "t" until release. other_queue uses the same
    // tab text on the "transfer" queue and must still finish.
    d.dispatch("blocked_input", Json{{"tabId", "t"}}, [](kd::Result<std::string>) {});
    blocked_started.get_future().wait();
    d.dispatch("other_queue", Json{{"tabId", "t"}},
               [&](kd::Result<std::string>) { other_done.set_value(); });
    EXPECT_EQ(other_done.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    // The input queue of that tab is still held by the blocked call.
    std::promise<void> input_done;
    // This write queues behind the blocked call and can finish only after release.cancel().
    d.dispatch("ordered_write", Json{{"tabId", "t"}, {"data", "x"}},
               [&](kd::Result<std::string>) { input_done.set_value(); });
    auto input_future = input_done.get_future();
    release.cancel();
    EXPECT_EQ(input_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    rt.wait_idle();
}

// A name already registered, or repeated within one table, throws std::logic_error. So does an
// order key with a null queue name.
TEST_F(Fixture, ADuplicateNameIsRefusedAtStartUp) {
    const kd::CommandDef again[] = {{"always_fails", &fail_cmd}};
    EXPECT_THROW(d.add(again), std::logic_error);
    const kd::CommandDef twice_in_one[] = {{"fresh", &fail_cmd}, {"fresh", &echo_cmd}};
    EXPECT_THROW(d.add(twice_in_one), std::logic_error);
    const kd::CommandDef queue_unnamed[] = {{"unnamed_queue", &fail_cmd, {"tabId", nullptr}}};
    EXPECT_THROW(d.add(queue_unnamed), std::logic_error);
    // The first of two equal names stays the one that answers.
    EXPECT_EQ(error("always_fails", Json::object()), "Rename failed: gone");
    // The real tables, registered as the program does, hold no repeat.
    kd::Dispatcher full{*app};
    EXPECT_NO_THROW(kd::register_commands(full));
}

// With 32 tasks blocked, a new task must still start within 5 seconds, so spawn cannot wait for a
// blocked task to free a thread.
TEST(Runtime, ShortTaskNeverWaitsBehindBlockedOnes) {
    kd::Runtime rt;
    kd::CancelFlag release;
    for (int i = 0; i < 32; ++i) rt.spawn([&] { release.wait_for(std::chrono::seconds(30)); });
    std::promise<void> quick;
    rt.spawn([&] { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    release.cancel();
    rt.wait_idle();
}

// Unknown names, including a case variant, get the not-found error. After end of input the driver
// must exit with status 0.
TEST(Driver, AnswersUnknownNamesAndEndsAtEndOfInput) {
    kdtest::TempDir home;
    kdtest::DriverClient drv(home.path());
    EXPECT_EQ(kdtest::error_of(drv.call("connect_SSH")), "Command connect_SSH not found");
    EXPECT_EQ(kdtest::error_of(drv.call("nope")), "Command nope not found");
    EXPECT_EQ(drv.finish(), 0);
}

// Arguments as they arrive: message text, read by the message layer.
std::string call_text(kdtest::InProcessApp& a, std::string_view message) {
    auto msg = kd::parse_json_message(message);
    if (!msg) return "<not JSON>";
    auto r = a.d.call((*msg)["cmd"].get<std::string>(), (*msg)["args"]);
    return r ? "<ok " + *r + ">" : r.error();
}

// Arguments that are an array, a string or a number are treated as having no keys, so the first
// required key is reported missing. A repeated key in the arguments, or inside an object a command
// reads, is refused by name. None of these calls may change the stored hint or data.
TEST(ArgumentShape, NonObjectArgumentsAndRepeatedKeysAreRefused) {
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}, {"hint", "kept"}}),
              "null");
    const std::string hint_not_object =
        "invalid args `hint` for command `set_password_hint_cmd`: command set_password_hint_cmd "
        "missing required key hint";
    const std::string folder = R"("id":"f1","parent_id":null,"color":"","sort_order":0)";
    const std::string session =
        R"("id":"s1","name":"n","host":"h","port":22,"username":"u","folder_id":null,)"
        R"("sort_order":0)";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"cmd":"set_password_hint_cmd","args":[1,2]})", hint_not_object},
        {R"({"cmd":"set_password_hint_cmd","args":"x"})", hint_not_object},
        {R"({"cmd":"set_password_hint_cmd","args":7})", hint_not_object},
        {R"({"cmd":"remember_password_cmd","args":[]})",
         "invalid args `password` for command `remember_password_cmd`: command "
         "remember_password_cmd missing required key password"},
        {R"({"cmd":"set_password_hint_cmd","args":{"hint":"a","hint":"b"}})",
         "invalid args `hint` for command `set_password_hint_cmd`: duplicate field `hint`"},
        {R"({"cmd":"save_folder_cmd","args":{"folder":{"name":"A",)" + folder + R"(,"name":"B"}}})",
         "invalid args `folder` for command `save_folder_cmd`: duplicate field `name`"},
        {R"({"cmd":"save_session_cmd","args":{"session":{)" + session +
             R"(,"auth_method":{"type":"Password","type":"Password"}}}})",
         "invalid args `session` for command `save_session_cmd`: duplicate field `type`"},
    };
    for (const auto& [message, want] : cases) EXPECT_EQ(call_text(a, message), want) << message;
    // Nothing was changed.
    EXPECT_EQ(a.call("get_password_hint_cmd"), "\"kept\"");
    EXPECT_EQ(a.call("get_all_data"),
              R"({"sessions":[],"folders":[],"saved_commands":[],"command_categories":[]})");
    // A repeat in a part that no command reads is passed over like any extra key, and the
    // message's own members keep the last.
    EXPECT_EQ(call_text(a, R"({"cmd":"nope","cmd":"set_password_hint_cmd",)"
                           R"("args":{"hint":"new","x":{"y":1,"y":2}}})"),
              "<ok null>");
    EXPECT_EQ(a.call("get_password_hint_cmd"), "\"new\"");
}

// The same duplicate-key error must come back through the driver process, in the reply with id 7.
TEST(Driver, ARepeatedKeyIsAnArgumentError) {
    kdtest::TempDir home;
    kdtest::DriverClient drv(home.path());
    drv.send_line(R"({"id":7,"cmd":"set_password_hint_cmd","args":{"hint":"a","hint":"b"}})");
    EXPECT_EQ(kdtest::error_of(drv.wait_reply(7)),
              "invalid args `hint` for command `set_password_hint_cmd`: duplicate field `hint`");
    EXPECT_EQ(drv.finish(), 0);
}

}  // namespace
