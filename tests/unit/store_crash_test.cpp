// The vault's files across a process killed between two of its writes, and two processes on
// one data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base64.hpp"
#include "crypto/crypto.hpp"
#include "session_store/folder_lock.hpp"
#include "session_store/remembered_key.hpp"
#include "session_store/session_store.hpp"
#include "session_store/tree.hpp"
#include "support/driver_client.hpp"
#include "support/fixture_gate.hpp"
#include "support/in_process_app.hpp"
#include "support/scoped_mount.hpp"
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

// Runs the driver over `home` with `requests` ([name, args] pairs) as its whole input, under
// `wrapper` when given.
DriverRun run_driver(const fs::path& home, const std::vector<Json>& requests,
                     const std::vector<std::string>& wrapper = {}) {
    const fs::path input = home / "requests.jsonl", output = home / "replies.jsonl";
    {
        std::ofstream out(input);
        int id = 1;
        for (const auto& r : requests)
            out << Json{{"id", id++}, {"cmd", r[0]}, {"args", r[1]}}.dump() << "\n";
    }
    std::string cmd = "HOME=" + quoted(home.string());
    for (const auto& w : wrapper) cmd += " " + quoted(w);
    cmd += " " + quoted(KD_DRIVER_PATH) + " < " + quoted(input.string()) + " > " +
           quoted(output.string()) + " 2>/dev/null";
    DriverRun run;
    run.status = std::system(cmd.c_str());
    run.out = kdtest::read_text(output);
    fs::remove(input);
    fs::remove(output);
    return run;
}

// Runs the driver under strace, in every thread, with `args`.
std::vector<std::string> under_strace(const std::vector<std::string>& args) {
    std::vector<std::string> out{"strace", "-f", "-qq", "-o", "/dev/null"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// Runs the driver under strace, which kills it as it enters its `nth` call of `syscall`
// (counted per thread: a command's calls are all on the thread that runs it).
std::vector<std::string> killed_at(const std::string& syscall, int nth) {
    return under_strace({"-e", "trace=" + syscall, "-e",
                         "inject=" + syscall + ":signal=KILL:when=" + std::to_string(nth)});
}
std::vector<std::string> killed_at_rename(int nth) { return killed_at("rename", nth); }
// strace ends by the signal that ended the driver: DriverClient::finish gives -1.
constexpr int kKilled = -1;

// Fails every `syscall` that touches `path` with `error`, from its `when`th on (all of them
// without), counted per thread.
std::vector<std::string> failing_on(const fs::path& path, const std::string& syscall,
                                    const std::string& error, const std::string& when = "") {
    return {"-P", path.string(),
            "-e", "trace=" + syscall,
            "-e", "inject=" + syscall + ":error=" + error + (when.empty() ? "" : ":when=" + when)};
}

// strace attached to a running process, with `args`, until the object goes: a fault from a
// chosen moment on, in every thread.
class AttachedStrace {
  public:
    AttachedStrace(int pid, const std::vector<std::string>& args) : traced_(pid) {
        std::vector<std::string> argv = under_strace({"-p", std::to_string(pid)});
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execvp(raw[0], raw.data());
            ::_exit(127);
        }
        // Attached once every thread has its tracer; threads made later are followed (-f).
        for (int i = 0; i < 3000 && !all_traced(); ++i) ::usleep(10000);
        EXPECT_TRUE(all_traced()) << "strace did not attach";
    }
    ~AttachedStrace() {
        ::kill(pid_, SIGINT);  // strace lets go of its tracees and ends
        ::waitpid(pid_, nullptr, 0);
    }
    AttachedStrace(const AttachedStrace&) = delete;
    AttachedStrace& operator=(const AttachedStrace&) = delete;

  private:
    bool all_traced() const {
        std::error_code ec;
        for (const auto& t :
             fs::directory_iterator("/proc/" + std::to_string(traced_) + "/task", ec)) {
            const std::string status = kdtest::read_text(t.path() / "status");
            const auto at = status.find("TracerPid:\t");
            if (at == std::string::npos || status.compare(at + 11, 2, "0\n") == 0) return false;
        }
        return !ec;
    }
    int traced_;
    int pid_ = -1;
};

// Every file of the data folder with its content.
std::map<std::string, std::string> folder_files(const fs::path& data) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(data))
        out[e.path().filename()] = fs::is_regular_file(e.path()) ? kdtest::read_text(e.path()) : "";
    return out;
}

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

// The renames of a password change: its journal (1, the commit), then "credentials.new" and
// "master.new" into place (2, 3). The lock screen says what became of it, before unlocking.
TEST(StoreCrash, PasswordChangeKilledAtEachRenameLeavesOneWholeVault) {
    struct Case {
        int rename;
        const char* opens_with;
        const char* notice;  // the start of the one notice
    };
    const Case cases[] = {
        {1, "old password", "A change of the master password was interrupted before it was saved"},
        {2, "new password", "A change of the master password was interrupted and has now been"},
        {3, "new password", "A change of the master password was interrupted and has now been"},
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
        Json notices = ok(d.call("take_store_notices"));
        ASSERT_EQ(notices.size(), 1u) << notices.dump();
        EXPECT_EQ(notices[0].get<std::string>().rfind(c.notice, 0), 0u) << notices.dump();
        const std::string other =
            std::string(c.opens_with) == "old password" ? "new password" : "old password";
        ASSERT_EQ(ok(d.call("unlock_store", {{"password", c.opens_with}})), true);
        for (int i = 1; i <= 3; ++i) {
            const std::string id = "s" + std::to_string(i);
            EXPECT_EQ(ok(d.call("get_password_cmd", {{"sessionId", id}})), "pw-" + id);
        }
        EXPECT_EQ(ok(d.call("take_store_notices")), Json::array()) << "said once";
        // Last: a wrong password starts the unlock back-off.
        EXPECT_EQ(ok(d.call("unlock_store", {{"password", other}})), false);
        EXPECT_EQ(d.finish(), 0);
        for (const char* stray : {"master.new", "credentials.new", "journal.json", "journal.tmp"})
            EXPECT_FALSE(fs::exists(home / ".keldarion" / stray)) << stray;
    }
}

// An upgrade of a legacy vault at unlock, cut short after its commit, is finished at the next
// start and told as what it was.
TEST(StoreCrash, AnInterruptedVaultUpgradeIsToldAsAnUpgrade) {
    kdtest::TempDir home;
    const fs::path data = home / ".keldarion";
    fs::create_directories(data);
    const std::string salt(32, '\7');
    kd::VaultKey legacy = kd::legacy_derive_key("old pw", std::vector<std::uint8_t>(32, 7));
    kdtest::write_text(data / "master.json", "{\"salt\": \"" + kd::base64_encode(salt) +
                                                 "\", \"verification_hash\": \"" +
                                                 kd::legacy_verification_token(legacy) + "\"}");
    kdtest::write_text(data / "credentials.json",
                       kd::credentials_to_json_pretty({{"s1", *kd::encrypt("one", legacy)}}));
    {
        DriverClient killed(home.path(), {}, killed_at_rename(2));
        killed.call("unlock_store", {{"password", "old pw"}});
        ASSERT_EQ(killed.finish(), kKilled);
    }
    DriverClient d(home.path());
    EXPECT_EQ(ok(d.call("take_store_notices")),
              Json::array({"An upgrade of the vault's encryption was interrupted and has now been "
                           "finished: the master password is the same as before."}));
    ASSERT_EQ(ok(d.call("unlock_store", {{"password", "old pw"}})), true);
    EXPECT_EQ(ok(d.call("get_password_cmd", {{"sessionId", "s1"}})), "one");
    EXPECT_EQ(d.finish(), 0);
    EXPECT_NE(kdtest::read_text(data / "master.json").find("\"kdf_version\": 2"),
              std::string::npos);
}

// A change of the data cut short after its commit is finished at the next start and said, as a
// change of the master password is.
TEST(StoreCrash, AnInterruptedDataChangeFinishedAtStartIsTold) {
    kdtest::TempDir home;
    fill_vault(home.path());
    Json renamed = session("s1", "s1.example");
    renamed["name"] = "renamed";
    {
        DriverClient killed(home.path(), {}, killed_at_rename(2));
        ok(killed.call("unlock_store", {{"password", "old password"}}));
        killed.call("save_session_cmd", {{"session", renamed}, {"password", "pw-changed"}});
        ASSERT_EQ(killed.finish(), kKilled);
    }
    DriverClient d(home.path());
    EXPECT_EQ(ok(d.call("take_store_notices")),
              Json::array({"A change of the saved data was interrupted and has now been "
                           "finished."}));
    EXPECT_EQ(ok(d.call("get_all_data"))["sessions"][0]["name"], "renamed");
    ASSERT_EQ(ok(d.call("unlock_store", {{"password", "old password"}})), true);
    EXPECT_EQ(ok(d.call("get_password_cmd", {{"sessionId", "s1"}})), "pw-changed");
    EXPECT_EQ(d.finish(), 0);
}

// A password change killed half switched in ("credentials.json" replaced, "master.json" not),
// then a start that cannot read its journal (an injected error): that is said as a read error,
// not as a change it cannot know of, and the journal and the staged file stay for the next
// start, which finishes the change.
TEST(StoreCrash, AJournalThatCannotBeReadIsKeptForTheNextStart) {
    kdtest::TempDir home;
    fill_vault(home.path());
    const fs::path data = home / ".keldarion", journal = data / "journal.json";
    {
        DriverClient killed(home.path(), {}, killed_at_rename(3));
        killed.call(
            "change_master_password_cmd",
            {{"oldPassword", "old password"}, {"newPassword", "new password"}, {"hint", nullptr}});
        ASSERT_EQ(killed.finish(), kKilled);
    }
    for (const auto& [syscall, error, words] :
         {std::tuple{"open,openat", "EMFILE", "Too many open files"},
          std::tuple{"read", "EIO", "Input/output error"}}) {
        SCOPED_TRACE(syscall);
        DriverClient d(home.path(), {}, under_strace(failing_on(journal, syscall, error)));
        const std::string read_error = std::string("Failed to read journal.json: ") + words;
        EXPECT_EQ(ok(d.call("take_store_notices")),
                  Json::array({"The change record " + journal.string() + " could not be read (" +
                               read_error +
                               "). Nothing more is saved until it can be, which is tried again "
                               "with every operation and at the next start. Keep the files in " +
                               data.string() + "."}));
        EXPECT_EQ(kdtest::error_of(
                      d.call("save_session_cmd", {{"session", session("s4", "s4.example")}})),
                  "Not saved: " + read_error);
        EXPECT_EQ(ok(d.call("take_store_notices")), Json::array());
        EXPECT_EQ(d.finish(), 0);
    }
    DriverClient d(home.path());
    const Json notices = ok(d.call("take_store_notices"));
    ASSERT_EQ(notices.size(), 1u) << notices.dump();
    EXPECT_EQ(notices[0].get<std::string>().rfind(
                  "A change of the master password was interrupted and has now been finished", 0),
              0u)
        << notices.dump();
    ASSERT_EQ(ok(d.call("unlock_store", {{"password", "new password"}})), true);
    for (int i = 1; i <= 3; ++i) {
        const std::string id = "s" + std::to_string(i);
        EXPECT_EQ(ok(d.call("get_password_cmd", {{"sessionId", id}})), "pw-" + id);
    }
    EXPECT_EQ(d.finish(), 0);
    for (const auto& e : fs::directory_iterator(data))
        EXPECT_FALSE(e.path().filename().string().starts_with("journal")) << e.path();
}

// An error opening a journal that is not there (no change to finish) finds no change: nothing
// is said, and saves go on.
TEST(StoreCrash, AnErrorOpeningAJournalThatIsNotThereIsNoChange) {
    kdtest::TempDir home;
    fill_vault(home.path());
    const fs::path data = home / ".keldarion";
    DriverClient d(home.path(), {},
                   under_strace(failing_on(data / "journal.json", "open,openat", "EMFILE")));
    EXPECT_EQ(ok(d.call("take_store_notices")), Json::array());
    ok(d.call("save_session_cmd", {{"session", session("s4", "s4.example")}}));
    EXPECT_EQ(ok(d.call("take_store_notices")), Json::array());
    EXPECT_EQ(ok(d.call("get_all_data"))["sessions"].size(), 4u);
    EXPECT_EQ(d.finish(), 0);
}

// Change records that are not whole are each kept under a name of their own, never one over
// another; where the folder cannot take the move (read-only), the notice says the record is
// still where it was.
TEST(StoreCrash, EveryUnreadableJournalIsKeptWhereTheNoticeSays) {
    kdtest::TempDir home;
    fill_vault(home.path());
    const fs::path data = home / ".keldarion", journal = data / "journal.json";
    const std::string head = "An unreadable change record was found and kept as ";
    std::set<fs::path> kept;
    for (const std::string text : {"first record", "second record"}) {
        kdtest::write_text(journal, text);
        DriverClient d(home.path(), {});
        const Json notices = ok(d.call("take_store_notices"));
        ASSERT_EQ(notices.size(), 1u) << notices.dump();
        const std::string said = notices[0];
        ASSERT_EQ(said.rfind(head, 0), 0u) << said;
        const fs::path where = said.substr(head.size(), said.find(';') - head.size());
        EXPECT_EQ(kdtest::read_text(where), text);
        kept.insert(where);
        EXPECT_EQ(d.finish(), 0);
    }
    EXPECT_EQ(kept.size(), 2u);
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(journal));

    kdtest::write_text(journal, "third record");
    auto read_only = kdtest::ScopedMount::read_only(data);
    KD_REQUIRE_MOUNT(read_only);
    DriverClient d(home.path(), {});
    const Json notices = ok(d.call("take_store_notices"));
    ASSERT_EQ(notices.size(), 2u) << notices.dump();
    EXPECT_EQ(notices[1],
              "An unreadable change record was found; it could not be moved aside "
              "(Read-only file system) and is kept at " +
                  journal.string() + ". The saved data is as before it.");
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(kdtest::read_text(journal), "third record");
}

// The flush of the data folder before the commit fails: the change is not saved, and neither
// memory nor a restart shows any of it.
TEST(StoreCrash, AFolderFlushThatFailsBeforeTheCommitFailsTheChange) {
    kdtest::TempDir home;
    fill_vault(home.path());
    const fs::path data = home / ".keldarion";
    // Those of the store (the running driver's pid file comes and goes with it).
    const auto files_before = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(data))
            if (e.path().filename() != "keldarion.pid")
                out[e.path().filename()] = kdtest::read_text(e.path());
        return out;
    };
    const auto before = files_before();
    DriverClient d(home.path(), {}, under_strace(failing_on(data, "fsync", "EIO", "1")));
    ASSERT_EQ(ok(d.call("unlock_store", {{"password", "old password"}})), true);
    const Json all = ok(d.call("get_all_data"));
    Json renamed = session("s1", "s1.example");
    renamed["name"] = "renamed";
    EXPECT_EQ(kdtest::error_of(
                  d.call("save_session_cmd", {{"session", renamed}, {"password", "pw-changed"}})),
              "Not saved: Input/output error");
    EXPECT_EQ(ok(d.call("get_all_data")), all);
    EXPECT_EQ(ok(d.call("get_password_cmd", {{"sessionId", "s1"}})), "pw-s1");
    EXPECT_EQ(files_before(), before);
    EXPECT_EQ(d.finish(), 0);
}

// What a start finds in a data folder: which password opens it ("" for no vault), the data,
// every session's stored password, and the folder's files.
struct Found {
    std::string opens_with;
    Json data;
    Json passwords;
    std::set<std::string> files;
    bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
    os << "opens with '" << f.opens_with << "', " << f.data.dump() << ", " << f.passwords.dump()
       << ", files:";
    for (const auto& n : f.files) os << " " << n;
    return os;
}

// No keyring for the reset to reach: it must not wait for one.
const std::map<std::string, std::string> kNoKeyring{
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};

Found look(const fs::path& home, const std::vector<std::string>& passwords) {
    Found f;
    for (const auto& pw : passwords) {
        // A fresh process per try: a wrong password would start the back-off.
        DriverClient d(home, kNoKeyring);
        f.data = ok(d.call("get_all_data"));
        if (!ok(d.call("check_master_password_exists")).get<bool>()) {
            f.opens_with.clear();
        } else if (ok(d.call("unlock_store", {{"password", pw}})).get<bool>()) {
            f.opens_with = pw;
        } else {
            d.finish();
            continue;
        }
        f.passwords = Json::object();
        for (const auto& s : f.data["sessions"]) {
            const std::string id = s["id"];
            Json r = d.call("get_password_cmd", {{"sessionId", id}});
            f.passwords[id] = r["ok"] == true ? r["value"] : Json(r["error"]);
        }
        EXPECT_EQ(d.finish(), 0);
        break;
    }
    for (const auto& e : fs::directory_iterator(home / ".keldarion"))
        f.files.insert(e.path().filename().string());
    return f;
}

// A vault with three sessions and their passwords, the third in a folder, and a saved command.
void fill_rich_vault(const fs::path& home) {
    fill_vault(home);
    DriverClient d(home, kNoKeyring);
    ok(d.call("save_folder_cmd", {{"folder",
                                   {{"id", "f1"},
                                    {"name", "F"},
                                    {"parent_id", nullptr},
                                    {"color", ""},
                                    {"sort_order", 0}}}}));
    Json s3 = session("s3", "s3.example");
    s3["folder_id"] = "f1";
    ok(d.call("save_session_cmd", {{"session", s3}}));
    ok(d.call("save_command_cmd", {{"command",
                                    {{"id", "c1"},
                                     {"command", "uptime"},
                                     {"description", "up"},
                                     {"session_id", "s3"},
                                     {"category", nullptr},
                                     {"sort_order", 0}}}}));
    ASSERT_EQ(d.finish(), 0);
}

struct StoreChangeCase {
    const char* name;
    // The calls of the killed run, the last being the change.
    std::function<std::vector<Json>(const std::string& exported)> calls;
};

std::string export_of_two() {
    kdtest::TempDir source;
    {
        DriverClient d(source.path());
        ok(d.call("setup_master_password", {{"password", "x"}, {"hint", nullptr}}));
        for (const char* id : {"i1", "i2"})
            ok(d.call("save_session_cmd", {{"session", session(id, std::string(id) + ".example")},
                                           {"password", std::string("pw-") + id}}));
        std::string text = ok(d.call("export_native_cmd", {{"exportPassword", "export pw"}}));
        EXPECT_EQ(d.finish(), 0);
        return text;
    }
}

void PrintTo(const StoreChangeCase& c, std::ostream* os) { *os << c.name; }

const Json kUnlock = Json::array({"unlock_store", {{"password", "old password"}}});

const StoreChangeCase kChanges[] = {
    {"save",
     [](const std::string&) {
         Json renamed = session("s1", "s1.example");
         renamed["name"] = "renamed";
         return std::vector<Json>{
             kUnlock,
             Json::array({"save_session_cmd", {{"session", renamed}, {"password", "pw-changed"}}})};
     }},
    {"delete",
     [](const std::string&) {
         return std::vector<Json>{
             Json::array({"delete_folder_cmd", {{"id", "f1"}, {"deleteSessions", true}}})};
     }},
    {"import",
     [](const std::string& exported) {
         return std::vector<Json>{
             kUnlock, Json::array({"import_native_cmd",
                                   {{"content", exported}, {"importPassword", "export pw"}}})};
     }},
    {"password_change",
     [](const std::string&) {
         return std::vector<Json>{Json::array({"change_master_password_cmd",
                                               {{"oldPassword", "old password"},
                                                {"newPassword", "new password"},
                                                {"hint", nullptr}}})};
     }},
    {"reset",
     [](const std::string&) {
         return std::vector<Json>{Json::array({"force_reset_master_password_cmd", Json::object()})};
     }},
};

// Runs `calls` ([name, args] pairs) in one driver under `wrapper`; its exit status. A run that
// was not killed answers every call.
int run_calls(const fs::path& home, const std::vector<Json>& calls,
              std::vector<std::string> wrapper) {
    DriverClient d(home, kNoKeyring, std::move(wrapper));
    Json last;
    for (const auto& call : calls) {
        last = d.call(call[0], call[1], std::chrono::seconds(60));
        if (last["ok"] != true && last["error"] == "<driver: no reply>") break;  // killed
    }
    const int status = d.finish();
    if (status == 0) {
        EXPECT_EQ(last["ok"], true) << last.dump();
    }
    return status;
}

// One change, killed at each call of one system call in turn.
class StoreChangeKilled
    : public ::testing::TestWithParam<std::tuple<StoreChangeCase, const char*>> {};

// The driver killed at every write, fsync, rename and unlink of a change: each restart finds
// the state before the change or the state after it, whole, and no stray file.
TEST_P(StoreChangeKilled, EveryRestartFindsTheOldStateOrTheNewOneWhole) {
    const auto& [c, syscall_name] = GetParam();
    const std::string syscall = syscall_name;
    const std::vector<std::string> passwords{"old password", "new password"};
    kdtest::TempDir work;
    const fs::path start = work / "start";
    fill_rich_vault(start);
    const std::string exported = export_of_two();
    const std::vector<Json> calls = c.calls(exported);

    auto fresh_copy = [&](const std::string& name) {
        const fs::path home = work / name;
        fs::remove_all(home);
        fs::copy(start, home, fs::copy_options::recursive);
        return home;
    };

    const Found before = look(fresh_copy("before"), passwords);
    const fs::path after_home = fresh_copy("after");
    ASSERT_EQ(run_calls(after_home, calls, {}), 0);
    const Found after = look(after_home, passwords);
    ASSERT_NE(before, after);

    int olds = 0, news = 0;
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE(syscall + " " + std::to_string(nth));
        const fs::path home = fresh_copy("killed");
        const int status = run_calls(home, calls, killed_at(syscall, nth));
        const Found found = look(home, passwords);
        EXPECT_TRUE(found == before || found == after)
            << found << "\nbefore: " << before << "\nafter: " << after;
        if (status == 0) break;
        ASSERT_EQ(status, kKilled);
        ++(found == before ? olds : news);
        ASSERT_LT(nth, 100);
    }
    EXPECT_GT(olds + news, 0) << "never killed";
    // The commit is a rename: kills up to it find the old state, kills after it the new one.
    if (syscall == "rename") {
        EXPECT_GT(olds, 0);
        EXPECT_GT(news, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, StoreChangeKilled,
                         ::testing::Combine(::testing::ValuesIn(kChanges),
                                            ::testing::Values("write", "fsync", "rename",
                                                              "unlink")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param);
                         });

// A change committed by a run killed before it was switched in, and a next start that cannot
// switch it in either (the first file it replaces is immutable), so its memory holds the files
// of before. Once they can be replaced, a later operation finishes the change: a save (the vault
// unlocked before, under the old state), or the unlock (for a reset: the check for a vault).
// Memory takes what that repair switched in, the vault locks again where its key no longer
// opens it, nothing of the change is written over, and a restart finds the same.
class LateRepair : public ::testing::TestWithParam<std::tuple<StoreChangeCase, const char*>> {};

TEST_P(LateRepair, MemoryTakesWhatALaterRepairSwitchesIn) {
    const auto& [c, trigger_name] = GetParam();
    const bool by_save = std::string(trigger_name) == "save";
    const std::string change = c.name;
    const std::vector<std::string> passwords{"old password", "new password"};
    static const std::string exported = export_of_two();
    const std::vector<Json> calls = c.calls(exported);
    const Json new_folder = {
        {"id", "f2"}, {"name", "G"}, {"parent_id", nullptr}, {"color", ""}, {"sort_order", 0}};
    kdtest::TempDir work;

    // What the change (and the save that finishes it) leaves where nothing goes wrong.
    const fs::path reference = work / "reference";
    fill_rich_vault(reference);
    ASSERT_EQ(run_calls(reference, calls, {}), 0);
    if (by_save) {
        DriverClient d(reference, kNoKeyring);
        ok(d.call("save_folder_cmd", {{"folder", new_folder}}));
        ASSERT_EQ(d.finish(), 0);
    }
    const Found expected = look(reference, passwords);

    const fs::path home = work / "home", data = home / ".keldarion";
    fs::create_directories(data);
    auto disk = kdtest::ScopedMount::ext4(data, work / "data.img");
    KD_REQUIRE_MOUNT(disk);
    fill_rich_vault(home);
    ASSERT_EQ(run_calls(home, calls, killed_at_rename(2)), kKilled);
    // The first file the change replaces, so nothing of it is switched in.
    const std::string journal = kdtest::read_text(data / "journal.json");
    ASSERT_FALSE(journal.empty());
    const std::string first =
        journal.find("replace data.json") != std::string::npos ? "data.json" : "credentials.json";
    kdtest::ImmutableFile pinned(data / first);
    if (!pinned.error().empty()) KD_CANNOT_SET_UP(pinned.error());

    DriverClient d(home, kNoKeyring);
    const std::string what = change == "password_change" ? "A change of the master password"
                             : change == "reset"         ? "A reset of the master password"
                                                         : "A change of the saved data";
    // Which password opens the vault meanwhile: the previous one, its master file not switched.
    const std::string meanwhile = change == "password_change" || change == "reset"
                                      ? " Until then the vault still opens with the previous "
                                        "password."
                                      : "";
    EXPECT_EQ(ok(d.call("take_store_notices")),
              Json::array({what + " was interrupted and could not be finished (" + first +
                           ": Operation not permitted)." + meanwhile + " Keep the files in " +
                           data.string() + "."}));
    if (by_save) {
        ASSERT_EQ(ok(d.call("unlock_store", {{"password", "old password"}})), true);
        pinned.release();
        ok(d.call("save_folder_cmd", {{"folder", new_folder}}));
        // The key of before opens the vault no more after a password change or a reset.
        EXPECT_EQ(ok(d.call("is_store_unlocked")),
                  change != "password_change" && change != "reset");
    } else {
        pinned.release();
        if (expected.opens_with.empty())
            EXPECT_EQ(ok(d.call("check_master_password_exists")), false);
        else
            EXPECT_EQ(ok(d.call("unlock_store", {{"password", expected.opens_with}})), true);
    }
    EXPECT_EQ(ok(d.call("get_all_data")), expected.data);
    if (!expected.opens_with.empty()) {
        EXPECT_EQ(ok(d.call("unlock_store", {{"password", expected.opens_with}})), true);
        Json passwords_now = Json::object();
        for (const auto& s : expected.data["sessions"]) {
            Json r = d.call("get_password_cmd", {{"sessionId", s["id"]}});
            passwords_now[s["id"].get<std::string>()] = r["ok"] == true ? r["value"] : r["error"];
        }
        EXPECT_EQ(passwords_now, expected.passwords);
    }
    const Json notices = ok(d.call("take_store_notices"));
    EXPECT_TRUE(notices.size() == 1 &&
                notices[0].get<std::string>().starts_with(what + " was interrupted and has now"))
        << notices.dump();
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(look(home, passwords), expected);
}

INSTANTIATE_TEST_SUITE_P(Changes, LateRepair,
                         ::testing::Combine(::testing::ValuesIn(kChanges),
                                            ::testing::Values("save", "unlock")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param);
                         });

// An error opening or reading a store file is no damage, for each file and each call: the
// first read at start fails (an injected error, per thread, so each thread's first read of the
// file fails), and the unlock answers the system's words until a try reads it; nothing was set
// aside or written meanwhile, and every session and password is there.
struct ReadFault {
    const char* file;
    const char* syscall;
    const char* error;
    const char* said;
};
const ReadFault kReadFaults[] = {
    {"data.json", "openat", "EMFILE", "Failed to read data.json: Too many open files"},
    {"data.json", "read", "EIO", "Failed to read data.json: Input/output error"},
    {"credentials.json", "openat", "ENFILE",
     "Failed to read credentials.json: Too many open files in system"},
    {"credentials.json", "read", "ENOMEM",
     "Failed to read credentials.json: Cannot allocate memory"},
};

TEST(StoreReadError, AtStartFailsTheUnlockUntilATryReadsTheFile) {
    for (const auto& f : kReadFaults) {
        SCOPED_TRACE(std::string(f.file) + " " + f.syscall);
        kdtest::TempDir home;
        fill_vault(home.path());
        const fs::path data = home / ".keldarion";
        const auto before = folder_files(data);
        DriverClient d(home.path(), {},
                       under_strace(failing_on(data / f.file, f.syscall, f.error, "1")));
        int refused = 0;
        for (Json r; (r = d.call("unlock_store", {{"password", "old password"}}))["ok"] != true;) {
            EXPECT_EQ(kdtest::error_of(r), f.said);
            ASSERT_LT(++refused, 20);
        }
        EXPECT_GT(refused, 0);
        EXPECT_EQ(ok(d.call("get_all_data"))["sessions"].size(), 3u);
        for (int i = 1; i <= 3; ++i) {
            const std::string id = "s" + std::to_string(i);
            EXPECT_EQ(ok(d.call("get_password_cmd", {{"sessionId", id}})), "pw-" + id);
        }
        EXPECT_EQ(ok(d.call("take_store_notices")), Json::array());
        EXPECT_EQ(d.finish(), 0);
        EXPECT_EQ(folder_files(data), before);
    }
}

// While a file cannot be read at all, nothing runs on the store and nothing is written: every
// operation answers the read error, whether it reads or saves.
TEST(StoreReadError, WhileAFileCannotBeReadNothingIsReadOrWritten) {
    kdtest::TempDir home;
    fill_vault(home.path());
    const fs::path data = home / ".keldarion";
    const auto before = folder_files(data);
    {
        DriverClient d(home.path(), {},
                       under_strace(failing_on(data / "data.json", "openat", "EACCES")));
        const std::string said = "Failed to read data.json: Permission denied";
        EXPECT_EQ(kdtest::error_of(d.call("unlock_store", {{"password", "old password"}})), said);
        EXPECT_EQ(kdtest::error_of(d.call("get_all_data")), said);
        EXPECT_EQ(kdtest::error_of(d.call("get_credential_statuses")), said);
        EXPECT_EQ(kdtest::error_of(
                      d.call("save_session_cmd", {{"session", session("s4", "s4.example")}})),
                  said);
        EXPECT_EQ(kdtest::error_of(d.call("delete_session_cmd", {{"id", "s1"}})), said);
        EXPECT_EQ(ok(d.call("take_store_notices")), Json::array());
        EXPECT_EQ(d.finish(), 0);
    }
    EXPECT_EQ(folder_files(data), before);
    DriverClient d(home.path());
    EXPECT_EQ(ok(d.call("get_all_data"))["sessions"].size(), 3u);
    EXPECT_EQ(d.finish(), 0);
}

// A change a start could not finish (its first target pinned), finished by a later save; the
// reload of what it switched in cannot read a file (strace attached from then on): the save
// answers the read error, memory shows nothing empty, and once the file reads the change and a
// new save are there, on disk too.
TEST(StoreReadError, TheReloadAfterALateRepairFailsTheOperationNotTheData) {
    const StoreChangeCase& save = kChanges[0];
    const std::vector<std::string> passwords{"old password", "new password"};
    const Json new_folder = {
        {"id", "f2"}, {"name", "G"}, {"parent_id", nullptr}, {"color", ""}, {"sort_order", 0}};
    for (const auto& f : {kReadFaults[0], kReadFaults[3]}) {
        SCOPED_TRACE(std::string(f.file) + " " + f.syscall);
        kdtest::TempDir work;
        const fs::path reference = work / "reference";
        fill_rich_vault(reference);
        ASSERT_EQ(run_calls(reference, save.calls(""), {}), 0);
        Json changed;
        {
            DriverClient d(reference, kNoKeyring);
            changed = ok(d.call("get_all_data"));
            ok(d.call("save_folder_cmd", {{"folder", new_folder}}));
            ASSERT_EQ(d.finish(), 0);
        }
        const Found expected = look(reference, passwords);

        const fs::path home = work / "home", data = home / ".keldarion";
        fs::create_directories(data);
        auto disk = kdtest::ScopedMount::ext4(data, work / "data.img");
        KD_REQUIRE_MOUNT(disk);
        fill_rich_vault(home);
        ASSERT_EQ(run_calls(home, save.calls(""), killed_at_rename(2)), kKilled);
        kdtest::ImmutableFile pinned(data / "data.json");
        if (!pinned.error().empty()) KD_CANNOT_SET_UP(pinned.error());

        DriverClient d(home, kNoKeyring);
        ASSERT_EQ(ok(d.call("take_store_notices")).size(), 1u);
        ASSERT_EQ(ok(d.call("unlock_store", {{"password", "old password"}})), true);
        pinned.release();
        {
            AttachedStrace fault(d.pid(), failing_on(data / f.file, f.syscall, f.error));
            EXPECT_EQ(kdtest::error_of(d.call("save_folder_cmd", {{"folder", new_folder}})),
                      f.said);
            EXPECT_EQ(kdtest::error_of(d.call("get_all_data")), f.said);
        }
        EXPECT_EQ(ok(d.call("get_all_data")), changed);
        ok(d.call("save_folder_cmd", {{"folder", new_folder}}));
        EXPECT_EQ(ok(d.call("get_all_data")), expected.data);
        EXPECT_EQ(d.finish(), 0);
        EXPECT_EQ(look(home, passwords), expected);
    }
}

// A data folder that cannot be written (a read-only mount, which root cannot get past; one its
// owner made read-only, which root could write and is kept read-only all the same): what it
// holds is shown and opens, the lock screen hears once why nothing can be saved, and every
// change is refused with that reason.
TEST(DataFolder, AReadOnlyFolderShowsWhatItHoldsAndRefusesEveryChange) {
    for (bool mount : {true, false}) {
        SCOPED_TRACE(mount ? "read-only mount" : "chmod 500");
        kdtest::TempDir home;
        fill_vault(home.path());
        const fs::path data = home / ".keldarion";
        const auto before = folder_files(data);
        std::optional<kdtest::ScopedMount> read_only;
        if (mount) {
            read_only.emplace(kdtest::ScopedMount::read_only(data));
            KD_REQUIRE_MOUNT(*read_only);
        } else {
            fs::permissions(data, fs::perms(0500));
        }
        const std::string cause = mount ? "Read-only file system" : "Permission denied";
        DriverClient d(home.path(), kNoKeyring);
        EXPECT_EQ(ok(d.call("take_store_notices")),
                  Json::array({"The data folder " + data.string() + " is read-only (" + cause +
                               "): what it holds is shown, but changes cannot be saved."}));
        ASSERT_EQ(ok(d.call("unlock_store", {{"password", "old password"}})), true);
        EXPECT_EQ(ok(d.call("get_all_data"))["sessions"].size(), 3u);
        EXPECT_EQ(ok(d.call("get_password_cmd", {{"sessionId", "s2"}})), "pw-s2");
        const std::string refused =
            "Not saved: the data folder " + data.string() + " is read-only (" + cause + ")";
        EXPECT_EQ(kdtest::error_of(
                      d.call("save_session_cmd", {{"session", session("s4", "s4.example")}})),
                  refused);
        EXPECT_EQ(kdtest::error_of(d.call("delete_session_cmd", {{"id", "s1"}})), refused);
        EXPECT_EQ(
            kdtest::error_of(d.call("change_master_password_cmd", {{"oldPassword", "old password"},
                                                                   {"newPassword", "new password"},
                                                                   {"hint", nullptr}})),
            refused);
        EXPECT_EQ(ok(d.call("take_store_notices")), Json::array()) << "said once";
        EXPECT_EQ(ok(d.call("get_all_data"))["sessions"].size(), 3u);
        EXPECT_EQ(d.finish(), 0);
        if (!mount) {
            EXPECT_EQ(fs::status(data).permissions(), fs::perms(0500));
            fs::permissions(data, fs::perms(0700));
        }
        read_only.reset();
        EXPECT_EQ(folder_files(data), before);
    }
}

// Where the folder takes no hard links (link() fails, injected), a damaged file is still set
// aside under a name of its own, with what it held.
TEST(DataFolder, ADamagedFileIsSetAsideWhereTheFolderTakesNoHardLinks) {
    kdtest::TempDir home;
    fill_vault(home.path());
    const fs::path data = home / ".keldarion";
    kdtest::write_text(data / "data.json", "{\"sessions\": [");
    DriverClient d(home.path(), kNoKeyring,
                   under_strace({"-e", "trace=link", "-e", "inject=link:error=EPERM"}));
    ASSERT_EQ(ok(d.call("unlock_store", {{"password", "old password"}})), true);
    const Json told = ok(d.call("take_store_notices"));
    ASSERT_EQ(told.size(), 1u) << told.dump();
    const std::string text = told[0];
    EXPECT_NE(text.find("and was set aside as " + (data / "data.json.corrupt-").string()),
              std::string::npos)
        << text;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().starts_with("data.json.corrupt-"))
            aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(kdtest::read_text(aside[0]), "{\"sessions\": [");
    EXPECT_EQ(d.finish(), 0);
}

// A damaged file that cannot be set aside (link fails with EIO, which no rename stands in for)
// stays where the next write of it would go: every change that writes it is refused with the
// reason its notice gave, and nothing is written over it until the user moves it away.
TEST(DataFolder, ADamagedFileThatCannotBeSetAsideIsNeverWrittenOver) {
    for (const std::string name : {"data.json", "credentials.json"}) {
        SCOPED_TRACE(name);
        kdtest::TempDir home;
        fill_vault(home.path());
        const fs::path data = home / ".keldarion", file = data / name;
        std::string text = kdtest::read_text(file);
        text.resize(text.size() / 2);
        kdtest::write_text(file, text);
        DriverClient d(home.path(), kNoKeyring, under_strace(failing_on(file, "link", "EIO")));
        ASSERT_EQ(ok(d.call("unlock_store", {{"password", "old password"}})), true);
        const Json told = ok(d.call("take_store_notices"));
        ASSERT_EQ(told.size(), 1u) << told.dump();
        const std::string notice = told[0];
        const std::string tail =
            ". What it holds is not shown; keep the file. Nothing is saved over it while it is "
            "there.";
        ASSERT_TRUE(notice.starts_with("\"" + name + "\" could not be read (") &&
                    notice.ends_with(") nor set aside (Input/output error): it is left at " +
                                     file.string() + tail))
            << notice;
        const std::string refused = "Not saved: " + notice.substr(0, notice.size() - tail.size());
        // A save of a session with its password writes both files.
        Json renamed = session("s1", "s1.example");
        renamed["name"] = "renamed";
        EXPECT_EQ(kdtest::error_of(d.call("save_session_cmd",
                                          {{"session", renamed}, {"password", "pw-changed"}})),
                  refused);
        // As does a change of the password, which rewrites every stored password.
        if (name == "credentials.json") {
            EXPECT_EQ(kdtest::error_of(
                          d.call("change_master_password_cmd", {{"oldPassword", "old password"},
                                                                {"newPassword", "new password"},
                                                                {"hint", nullptr}})),
                      refused);
        }
        EXPECT_EQ(kdtest::read_text(file), text);

        // Moved away by the user: saves go on, and what it held is where the user put it.
        fs::rename(file, data / (name + ".mine"));
        ok(d.call("save_session_cmd", {{"session", renamed}, {"password", "pw-changed"}}));
        EXPECT_EQ(d.finish(), 0);
        EXPECT_EQ(kdtest::read_text(data / (name + ".mine")), text);
    }
}

// A change saved but not switched in (its first target pinned) holds every later change back:
// the user hears why at once, each refusal names the change and the cause, and when its
// journal goes (removed by hand) the state ends, memory taking what the files hold.
TEST(StoreCrash, AChangeLeftUnfinishedSaysWhyAndEndsWithItsJournal) {
    kdtest::TempDir work;
    const fs::path home = work / "home", data = home / ".keldarion";
    fs::create_directories(data);
    auto disk = kdtest::ScopedMount::ext4(data, work / "data.img");
    KD_REQUIRE_MOUNT(disk);
    fill_vault(home);

    DriverClient d(home, kNoKeyring);
    ASSERT_EQ(ok(d.call("unlock_store", {{"password", "old password"}})), true);
    const Json all = ok(d.call("get_all_data"));
    kdtest::ImmutableFile pinned(data / "data.json");
    if (!pinned.error().empty()) KD_CANNOT_SET_UP(pinned.error());
    Json renamed = session("s1", "s1.example");
    renamed["name"] = "renamed";
    ok(d.call("save_session_cmd", {{"session", renamed}, {"password", "pw-changed"}}));
    EXPECT_EQ(ok(d.call("take_store_notices")),
              Json::array({"A change of the saved data was saved but could not be finished "
                           "(data.json: Operation not permitted); nothing more can be saved until "
                           "it is, which is tried again with every operation and at the next "
                           "start. Keep the files in " +
                           data.string() + "."}));
    EXPECT_EQ(kdtest::error_of(d.call("delete_session_cmd", {{"id", "s2"}})),
              "Not saved: an earlier change could not be finished: a change of the saved data "
              "(data.json: Operation not permitted)");

    fs::remove(data / "journal.json");
    EXPECT_EQ(ok(d.call("get_all_data")), all) << "what the files hold";
    EXPECT_EQ(ok(d.call("get_password_cmd", {{"sessionId", "s1"}})), "pw-s1");
    EXPECT_EQ(ok(d.call("take_store_notices")),
              Json::array({"A change of the saved data could not be finished, and its record " +
                           (data / "journal.json").string() +
                           " is gone: what the files hold now is kept, and changes are saved "
                           "again."}));
    pinned.release();
    ok(d.call("delete_session_cmd", {{"id", "s2"}}));
    EXPECT_EQ(d.finish(), 0);

    DriverClient again(home, kNoKeyring);
    EXPECT_EQ(ok(again.call("take_store_notices")), Json::array());
    const Json now = ok(again.call("get_all_data"));
    ASSERT_EQ(now["sessions"].size(), 2u);
    EXPECT_EQ(now["sessions"][0], all["sessions"][0]);
    EXPECT_EQ(again.finish(), 0);
}

// While a change of the master password waits to be finished, the refusal says which, and the
// lock screen which password opens the vault meanwhile.
TEST(StoreCrash, AnUnfinishedPasswordChangeSaysWhichPasswordOpens) {
    kdtest::TempDir work;
    const fs::path home = work / "home", data = home / ".keldarion";
    fs::create_directories(data);
    auto disk = kdtest::ScopedMount::ext4(data, work / "data.img");
    KD_REQUIRE_MOUNT(disk);
    fill_vault(home);
    kdtest::ImmutableFile pinned(data / "credentials.json");
    if (!pinned.error().empty()) KD_CANNOT_SET_UP(pinned.error());
    DriverClient d(home, kNoKeyring);
    ok(d.call(
        "change_master_password_cmd",
        {{"oldPassword", "old password"}, {"newPassword", "new password"}, {"hint", nullptr}}));
    const Json notices = ok(d.call("take_store_notices"));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].get<std::string>().find(
                  "could not be finished (credentials.json: Operation not permitted); nothing "
                  "more can be saved until it is, which is tried again with every operation and "
                  "at the next start. Until then the vault still opens with the previous "
                  "password."),
              std::string::npos)
        << notices.dump();
    EXPECT_EQ(
        kdtest::error_of(d.call("save_session_cmd", {{"session", session("s4", "s4.example")}})),
        "Not saved: an earlier change could not be finished: a change of the master "
        "password (credentials.json: Operation not permitted)");
    EXPECT_EQ(d.finish(), 0);
    DriverClient next(home, kNoKeyring);
    EXPECT_EQ(ok(next.call("unlock_store", {{"password", "old password"}})), true);
    EXPECT_EQ(next.finish(), 0);
    pinned.release();
}

const kd::Folder kFolder{"f1", "F", std::nullopt, "", 0};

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
    EXPECT_TRUE(h->store.app_data().sessions.empty());
    EXPECT_EQ(kd::save_folder(h->store, kFolder).error(),
              "Keldarion is already running for this user");
    EXPECT_EQ(kdtest::read_text(data), before);

    // Nor does the automatic unlock remove a "session.key" it cannot use.
    const fs::path marker = home / ".keldarion" / "session.key";
    kdtest::write_text(marker, "keychain");
    EXPECT_EQ(kd::try_auto_unlock(*h), false);
    EXPECT_EQ(kdtest::read_text(marker), "keychain");

    EXPECT_EQ(first.finish(), 0);
    // The folder is free once its process has gone.
    DriverClient after(home.path());
    EXPECT_EQ(ok(after.call("unlock_store", {{"password", "m"}})), true);
    EXPECT_EQ(ok(after.call("get_password_cmd", {{"sessionId", "s1"}})), "p");
    EXPECT_EQ(after.finish(), 0);
}

// Runs the driver without flock: the call fails with `error` (ENOLCK, EOPNOTSUPP), as on an
// NFS home without its lock service; with `no_links`, link() fails too, as on a file system
// without hard links.
std::vector<std::string> without_flock(const std::string& error = "ENOLCK", bool no_links = false) {
    std::vector<std::string> args = {"-e", no_links ? "trace=flock,link" : "trace=flock", "-e",
                                     "inject=flock:error=" + error};
    if (no_links) {
        args.push_back("-e");
        args.push_back("inject=link:error=EPERM");
    }
    return under_strace(args);
}

// Runs the driver on a machine of another name (a UTS namespace of its own), after `wrapper`.
std::vector<std::string> on_host(const std::string& name, std::vector<std::string> wrapper = {}) {
    for (std::string a : {"unshare", "--uts", "sh", "-c"}) wrapper.push_back(a);
    wrapper.push_back("hostname " + name + " && exec \"$0\"");
    return wrapper;
}

std::string this_host() {
    char host[256] = {};
    EXPECT_EQ(::gethostname(host, sizeof host - 1), 0);
    return host;
}

std::string refusal_line(const std::string& why) {
    return "{\"id\":null,\"ok\":false,\"error\":" + Json(why).dump() + "}\n";
}

// A lock file that cannot be opened or locked refuses the folder, as one held by another
// process does: without the lock two processes would overwrite each other's saves. So does
// something else than a file under the pid file's name, whichever way the lock is taken.
TEST(DataFolderLock, ALockFileThatCannotBeTakenRefusesTheFolder) {
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* said;  // before the path
        const char* cause;
    };
    const char* const kOpen = "Could not open the lock file ";
    const char* const kLock = "Could not lock ";
    const Case cases[] = {
        {"a folder", "keldarion.lock", [](const fs::path& p) { fs::create_directory(p); }, kOpen,
         "Is a directory"},
        {"a dangling link", "keldarion.lock",
         [](const fs::path& p) { fs::create_symlink("gone", p); }, kOpen, "it is a symbolic link"},
        {"a link to a file", "keldarion.lock",
         [](const fs::path& p) {
             kdtest::write_text(p.parent_path() / "elsewhere", "");
             fs::create_symlink("elsewhere", p);
         },
         kOpen, "it is a symbolic link"},
        {"a dangling link as pid file", "keldarion.pid",
         [](const fs::path& p) { fs::create_symlink("gone", p); }, kLock, "it is a symbolic link"},
        {"a folder as pid file", "keldarion.pid",
         [](const fs::path& p) { fs::create_directory(p); }, kLock, "Is a directory"},
    };
    for (const auto& c : cases) {
        for (bool flock : {true, false}) {
            if (!flock && std::string(c.name) == "keldarion.lock") continue;
            SCOPED_TRACE(std::string(c.what) + (flock ? "" : " without flock"));
            kdtest::TempDir home;
            const fs::path data = home / ".keldarion", file = data / c.name;
            fs::create_directories(data);
            c.make(file);
            const std::string why = c.said + file.string() + ": " + std::string(c.cause);
            DriverRun run = run_driver(
                home.path(),
                {Json::array({"save_session_cmd", {{"session", session("s1", "a.example")}}})},
                flock ? std::vector<std::string>{} : without_flock());
            EXPECT_EQ(run.out, refusal_line(why));
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
            EXPECT_FALSE(fs::exists(data / "data.json"));
            EXPECT_TRUE(fs::is_symlink(file) || fs::is_directory(file));

            if (!flock) continue;
            auto h = kd::open_store(data);
            EXPECT_EQ(h->lock_error, why);
            EXPECT_EQ(kd::save_folder(h->store, kFolder).error(), why);
        }
    }
}

// Where the file system cannot lock (flock fails with ENOLCK or EOPNOTSUPP, injected), the pid
// file holds the folder: a second process is refused and writes nothing; once the first has
// ended, the folder is free again.
TEST(DataFolderLock, WhereTheFileSystemCannotLockThePidFileHolds) {
    const std::string refused = refusal_line(std::string(kd::kAlreadyRunningText));
    for (const auto& [error, no_links] :
         {std::pair{"ENOLCK", false}, {"EOPNOTSUPP", false}, {"ENOLCK", true}}) {
        SCOPED_TRACE(std::string(error) + (no_links ? " and no hard links" : ""));
        kdtest::TempDir home;
        const fs::path data = home / ".keldarion", owner = data / "keldarion.pid";
        {
            DriverClient first(home.path(), {}, without_flock(error, no_links));
            ok(first.call("setup_master_password", {{"password", "m"}, {"hint", nullptr}}));
            ok(first.call("save_session_cmd",
                          {{"session", session("s1", "a.example")}, {"password", "p"}}));
            ASSERT_TRUE(fs::exists(owner));
            const std::string before = kdtest::read_text(data / "data.json");
            DriverRun second = run_driver(
                home.path(),
                {Json::array({"save_session_cmd", {{"session", session("s2", "b.example")}}})},
                without_flock(error, no_links));
            EXPECT_EQ(second.out, refused);
            EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 1);
            EXPECT_EQ(kdtest::read_text(data / "data.json"), before);
            EXPECT_EQ(first.finish(), 0);
        }
        DriverClient after(home.path(), {}, without_flock(error, no_links));
        EXPECT_EQ(ok(after.call("unlock_store", {{"password", "m"}})), true);
        EXPECT_EQ(ok(after.call("get_password_cmd", {{"sessionId", "s1"}})), "p");
        EXPECT_EQ(after.finish(), 0);
    }

    // What a pid file left behind may hold: only a process that still runs holds the folder,
    // and one of another machine (whose process cannot be looked at from here) does. Line ends
    // of another system are read as line ends. One without a start time names a live process
    // that may be another program's: the refusal names the file. One without its final line
    // end is a start still writing it while young (where the file system has no hard links it
    // shows before its text), and later only its whole lines count.
    const std::string me = std::to_string(::getpid()), host = this_host();
    auto naming = [](const fs::path& owner, const std::string& where) {
        return refusal_line(std::string(kd::kAlreadyRunningText) + where +
                            " (if it no longer runs" + (where.empty() ? "" : " there") +
                            ", remove " + owner.string() + ")");
    };
    struct Left {
        std::string text;
        const char* said;  // "" taken over, "held", "unsure", "elsewhere"
        bool old = false;  // written an hour ago
    };
    const Left left[] = {
        {"", "held"},
        {"", "", true},
        {"12", "held"},
        {me + " 1\n" + host, "", true},  // cut in its second line: its own pid line says
        {"not a process\n", ""},
        {"999999999\n", ""},
        {"999999999 1\n" + host + "\n", ""},
        {"999999999 1\r\n" + host + "\r\n", ""},
        {me + " 1\n", ""},  // its id, now another process's (started at another time)
        {me + "\n", "unsure"},
        {me + "\n" + host + "\n", "unsure"},
        {me + "\r\n" + host + "\r\n", "unsure"},
        {"999999999 1\nother.example\n", "elsewhere"},
        {"999999999 1\r\nother.example\r\n", "elsewhere"},
    };
    for (const auto& [text, said, old] : left) {
        for (bool flock : {true, false}) {
            SCOPED_TRACE(text + (old ? " (old)" : "") + (flock ? "" : " without flock"));
            kdtest::TempDir home;
            const fs::path owner = home / ".keldarion" / "keldarion.pid";
            kdtest::write_text(owner, text);
            if (old) fs::last_write_time(owner, fs::last_write_time(owner) - std::chrono::hours(1));
            DriverRun run =
                run_driver(home.path(), {Json::array({"check_master_password_exists", {}})},
                           flock ? std::vector<std::string>{} : without_flock());
            const std::string how = said;
            const bool held = !how.empty();
            EXPECT_EQ(run.out, !held                ? "{\"id\":1,\"ok\":true,\"value\":false}\n"
                               : how == "elsewhere" ? naming(owner, " on other.example")
                               : how == "unsure"    ? naming(owner, "")
                                                    : refused);
            // A stale one was taken over, and let go at the end.
            EXPECT_EQ(fs::exists(owner), held);
            if (held) {
                EXPECT_EQ(kdtest::read_text(owner), text);
            }
        }
    }
}

// The two ways of taking the lock see each other, in both orders: a process that has the flock
// writes the pid file too, and a process that has it honours a live pid file.
TEST(DataFolderLock, AProcessWithFlockAndOneWithoutSeeEachOther) {
    const std::vector<std::string> with_flock;
    for (bool flock_first : {true, false}) {
        SCOPED_TRACE(flock_first ? "flock first" : "flock second");
        kdtest::TempDir home;
        const fs::path data = home / ".keldarion";
        DriverClient first(home.path(), {}, flock_first ? with_flock : without_flock());
        ok(first.call("setup_master_password", {{"password", "m"}, {"hint", nullptr}}));
        ok(first.call("save_session_cmd", {{"session", session("s1", "a.example")}}));
        const std::string before = kdtest::read_text(data / "data.json");
        DriverRun second = run_driver(
            home.path(),
            {Json::array({"save_session_cmd", {{"session", session("s2", "b.example")}}})},
            flock_first ? without_flock() : with_flock);
        EXPECT_EQ(second.out, refusal_line(std::string(kd::kAlreadyRunningText)));
        EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 1);
        EXPECT_EQ(kdtest::read_text(data / "data.json"), before);
        EXPECT_EQ(first.finish(), 0);
    }
}

// A normal end lets go of the folder: a start on another machine of a shared home finds no pid
// file. A process that was killed leaves its pid file, and the refusal on another machine
// names it and says when it may be removed.
TEST(DataFolderLock, ANormalEndLeavesNothingThatHoldsAnotherMachine) {
    if (::geteuid() != 0) KD_CANNOT_SET_UP("a machine name of its own needs root");
    for (bool flock : {true, false}) {
        SCOPED_TRACE(flock ? "flock" : "without flock");
        const std::vector<std::string> way = flock ? std::vector<std::string>{} : without_flock();
        kdtest::TempDir home;
        const fs::path data = home / ".keldarion", owner = data / "keldarion.pid";
        {
            DriverClient first(home.path(), {}, way);
            ok(first.call("setup_master_password", {{"password", "m"}, {"hint", nullptr}}));
            EXPECT_TRUE(fs::exists(owner));
            EXPECT_EQ(first.finish(), 0);
        }
        EXPECT_FALSE(fs::exists(owner));
        DriverRun there = run_driver(
            home.path(), {Json::array({"check_master_password_exists", {}})}, on_host("vm-b", way));
        EXPECT_EQ(there.out, "{\"id\":1,\"ok\":true,\"value\":true}\n");
        EXPECT_FALSE(fs::exists(owner));

        {
            DriverClient killed(home.path(), {}, way);
            ok(killed.call("check_master_password_exists"));
            // The driver itself: a tracer killed lets its tracee run on.
            std::string driver =
                kdtest::read_text("/proc/" + std::to_string(killed.pid()) + "/task/" +
                                  std::to_string(killed.pid()) + "/children");
            ::kill(driver.empty() ? killed.pid() : std::stoi(driver), SIGKILL);
            (void)killed.finish();
        }
        ASSERT_TRUE(fs::exists(owner));
        there = run_driver(home.path(), {Json::array({"check_master_password_exists", {}})},
                           on_host("vm-b", way));
        EXPECT_EQ(there.out,
                  refusal_line(std::string(kd::kAlreadyRunningText) + " on " + this_host() +
                               " (if it no longer runs there, remove " + owner.string() + ")"));
        // Here, the killed process is seen to be gone.
        DriverRun here =
            run_driver(home.path(), {Json::array({"check_master_password_exists", {}})}, way);
        EXPECT_EQ(here.out, "{\"id\":1,\"ok\":true,\"value\":true}\n");
        EXPECT_FALSE(fs::exists(owner));
    }
}

// The pid file shows only with its text: a start that comes while another is still writing
// it (a slow write on NFS, injected as a delay of that write) finds no pid file it could take
// for stale, and exactly one of the two holds the folder. Where the file system has no hard
// links either, the pid file shows before its text: the start that finds it so, young, is
// refused.
TEST(DataFolderLock, APidFileIsNeverSeenWithoutItsText) {
    for (bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "no hard links");
        kdtest::TempDir home;
        const fs::path data = home / ".keldarion", owner = data / "keldarion.pid";
        fs::create_directories(data);
        // With links the first write is the pid file's own; without, its own file is written
        // first, then the pid file in place.
        std::vector<std::string> slow = {
            "-e", links ? "trace=flock,write" : "trace=flock,write,link",
            "-e", "inject=flock:error=ENOLCK",
            "-e", std::string("inject=write:delay_enter=3000000:when=") + (links ? "1" : "2")};
        if (!links) {
            slow.push_back("-e");
            slow.push_back("inject=link:error=EPERM");
        }
        DriverClient first(home.path(), {}, under_strace(slow));
        // The first is writing its pid file (under whatever name).
        auto writing = [&] {
            if (!links) return fs::exists(owner);
            for (const auto& e : fs::directory_iterator(data))
                if (e.path().filename().string().starts_with("keldarion.pid")) return true;
            return false;
        };
        for (int i = 0; i < 500 && !writing(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(writing());
        if (links) {
            DriverClient second(home.path(), {}, without_flock());
            EXPECT_EQ(ok(second.call("check_master_password_exists")), false);
            // The first finds the second's pid file when its own is written, and leaves.
            EXPECT_EQ(first.finish(), 1);
            EXPECT_EQ(second.finish(), 0);
        } else {
            DriverRun second =
                run_driver(home.path(), {Json::array({"check_master_password_exists", {}})},
                           without_flock("ENOLCK", true));
            EXPECT_EQ(second.out, refusal_line(std::string(kd::kAlreadyRunningText)));
            EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 1);
            EXPECT_EQ(ok(first.call("check_master_password_exists")), false);
            EXPECT_EQ(first.finish(), 0);
        }
        EXPECT_FALSE(fs::exists(owner));
    }
}

// A holder killed under a parent that has not waited for it (a zombie: its descriptors and its
// flock are gone, its process id still taken) holds nothing: the next start opens the folder,
// whichever way it locks.
TEST(DataFolderLock, AZombieHolderIsNotRunning) {
    for (bool flock : {true, false}) {
        SCOPED_TRACE(flock ? "flock" : "without flock");
        kdtest::TempDir home;
        const fs::path owner = home / ".keldarion" / "keldarion.pid";
        DriverClient killed(home.path());
        ok(killed.call("setup_master_password", {{"password", "m"}, {"hint", nullptr}}));
        ASSERT_TRUE(fs::exists(owner));
        ::kill(killed.pid(), SIGKILL);
        // Not waited for until finish(): a zombie of this process meanwhile.
        const std::string stat = "/proc/" + std::to_string(killed.pid()) + "/stat";
        auto zombie = [&] {
            const std::string text = kdtest::read_text(stat);
            const auto close = text.rfind(')');
            return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
        };
        for (int i = 0; i < 1000 && !zombie(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(zombie());
        ASSERT_TRUE(fs::exists(owner));
        DriverRun next =
            run_driver(home.path(), {Json::array({"check_master_password_exists", {}})},
                       flock ? std::vector<std::string>{} : without_flock());
        EXPECT_EQ(next.out, "{\"id\":1,\"ok\":true,\"value\":true}\n");
        EXPECT_TRUE(zombie());
        EXPECT_EQ(killed.finish(), kKilled);
    }
}

// A home folder the user cannot write: the first set-up names the data folder and the cause.
TEST(DataFolder, AHomeThatCannotBeWrittenIsNamedAtSetUp) {
    if (::geteuid() != 0) KD_CANNOT_SET_UP("running the driver as another user needs root");
    if (!fs::exists("/usr/bin/setpriv")) KD_CANNOT_SET_UP("setpriv is not installed");
    kdtest::TempDir home;
    fs::permissions(home.path(), fs::perms(0755));
    DriverClient d(home.path(), {},
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    Json r = d.call("setup_master_password", {{"password", "pw"}, {"hint", nullptr}});
    EXPECT_EQ(kdtest::error_of(r), "Could not create the data folder " +
                                       (home / ".keldarion").string() + ": Permission denied");
    EXPECT_EQ(ok(d.call("check_master_password_exists")), false);
    EXPECT_EQ(d.finish(), 0);
}

}  // namespace
