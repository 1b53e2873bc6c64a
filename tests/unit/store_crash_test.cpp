// The vault's files across a process killed between two of its writes, and two processes on
// one data folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/driver_client.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kdtest::DriverClient;
using kdtest::Json;

Json ok(const Json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["value"];
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

struct DriverRun {
    int status = -1;  // as std::system gives it
    std::string out;  // the driver's standard output
};

// Runs the driver over `home` with `requests` ([name, args] pairs) as its whole input.
DriverRun run_driver(const fs::path& home, const std::vector<Json>& requests) {
    const fs::path input = home / "requests.jsonl", output = home / "replies.jsonl";
    {
        std::ofstream out(input);
        int id = 1;
        for (const auto& r : requests)
            out << Json{{"id", id++}, {"cmd", r[0]}, {"args", r[1]}}.dump() << "\n";
    }
    const std::string cmd = "HOME=" + quoted(home.string()) + " " + quoted(KD_DRIVER_PATH) + " < " +
                            quoted(input.string()) + " > " + quoted(output.string()) +
                            " 2>/dev/null";
    DriverRun run;
    run.status = std::system(cmd.c_str());
    run.out = kdtest::read_text(output);
    fs::remove(input);
    fs::remove(output);
    return run;
}

// Runs the driver under strace, which kills it as it enters its `nth` rename.
std::vector<std::string> killed_at_rename(int nth) {
    return {"strace",       "-f",        "-qq",
            "-o",           "/dev/null", "-e",
            "trace=rename", "-e",        "inject=rename:signal=KILL:when=" + std::to_string(nth)};
}
// strace ends by the signal that ended the driver: DriverClient::finish gives -1.
constexpr int kKilled = -1;

Json session(const std::string& id, const std::string& host) {
    return {{"id", id},
            {"name", id},
            {"host", host},
            {"port", 22},
            {"username", "u"},
            {"auth_method", {{"type", "Password"}}},
            {"folder_id", nullptr},
            {"sort_order", 0}};
}

// A vault with three sessions and their passwords under "old password".
void fill_vault(const fs::path& home) {
    DriverClient d(home);
    ok(d.call("setup_master_password", {{"password", "old password"}, {"hint", nullptr}}));
    for (int i = 1; i <= 3; ++i) {
        const std::string id = "s" + std::to_string(i);
        ok(d.call("save_session_cmd",
                  {{"session", session(id, id + ".example")}, {"password", "pw-" + id}}));
    }
    ASSERT_EQ(d.finish(), 0);
}

// The renames of a change: "credentials.new" and "master.new" written (1, 2), moved into place
// (3, 4), then the usual save of "data.json" and "credentials.json" (5, 6).
TEST(StoreCrash, PasswordChangeKilledAtEachRenameLeavesOneWholeVault) {
    struct Case {
        int rename;
        const char* opens_with;
        const char* notice;  // the start of the one notice, or "" for none
    };
    const Case cases[] = {
        {1, "old password", ""},
        {2, "old password", "A change of the master password was interrupted before it was saved"},
        {3, "new password", "A change of the master password was interrupted and has now been"},
        {4, "new password", "A change of the master password was interrupted and has now been"},
        {5, "new password", ""},
        {6, "new password", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("killed at rename " + std::to_string(c.rename));
        kdtest::TempDir home;
        fill_vault(home.path());
        {
            DriverClient killed(home.path(), {}, killed_at_rename(c.rename));
            killed.call("change_master_password_cmd", {{"oldPassword", "old password"},
                                                       {"newPassword", "new password"},
                                                       {"hint", nullptr}});
            ASSERT_EQ(killed.finish(), kKilled);
        }

        DriverClient d(home.path());
        const std::string other =
            std::string(c.opens_with) == "old password" ? "new password" : "old password";
        ASSERT_EQ(ok(d.call("unlock_store", {{"password", c.opens_with}})), true);
        for (int i = 1; i <= 3; ++i) {
            const std::string id = "s" + std::to_string(i);
            EXPECT_EQ(ok(d.call("get_password_cmd", {{"sessionId", id}})), "pw-" + id);
        }
        Json notices = ok(d.call("take_store_notices"));
        if (*c.notice) {
            ASSERT_EQ(notices.size(), 1u) << notices.dump();
            EXPECT_EQ(notices[0].get<std::string>().rfind(c.notice, 0), 0u) << notices.dump();
        } else {
            EXPECT_EQ(notices, Json::array());
        }
        EXPECT_EQ(ok(d.call("take_store_notices")), Json::array()) << "said once";
        // Last: a wrong password starts the unlock back-off.
        EXPECT_EQ(ok(d.call("unlock_store", {{"password", other}})), false);
        EXPECT_FALSE(fs::exists(home / ".keldarion" / "master.new"));
        EXPECT_FALSE(fs::exists(home / ".keldarion" / "credentials.new"));
        EXPECT_EQ(d.finish(), 0);
    }
}

// An export's import writes "credentials.json" (1), then "data.json" (2) and "credentials.json"
// (3). Killed before the sessions reach the disk, the import can simply be made again.
TEST(StoreCrash, ExportImportKilledBetweenItsWritesKeepsEveryPassword) {
    std::string exported;
    {
        kdtest::TempDir source;
        fill_vault(source.path());
        DriverClient d(source.path());
        ok(d.call("unlock_store", {{"password", "old password"}}));
        exported = ok(d.call("export_native_cmd", {{"exportPassword", "export pw"}}));
        ASSERT_EQ(d.finish(), 0);
    }
    for (int nth : {2, 3}) {
        SCOPED_TRACE("killed at rename " + std::to_string(nth));
        kdtest::TempDir home;
        {
            DriverClient d(home.path());
            ok(d.call("setup_master_password", {{"password", "mine"}, {"hint", nullptr}}));
            ASSERT_EQ(d.finish(), 0);
        }
        {
            DriverClient killed(home.path(), {}, killed_at_rename(nth));
            ASSERT_EQ(ok(killed.call("unlock_store", {{"password", "mine"}})), true);
            killed.call("import_native_cmd",
                        {{"content", exported}, {"importPassword", "export pw"}});
            ASSERT_EQ(killed.finish(), kKilled);
        }

        DriverClient d(home.path());
        ASSERT_EQ(ok(d.call("unlock_store", {{"password", "mine"}})), true);
        // Killed before "data.json": no session yet, and the same file imports them all.
        const bool sessions_on_disk = nth == 3;
        EXPECT_EQ(ok(d.call("get_all_data"))["sessions"].size(), sessions_on_disk ? 3u : 0u);
        if (!sessions_on_disk) {
            EXPECT_EQ(ok(d.call("import_native_cmd",
                                {{"content", exported}, {"importPassword", "export pw"}})),
                      Json::parse("[3,0,0,3,0]"));
        }
        EXPECT_EQ(ok(d.call("get_all_data"))["sessions"].size(), 3u);
        for (int i = 1; i <= 3; ++i) {
            const std::string id = "s" + std::to_string(i);
            EXPECT_EQ(ok(d.call("get_password_cmd", {{"sessionId", id}})), "pw-" + id);
        }
        EXPECT_EQ(d.finish(), 0);
    }
}

TEST(DataFolderLock, ASecondProcessOnOneFolderIsRefusedAndWritesNothing) {
    kdtest::TempDir home, other_home;
    DriverClient first(home.path());
    ok(first.call("setup_master_password", {{"password", "m"}, {"hint", nullptr}}));
    ok(first.call("save_session_cmd",
                  {{"session", session("s1", "a.example")}, {"password", "p"}}));
    const fs::path data = home / ".keldarion" / "data.json";
    const std::string before = kdtest::read_text(data);

    DriverRun second =
        run_driver(home.path(),
                   {Json::array({"save_session_cmd", {{"session", session("s2", "b.example")}}})});
    EXPECT_EQ(second.out,
              "{\"id\":null,\"ok\":false,\"error\":\"Keldarion is already running for this "
              "user\"}\n");
    EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 1) << second.status;
    EXPECT_EQ(kdtest::read_text(data), before);

    // Another folder runs side by side.
    DriverClient elsewhere(other_home.path());
    EXPECT_EQ(ok(elsewhere.call("check_master_password_exists")), false);
    EXPECT_EQ(elsewhere.finish(), 0);

    // In one process too: the second store of a folder reads nothing and writes nothing.
    auto h = kd::open_store(home / ".keldarion");
    ASSERT_EQ(h->lock_error, "Keldarion is already running for this user");
    EXPECT_TRUE(h->store.app_data.sessions.empty());
    EXPECT_EQ(h->store.persist().error(), "Keldarion is already running for this user");
    EXPECT_EQ(kdtest::read_text(data), before);

    EXPECT_EQ(first.finish(), 0);
    // The folder is free once its process has gone.
    DriverClient after(home.path());
    EXPECT_EQ(ok(after.call("unlock_store", {{"password", "m"}})), true);
    EXPECT_EQ(ok(after.call("get_password_cmd", {{"sessionId", "s1"}})), "p");
    EXPECT_EQ(after.finish(), 0);
}

}  // namespace
