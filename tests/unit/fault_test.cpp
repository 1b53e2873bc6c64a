// Faults in the middle of work, through keldarion-driver: the server killed during an upload,
// a download and the remote tools, a disk that fills up under a download, and a data folder
// that stops taking writes during a save. Each must end with an error, keep the previous files
// byte for byte and leave no partial or temporary file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "core/base64.hpp"
#include "crypto/crypto.hpp"
#include "session_store/session_store.hpp"
#include "support/driver_client.hpp"
#include "support/fixture_gate.hpp"
#include "support/in_process_app.hpp"
#include "support/scoped_mount.hpp"
#include "support/sftp_driver_fixture.hpp"
#include "support/ssh_setup.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kdtest::Json;
using kdtest::put;
using kdtest::sparse;
using namespace std::chrono_literals;

using kdtest::ScopedMount;

// Every regular file under `folder` (relative name -> bytes): compared before and after a
// fault, it shows the old files intact and nothing new, partial or temporary beside them.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            out[fs::relative(e.path(), folder).string()] = kdtest::read_text(e.path());
    return out;
}

// Fills the file system under `folder` until it refuses another byte.
void fill_up(const fs::path& folder) {
    std::ofstream f(folder / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (f.write(block.data(), block.size()) && f.flush()) {
    }
    f.close();
    std::ofstream g(folder / "filler", std::ios::binary | std::ios::app);
    while (g.put('f') && g.flush()) {
    }
}

// Kills the server's side of every connection made since `before`.
void kill_connections(const kdtest::SshdFixture& s, const std::set<pid_t>& before) {
    for (pid_t p : kdtest::minus(kdtest::connection_processes(s), before)) kill(p, SIGKILL);
}

struct FaultTransfer : kdtest::SftpDriverTest {
    kdtest::TempDir local;
    std::set<pid_t> before;

    void SetUp() override {
        kdtest::SftpDriverTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        before = kdtest::connection_processes(*sshd);
        connect("t1");
        open("t1");
    }

    // Starts an upload of a 400 MiB file to `remote`, long enough to be cut off part-way; the
    // request's id.
    int start_big_upload(const fs::path& remote) {
        sparse(local.path() / "up.bin", 400ull << 20);
        return d->send("sftp_upload", {{"tabId", "t1"},
                                       {"localPath", (local.path() / "up.bin").string()},
                                       {"remotePath", remote.string()}});
    }
    // The program started again on the same data folder, and unlocked.
    void run_again() {
        d = std::make_unique<kdtest::DriverClient>(home.path());
        ASSERT_EQ(d->call("unlock_store", {{"password", "master-Pw-1"}})["value"], true);
    }
    // The program run again, with tab "t2" open on the server: what its session tells (none
    // within 5 s).
    std::optional<std::string> notice_of_next_run() {
        run_again();
        if (HasFatalFailure()) return std::nullopt;
        connect("t2");
        open("t2");
        auto told = d->wait_event("sftp-notice-t2", 5s);
        if (!told) return std::nullopt;
        return (*told)["payload"].get<std::string>();
    }

    // Waits (up to a minute) until a transfer of the tab in `direction` has moved data.
    bool wait_moving(const std::string& direction) {
        return !first_moving_transfer("t1", direction).empty();
    }
    // The payload of the tab's last transfer event in `direction`.
    Json last_event(const std::string& direction) {
        auto all = transfer_payloads("t1", direction);
        return all.empty() ? Json() : all.back();
    }
};

TEST_F(FaultTransfer, ServerKilledMidUploadKeepsTheOldRemoteFile) {
    put(dir / "remote.bin", "the old remote file");
    own(dir);
    sparse(local.path() / "up.bin", 400ull << 20);
    const auto local_before = snapshot(local.path());

    int id = d->send("sftp_upload", {{"tabId", "t1"},
                                     {"localPath", (local.path() / "up.bin").string()},
                                     {"remotePath", (dir / "remote.bin").string()}});
    ASSERT_TRUE(wait_moving("upload"));
    kill_connections(*sshd, before);
    std::string e = kdtest::error_of(d->wait_reply(id, 120s));
    EXPECT_EQ(e.rfind("Write error: ", 0), 0u) << e;
    EXPECT_EQ(last_event("upload")["status"], "error");

    EXPECT_EQ(kdtest::read_text(dir / "remote.bin"), "the old remote file");
    EXPECT_EQ(snapshot(local.path()), local_before);
    // The server died holding the temporary file open; it stays until the next session. It keeps
    // its hidden ".tmp" name and never takes the target's place.
    for (const auto& f : fs::directory_iterator(dir)) {
        std::string name = f.path().filename();
        if (name == "remote.bin") continue;
        EXPECT_EQ(name.rfind(".remote.bin.", 0), 0u) << name;
        EXPECT_EQ(f.path().extension(), ".tmp") << name;
    }
}

// The tab remembers the temporary file that the dropped connection left; its next SFTP
// session on the same server removes it before the requests that follow the open.
TEST_F(FaultTransfer, NextSessionRemovesTheTemporaryFileOfAKilledUpload) {
    put(dir / "remote.bin", "the old remote file");
    own(dir);
    int id = start_big_upload(dir / "remote.bin");
    ASSERT_TRUE(wait_moving("upload"));
    kill_connections(*sshd, before);
    EXPECT_FALSE(kdtest::error_of(d->wait_reply(id, 120s)).empty());
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& f : fs::directory_iterator(dir)) out.insert(f.path().filename());
        return out;
    };
    ASSERT_EQ(names().size(), 2u);  // the target and the temporary file

    connect("t1");
    open("t1");
    EXPECT_TRUE(
        call("sftp_list_dir", {{"tabId", "t1"}, {"path", dir.string()}}).value("ok", false));
    EXPECT_EQ(names(), std::set<std::string>{"remote.bin"});
    EXPECT_EQ(kdtest::read_text(dir / "remote.bin"), "the old remote file");
}

// The program itself is killed mid-upload: the names of its temporary files are in the data
// folder, so the next run's first session on that server removes the one left behind.
TEST_F(FaultTransfer, NextRunRemovesTheTemporaryFileOfAnUploadKilledWithTheProgram) {
    put(dir / "remote.bin", "the old remote file");
    own(dir);
    start_big_upload(dir / "remote.bin");
    ASSERT_TRUE(wait_moving("upload"));
    d.reset();  // SIGKILL
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& f : fs::directory_iterator(dir)) out.insert(f.path().filename());
        return out;
    };
    ASSERT_EQ(names().size(), 2u);  // the target and the temporary file

    ASSERT_NO_FATAL_FAILURE(run_again());
    connect("t2");
    open("t2");
    EXPECT_TRUE(
        call("sftp_list_dir", {{"tabId", "t2"}, {"path", dir.string()}}).value("ok", false));
    EXPECT_EQ(names(), std::set<std::string>{"remote.bin"});
    EXPECT_EQ(kdtest::read_text(dir / "remote.bin"), "the old remote file");
    // Removed names are off the record: a later run has nothing left to do.
    EXPECT_FALSE(fs::exists(home.path() / ".keldarion" / "remote-temp-files.json"));
}

// A file that must be written in place (it has another hard link) is on the record while its
// bytes go: the program killed part-way leaves it new at its start and old after that, and
// the next run's first session on the server says which file that is, once.
TEST_F(FaultTransfer, NextRunSaysWhichFileAnInPlaceWriteLeftPartlyWritten) {
    const std::string old_content(1 << 20, 'o');
    put(dir / "linked", old_content);
    fs::create_hard_link(dir / "linked", dir / "twin");
    own(dir);
    start_big_upload(dir / "linked");
    ASSERT_TRUE(wait_moving("upload"));
    d.reset();  // SIGKILL
    const fs::path record = home.path() / ".keldarion" / "remote-temp-files.json";
    EXPECT_NE(kdtest::read_text(record).find("\"in_place\""), std::string::npos);
    EXPECT_EQ(fs::hard_link_count(dir / "twin"), 2u);
    EXPECT_EQ(kdtest::read_text(dir / "twin").substr(0, 5), std::string("head\0", 5));

    const auto told = notice_of_next_run();
    ASSERT_TRUE(told);
    const std::string text = *told;
    EXPECT_EQ(text.rfind("A save of " + (dir / "linked").string() + " on ", 0), 0u) << text;
    EXPECT_NE(text.find("was cut off part-way: the file may be partly written"), std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(record));
    connect("t3");
    open("t3");
    EXPECT_FALSE(d->wait_event("sftp-notice-t3", 1s));
}

// A file that must be written in place (another hard link) is written only once the record of
// such writes holds it. With the data folder full, read-only, or its record unreadable, the
// editor's save and an upload are refused with that reason before a byte is written.
TEST_F(FaultTransfer, AnInPlaceWriteThatCannotBeRecordedFirstIsNotStarted) {
    const std::string old_content(100'000, 'o');
    put(dir / "linked", old_content);
    fs::create_hard_link(dir / "linked", dir / "twin");
    put(local.path() / "up", std::string(200'000, 'n'));
    own(dir);
    const fs::path data = home.path() / ".keldarion", record = data / "remote-temp-files.json";
    const std::string refused =
        "Failed to create remote file: The file must be written in place, and that could not be "
        "put on record first, so nothing was written: ";
    enum class Cause { Full, ReadOnly, Unreadable };
    for (Cause cause : {Cause::Full, Cause::ReadOnly, Cause::Unreadable}) {
        SCOPED_TRACE(static_cast<int>(cause));
        d.reset();
        std::optional<ScopedMount> mount;
        std::vector<std::string> wrapper;
        std::string reason;
        switch (cause) {
            case Cause::Full: {
                // The data folder as it is, on a small file system of its own.
                const fs::path keep = local.path() / "data";
                fs::copy(data, keep, fs::copy_options::recursive);
                mount.emplace(ScopedMount::tmpfs(data, "1m"));
                KD_REQUIRE_MOUNT(*mount);
                fs::copy(keep, data, fs::copy_options::recursive);
                fs::remove_all(keep);
                reason = "No space left on device";
                break;
            }
            case Cause::ReadOnly:
                reason = "Read-only file system";
                break;
            case Cause::Unreadable:
                // It names another server's leftover; every open of it fails.
                kdtest::write_text(record,
                                   Json{{"u@127.0.0.1:1", Json::array({"/tmp/.x.tmp"})}}.dump());
                wrapper = {"strace",
                           "-f",
                           "-qq",
                           "-o",
                           "/dev/null",
                           "-P",
                           record.string(),
                           "-e",
                           "trace=openat",
                           "-e",
                           "inject=openat:error=EIO"};
                reason = "Could not read " + record.string() + ": Input/output error";
                break;
        }
        d = std::make_unique<kdtest::DriverClient>(home.path(),
                                                   std::map<std::string, std::string>{}, wrapper);
        ASSERT_EQ(d->call("unlock_store", {{"password", "master-Pw-1"}})["value"], true);
        connect("t1");
        open("t1");
        if (cause == Cause::Full) fill_up(data);
        if (cause == Cause::ReadOnly) {
            mount.emplace(ScopedMount::read_only(data));
            KD_REQUIRE_MOUNT(*mount);
        }
        const std::pair<const char*, Json> cases[] = {
            {"sftp_write_file",
             {{"tabId", "t1"}, {"path", (dir / "linked").string()}, {"content", "new"}}},
            {"sftp_upload",
             {{"tabId", "t1"},
              {"localPath", (local.path() / "up").string()},
              {"remotePath", (dir / "linked").string()}}},
        };
        for (const auto& [cmd, args] : cases) {
            const std::string e = error(cmd, args);
            EXPECT_EQ(e.rfind(refused, 0), 0u) << cmd << ": " << e;
            EXPECT_NE(e.find(reason), std::string::npos) << cmd << ": " << e;
            EXPECT_TRUE(kdtest::read_text(dir / "linked") == old_content) << cmd;
            EXPECT_EQ(fs::hard_link_count(dir / "twin"), 2u);
        }
        d.reset();  // before its folder goes
        mount.reset();
        fs::remove(record);
    }
}

// An upload written in place whose local file is cut short part-way (a log rotated by
// truncation) stops with a read error that says the remote file was partly written: new bytes
// at its start, its old ones after them.
TEST_F(FaultTransfer, InPlaceUploadWhoseSourceShrinksSaysTheFileWasPartlyWritten) {
    put(dir / "linked", "old!");
    fs::resize_file(dir / "linked", 400ull << 20);
    std::ofstream(dir / "linked", std::ios::binary | std::ios::app) << "tail";
    fs::create_hard_link(dir / "linked", dir / "twin");
    own(dir);
    int id = start_big_upload(dir / "linked");
    ASSERT_TRUE(wait_moving("upload"));
    fs::resize_file(local.path() / "up.bin", 0);
    const std::string e = kdtest::error_of(d->wait_reply(id, 120s));
    EXPECT_EQ(e.rfind("Read error: Local file size changed during upload (expected 419430400, "
                      "read ",
                      0),
              0u)
        << e;
    EXPECT_TRUE(e.ends_with(") (the file was partly written)")) << e;
    EXPECT_EQ(last_event("upload")["status"], "error");
    std::ifstream twin(dir / "twin", std::ios::binary);
    std::string head(4, '\0'), tail(4, '\0');
    twin.read(head.data(), 4);
    twin.seekg(-4, std::ios::end);
    twin.read(tail.data(), 4);
    EXPECT_EQ(head, "head");
    EXPECT_EQ(tail, "tail");
}

// The server stops (SIGSTOP) part-way through an upload and a download: a cancel ends each as
// cancelled though no answer comes. Once the server goes on, the temporary file the upload was
// writing is removed; the download leaves nothing beside its target.
TEST_F(FaultTransfer, CancelOfATransferWithAStoppedServerEndsItAsCancelled) {
    put(dir / "remote.bin", "the old remote file");
    sparse(dir / "big", 400ull << 20);
    own(dir);
    const auto server = kdtest::minus(kdtest::connection_processes(*sshd), before);
    for (const std::string direction : {"upload", "download"}) {
        SCOPED_TRACE(direction);
        const std::size_t seen = transfer_payloads("t1", direction).size();
        const int id =
            direction == "upload"
                ? start_big_upload(dir / "remote.bin")
                : d->send("sftp_download", {{"tabId", "t1"},
                                            {"remotePath", (dir / "big").string()},
                                            {"localPath", (local.path() / "big").string()}});
        std::string transfer;
        for (auto until = std::chrono::steady_clock::now() + 60s;
             transfer.empty() && std::chrono::steady_clock::now() < until;) {
            auto all = transfer_payloads("t1", direction);
            for (std::size_t i = seen; i < all.size() && transfer.empty(); ++i)
                if (all[i]["bytes_sent"].get<std::uint64_t>() > 0) transfer = all[i]["transfer_id"];
            if (transfer.empty()) std::this_thread::sleep_for(1ms);
        }
        ASSERT_FALSE(transfer.empty());
        for (pid_t p : server) kill(p, SIGSTOP);
        EXPECT_TRUE(call("sftp_cancel_transfer", {{"transferId", transfer}}).value("ok", false));
        const Json reply = d->wait_reply(id, 120s);
        for (pid_t p : server) kill(p, SIGCONT);
        EXPECT_EQ(kdtest::error_of(reply), "Transfer cancelled");
        EXPECT_EQ(last_event(direction)["status"], "cancelled");
    }
    // The upload's requests, its removal last, are answered in order before the listing's.
    EXPECT_TRUE(
        call("sftp_list_dir", {{"tabId", "t1"}, {"path", dir.string()}}).value("ok", false));
    std::set<std::string> names;
    for (const auto& f : fs::directory_iterator(dir)) names.insert(f.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"big", "remote.bin"}));
    EXPECT_EQ(kdtest::read_text(dir / "remote.bin"), "the old remote file");
    std::set<std::string> local_names;
    for (const auto& f : fs::directory_iterator(local.path()))
        local_names.insert(f.path().filename());
    EXPECT_EQ(local_names, std::set<std::string>{"up.bin"});
}

// The server's SFTP process alone dies (killed by a file-size limit) while the connection
// holds: the next Files action opens a new channel, under the same session id, and works.
// Where the new channel cannot be had, the action says so, and the one after it tries again.
TEST_F(FaultTransfer, AnSftpProcessThatDiesAloneIsReplacedByTheNextFilesAction) {
    kdtest::TempDir scripts;
    const fs::path refuse = scripts.path() / "refuse", script = scripts.path() / "limited-sftp";
    std::ofstream(script) << "#!/bin/sh\n[ -e '" << refuse.string()
                          << "' ] && exit 1\nulimit -f 200\nexec /usr/lib/openssh/sftp-server\n";
    fs::permissions(script, fs::perms(0755));
    fs::permissions(scripts.path(), fs::perms(0777));
    kdtest::SshdFixture limited("Subsystem sftp " + script.string() + "\n");
    limited.trust_in(home / ".keldarion");
    ASSERT_TRUE(d->call("save_session_cmd", {{"session", kdtest::key_session(limited, "s2")}})
                    .value("ok", false));
    auto r = d->call("connect_ssh",
                     {{"sessionId", "s2"}, {"tabId", "t2"}, {"cols", 80}, {"rows", 24}}, 120s);
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    const std::string session = open("t2");
    put(dir / "small", "small");
    put(local.path() / "big", std::string(1'000'000, 'b'));
    own(dir);

    EXPECT_FALSE(error("sftp_upload", {{"tabId", "t2"},
                                       {"localPath", (local.path() / "big").string()},
                                       {"remotePath", (dir / "big").string()}})
                     .empty());
    kdtest::write_text(refuse, "");
    const Json list = {{"tabId", "t2"}, {"path", dir.string()}};
    const std::string e = error("sftp_list_dir", list);
    EXPECT_EQ(e.rfind("SFTP_CONNECTION_LOST: The SFTP channel ended (I/O: channel closed) and a "
                      "new one could not be opened: SFTP session init failed: ",
                      0),
              0u)
        << e;
    fs::remove(refuse);
    auto listed = call("sftp_list_dir", list);
    ASSERT_TRUE(listed.value("ok", false)) << listed.dump();
    EXPECT_EQ(
        call("sftp_read_file", {{"tabId", "t2"}, {"path", (dir / "small").string()}})["value"],
        "small");
    put(local.path() / "up", "up");
    auto up = call("sftp_upload", {{"tabId", "t2"},
                                   {"localPath", (local.path() / "up").string()},
                                   {"remotePath", (dir / "up").string()}});
    ASSERT_TRUE(up.value("ok", false)) << up.dump();
    EXPECT_EQ(transfer_payloads("t2", "upload").back()["session_id"], session);
    EXPECT_EQ(kdtest::read_text(dir / "up"), "up");
}

// A folder on a file system mounted read-only: saving, uploading, making a folder and renaming
// there say so, not the server's bare "Failure".
TEST_F(FaultTransfer, AReadOnlyRemoteFileSystemIsSaidAsSuch) {
    const fs::path ro = dir / "ro";
    fs::create_directories(ro);
    put(ro / "doc", "old");
    put(local.path() / "up", "new");
    own(dir);
    auto m = ScopedMount::read_only(ro);
    KD_REQUIRE_MOUNT(m);
    const std::string said = "The file system on the server is read-only";
    const std::tuple<const char*, Json, std::string> cases[] = {
        {"sftp_write_file",
         {{"tabId", "t1"}, {"path", (ro / "doc").string()}, {"content", "new"}},
         "Failed to create remote file: " + said},
        {"sftp_write_file",
         {{"tabId", "t1"}, {"path", (ro / "other").string()}, {"content", "new"}},
         "Failed to create remote file: " + said},
        {"sftp_upload",
         {{"tabId", "t1"},
          {"localPath", (local.path() / "up").string()},
          {"remotePath", (ro / "doc").string()}},
         "Failed to create remote file: " + said},
        {"sftp_mkdir", {{"tabId", "t1"}, {"path", (ro / "sub").string()}}, "mkdir failed: " + said},
        {"sftp_rename",
         {{"tabId", "t1"}, {"oldPath", (ro / "doc").string()}, {"newPath", (ro / "doc2").string()}},
         "Rename failed: " + said},
    };
    for (const auto& [cmd, args, expected] : cases) EXPECT_EQ(error(cmd, args), expected) << cmd;
    EXPECT_EQ(kdtest::read_text(ro / "doc"), "old");
}

// The record is read at the start. An error reading it (too many open files, injected) is not
// a damaged record: it is kept and read again before it is used, so the next session still
// removes what an earlier run left. One that was read whole and does not parse is kept aside,
// and the next session says where.
TEST_F(FaultTransfer, AnUnreadableRecordOfTemporaryFilesIsNeitherLostNorOverwritten) {
    put(dir / "remote.bin", "the old remote file");
    put(dir / ".left.tmp", "left by a killed run");
    own(dir);
    const fs::path data = home.path() / ".keldarion", record = data / "remote-temp-files.json";
    const std::string server = sshd->user() + "@127.0.0.1:" + std::to_string(sshd->port());
    const std::string left = Json{{server, Json::array({(dir / ".left.tmp").string()})}}.dump();
    d.reset();
    kdtest::write_text(record, left);
    d = std::make_unique<kdtest::DriverClient>(
        home.path(), std::map<std::string, std::string>{},
        // Without -f: only the main thread, which reads the record at the start.
        std::vector<std::string>{"strace", "-qq", "-o", "/dev/null", "-P", record.string(), "-e",
                                 "trace=openat", "-e", "inject=openat:error=EMFILE:when=1"});
    ASSERT_EQ(d->call("unlock_store", {{"password", "master-Pw-1"}})["value"], true);
    connect("t2");
    open("t2");
    EXPECT_TRUE(
        call("sftp_list_dir", {{"tabId", "t2"}, {"path", dir.string()}}).value("ok", false));
    EXPECT_FALSE(fs::exists(dir / ".left.tmp"));
    EXPECT_FALSE(fs::exists(record));

    d.reset();
    kdtest::write_text(record, "{\"" + server + "\": [");
    const auto told = notice_of_next_run();
    ASSERT_TRUE(told);
    const std::string text = *told;
    EXPECT_NE(text.find("could not be read"), std::string::npos) << text;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().starts_with("remote-temp-files.json.corrupt-"))
            aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(text.find(aside[0].string()), std::string::npos) << text;
    EXPECT_EQ(kdtest::read_text(aside[0]), "{\"" + server + "\": [");
}

// A download writes to a file without a name until it is done, so a killed program leaves
// nothing beside the target.
TEST_F(FaultTransfer, ProgramKilledMidDownloadLeavesNothingBesideTheTarget) {
    sparse(dir / "big", 400ull << 20);
    own(dir);
    put(local.path() / "big", "the old local file");
    d->send("sftp_download", {{"tabId", "t1"},
                              {"remotePath", (dir / "big").string()},
                              {"localPath", (local.path() / "big").string()}});
    ASSERT_TRUE(wait_moving("download"));
    d.reset();  // SIGKILL
    std::set<std::string> left;
    for (const auto& f : fs::directory_iterator(local.path())) left.insert(f.path().filename());
    EXPECT_EQ(left, std::set<std::string>{"big"});
    EXPECT_EQ(kdtest::read_text(local.path() / "big"), "the old local file");
}

TEST_F(FaultTransfer, ServerKilledMidDownloadKeepsTheOldLocalFile) {
    sparse(dir / "big", 400ull << 20);
    own(dir);
    put(local.path() / "big", "the old local file");
    const auto local_before = snapshot(local.path());

    int id = d->send("sftp_download", {{"tabId", "t1"},
                                       {"remotePath", (dir / "big").string()},
                                       {"localPath", (local.path() / "big").string()}});
    ASSERT_TRUE(wait_moving("download"));
    kill_connections(*sshd, before);
    std::string e = kdtest::error_of(d->wait_reply(id, 120s));
    EXPECT_FALSE(e.empty());
    EXPECT_EQ(last_event("download")["status"], "error");
    EXPECT_EQ(snapshot(local.path()), local_before);
}

// The local disk fills up under a file download and under a folder download (a ZIP).
TEST_F(FaultTransfer, FullDiskDuringDownloadKeepsTheOldLocalFiles) {
    const fs::path disk = local.path() / "disk";
    fs::create_directories(disk);
    auto m = ScopedMount::tmpfs(disk, "1m");
    KD_REQUIRE_MOUNT(m);

    fs::create_directories(dir / "tree");
    kdtest::run_capture("head -c 3000000 /dev/urandom > '" + (dir / "big").string() + "' && cp '" +
                        (dir / "big").string() + "' '" + (dir / "tree" / "inner").string() + "'");
    own(dir);
    put(disk / "big", "the old local file");
    put(disk / "tree.zip", "the old archive");
    const auto before_fault = snapshot(disk);

    for (const char* remote : {"big", "tree"}) {
        SCOPED_TRACE(remote);
        std::string target = std::string(remote) == "big" ? "big" : "tree.zip";
        auto r = call("sftp_download", {{"tabId", "t1"},
                                        {"remotePath", (dir / remote).string()},
                                        {"localPath", (disk / target).string()}});
        std::string e = kdtest::error_of(r);
        EXPECT_NE(e.find("No space left on device"), std::string::npos) << r.dump();
        EXPECT_EQ(last_event("download")["status"], "error");
        EXPECT_EQ(snapshot(disk), before_fault);
    }
}

// A remote folder with no free inode and no free space: the temporary file cannot be made, so
// a save, an upload and a copy over an existing file each fail and leave it whole.
TEST_F(FaultTransfer, FullRemoteFolderKeepsTheOldFile) {
    const fs::path full = dir / "full";
    fs::create_directories(full);
    auto m = ScopedMount::tmpfs(full, "2m", ",nr_inodes=16");
    KD_REQUIRE_MOUNT(m);
    const std::string old_content(1'000'000, 'o');
    put(full / "target", old_content);
    fill_up(full);
    for (int i = 0; std::ofstream(full / ("inode" + std::to_string(i))); ++i) {
    }
    const std::string bigger(1'500'000, 'n');
    put(dir / "target", bigger);
    put(local.path() / "target", bigger);
    own(dir);
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& f : fs::directory_iterator(full)) out.insert(f.path().filename());
        return out;
    };
    const auto names_before = names();

    const std::string target = (full / "target").string();
    const std::string kFull = "No space left on the server: 0 bytes free, no free inode";
    struct Case {
        const char* cmd;
        Json args;
        std::string error;
    } cases[] = {
        {"sftp_write_file",
         {{"tabId", "t1"}, {"path", target}, {"content", bigger}},
         "Failed to create remote file: " + kFull},
        {"sftp_upload",
         {{"tabId", "t1"},
          {"localPath", (local.path() / "target").string()},
          {"remotePath", target}},
         "Failed to create remote file: " + kFull},
        {"sftp_copy",
         {{"tabId", "t1"}, {"sourcePath", (dir / "target").string()}, {"destDir", full.string()}},
         "Failed to create " + target + ": " + kFull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error(c.cmd, c.args), c.error) << c.cmd;
        // Compared without printing a megabyte when it differs.
        EXPECT_TRUE(kdtest::read_text(full / "target") == old_content) << c.cmd;
        EXPECT_EQ(names(), names_before) << c.cmd;
    }
}

// A folder of many files copied into a file system that runs out of inodes part-way: many files
// are in flight when the first cannot be made, and none of their temporary files stays.
TEST_F(FaultTransfer, TreeCopyIntoAFullFolderLeavesNoTemporaryFile) {
    const fs::path full = dir / "full";
    fs::create_directories(full);
    auto m = ScopedMount::tmpfs(full, "4m", ",nr_inodes=24");
    KD_REQUIRE_MOUNT(m);
    const fs::path src = dir / "src";
    fs::create_directories(src);
    for (int i = 0; i < 80; ++i)
        put(src / ("f" + std::to_string(i)), std::string(2048, static_cast<char>('a' + i % 26)));
    own(dir);

    const std::string err = error(
        "sftp_copy", {{"tabId", "t1"}, {"sourcePath", src.string()}, {"destDir", full.string()}});
    const std::string made = (full / "src").string() + "/";
    EXPECT_EQ(err.rfind("Failed to create " + made, 0), 0u) << err;
    EXPECT_NE(err.find(": No space left on the server: "), std::string::npos) << err;
    EXPECT_TRUE(err.size() > 15 && err.compare(err.size() - 15, 15, ", no free inode") == 0) << err;
    const auto copied = snapshot(full / "src");
    EXPECT_FALSE(copied.empty());
    EXPECT_LT(copied.size(), 80u);
    for (const auto& [name, bytes] : copied) {
        EXPECT_NE(name[0], '.') << name;
        EXPECT_TRUE(bytes == kdtest::read_text(src / name)) << name;
    }
}

// A full remote disk with inodes left. A file that must be written in place (here: of another
// owner) is refused when the server says its growth cannot fit; a file replaced through a
// temporary file fails at the first write, named as a full disk. Either way the old file stays
// whole and nothing is left beside it.
TEST_F(FaultTransfer, FullRemoteDiskRefusesOrFailsWithoutTouchingTheOldFile) {
    const fs::path full = dir / "full";
    fs::create_directories(full);
    auto m = ScopedMount::tmpfs(full, "2m");
    KD_REQUIRE_MOUNT(m);
    const std::string old_content(1'000'000, 'o');
    put(full / "plain", old_content);
    put(full / "foreign", old_content, fs::perms(0666));
    const std::string bigger(1'500'000, 'n');
    fs::create_directories(dir / "src");
    put(dir / "src" / "plain", bigger);
    put(dir / "src" / "foreign", bigger);
    put(local.path() / "up", bigger);
    own(dir);
    kdtest::run_capture("chown root:root '" + (full / "foreign").string() + "'");
    fill_up(full);
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& f : fs::directory_iterator(full)) out.insert(f.path().filename());
        return out;
    };
    const auto names_before = names();

    // Growth in whole 4 KiB pages: 1,503,232 - 1,003,520.
    const std::string refused = "Not enough space on the server: 0 bytes free, 499712 needed";
    const std::string failed = "No space left on the server: 0 bytes free";
    for (const char* name : {"foreign", "plain"}) {
        SCOPED_TRACE(name);
        const bool in_place = std::string(name) == "foreign";
        const std::string target = (full / name).string();
        const std::pair<const char*, Json> cases[] = {
            {"sftp_write_file", {{"tabId", "t1"}, {"path", target}, {"content", bigger}}},
            {"sftp_upload",
             {{"tabId", "t1"},
              {"localPath", (local.path() / "up").string()},
              {"remotePath", target}}},
            {"sftp_copy",
             {{"tabId", "t1"},
              {"sourcePath", (dir / "src" / name).string()},
              {"destDir", full.string()}}},
        };
        const std::string expected[] = {
            // The writes are all on their way before the first answer comes back.
            in_place ? "Failed to create remote file: " + refused
                     : "Failed to flush remote file: " + failed,
            in_place ? "Failed to create remote file: " + refused : "Write error: " + failed,
            in_place ? "Failed to create " + target + ": " + refused : "Write error: " + failed,
        };
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(error(cases[i].first, cases[i].second), expected[i]) << cases[i].first;
            EXPECT_TRUE(kdtest::read_text(full / name) == old_content) << cases[i].first;
            EXPECT_EQ(names(), names_before) << cases[i].first;
        }
    }
}

// A server whose SFTP process reads only the first `bytes` of its channel and then ends, as if
// killed part-way through a long write; the tab's shell works as usual.
std::unique_ptr<kdtest::SshdFixture> sftp_cut_after(const kdtest::TempDir& scripts,
                                                    std::size_t bytes) {
    const fs::path script = scripts.path() / "cut-sftp";
    std::ofstream(script) << "#!/bin/sh\n"
                             "case \"$SSH_ORIGINAL_COMMAND\" in\n"
                             "  '') exec \"${SHELL:-/bin/sh}\" -l ;;\n"
                             "  *sftp*) stdbuf -i0 -o0 head -c "
                          << bytes
                          << " | /usr/lib/openssh/sftp-server ;;\n"
                             "esac\n";
    fs::permissions(script, fs::perms(0755));
    fs::permissions(scripts.path(), fs::perms(0777));
    return std::make_unique<kdtest::SshdFixture>("ForceCommand " + script.string());
}

// The server ends part-way through writes over a file that has another hard link, and through
// a save that names the file by a symbolic link. The hard-linked file holds the new bytes that
// arrived and its old bytes after them, at its old size, and the error says so; the file behind
// the link, replaced through a temporary file, is whole.
TEST_F(FaultTransfer, ServerEndingMidWriteLeavesOnlyTheWrittenBytesNew) {
    kdtest::TempDir scripts;
    auto cut = sftp_cut_after(scripts, 1'000'000);
    cut->trust_in(home / ".keldarion");
    ASSERT_TRUE(d->call("save_session_cmd", {{"session", kdtest::key_session(*cut, "s2")}})
                    .value("ok", false));
    auto r = d->call("connect_ssh",
                     {{"sessionId", "s2"}, {"tabId", "t2"}, {"cols", 80}, {"rows", 24}}, 120s);
    ASSERT_TRUE(r.value("ok", false)) << r.dump();

    const std::string old_content(4'000'000, 'o');
    const std::string new_content(3'000'000, 'n');
    put(dir / "linked", old_content);
    fs::create_hard_link(dir / "linked", dir / "twin");
    fs::create_directories(dir / "real");
    put(dir / "real" / "doc", old_content);
    fs::create_symlink(dir / "real" / "doc", dir / "via");
    put(local.path() / "up", new_content);
    own(dir);

    const std::pair<const char*, Json> cases[] = {
        {"sftp_upload",
         {{"tabId", "t2"},
          {"localPath", (local.path() / "up").string()},
          {"remotePath", (dir / "linked").string()}}},
        {"sftp_write_file",
         {{"tabId", "t2"}, {"path", (dir / "linked").string()}, {"content", new_content}}},
        {"sftp_write_file",
         {{"tabId", "t2"}, {"path", (dir / "via").string()}, {"content", new_content}}},
    };
    for (const auto& [cmd, args] : cases) {
        const std::string path = args.value("path", args.value("remotePath", ""));
        SCOPED_TRACE(std::string(cmd) + " " + path);
        put(dir / "linked", old_content);  // the same file as "twin"
        auto opened = d->call("sftp_open", {{"tabId", "t2"}}, 60s);
        ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
        const std::string e = kdtest::error_of(d->call(cmd, args, 120s));
        EXPECT_FALSE(e.empty());
        if (path == (dir / "via").string()) {
            EXPECT_EQ(e.find("partly written"), std::string::npos) << e;
            EXPECT_TRUE(kdtest::read_text(dir / "real" / "doc") == old_content);
            EXPECT_TRUE(fs::is_symlink(dir / "via"));
            continue;
        }
        EXPECT_NE(e.find(" (the file was partly written)"), std::string::npos) << e;
        const std::string now = kdtest::read_text(dir / "linked");
        EXPECT_EQ(now.size(), old_content.size());
        const std::size_t written = now.find_first_not_of('n');
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, new_content.size());
        EXPECT_TRUE(written != std::string::npos &&
                    now.find_first_not_of('o', written) == std::string::npos);
        EXPECT_EQ(fs::hard_link_count(dir / "twin"), 2u);
        EXPECT_TRUE(kdtest::read_text(dir / "twin") == now);
    }
}

// A server whose SFTP subsystem is `server` behind the test filter with `filter_args`.
std::unique_ptr<kdtest::SshdFixture> filtered_sftp(const std::string& filter_args,
                                                   const std::string& server) {
    return std::make_unique<kdtest::SshdFixture>("Subsystem sftp " +
                                                 std::string(KD_SFTP_FILTER_PATH) + " " +
                                                 filter_args + " " + server + "\n");
}

struct FilteredSftp : FaultTransfer {
    std::unique_ptr<kdtest::SshdFixture> server;
    fs::path record() const { return home.path() / ".keldarion" / "remote-temp-files.json"; }
    // Session "s2" on `server`, connected in `tab`.
    void use(std::unique_ptr<kdtest::SshdFixture> s, const std::string& tab) {
        server = std::move(s);
        server->trust_in(home / ".keldarion");
        ASSERT_TRUE(d->call("save_session_cmd", {{"session", kdtest::key_session(*server, "s2")}})
                        .value("ok", false));
        connect_to(tab);
    }
    void connect_to(const std::string& tab) {
        auto r = d->call("connect_ssh",
                         {{"sessionId", "s2"}, {"tabId", tab}, {"cols", 80}, {"rows", 24}}, 120s);
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& f : fs::directory_iterator(dir)) out.insert(f.path().filename());
        return out;
    }
};

// A server without posix-rename@openssh.com: the save removes the target, then renames its
// temporary file over it. The session ends after the removal, before its answer arrives (and
// in the second case the program is killed too): the temporary file is then the only copy, and
// the error says where it is. The next session puts it in place when the target is still
// missing; when the target was made again meanwhile, it keeps it where the user was told it
// is. Either way it says what became of it.
TEST_F(FilteredSftp, OnlyCopyLeftByAnInterruptedReplaceIsPutInPlaceNotDeleted) {
    use(filtered_sftp("--drop posix-rename@openssh.com --cut-on-remove doc",
                      "/usr/lib/openssh/sftp-server"),
        "t2");
    struct Case {
        const char* name;
        bool kill_program;
        bool target_made_meanwhile;
    } cases[] = {{"next session, target missing", false, false},
                 {"next run, target made again", true, true}};
    int n = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tab = "t" + std::to_string(n++);
        if (tab != "t2") connect_to(tab);
        put(dir / "doc", "the old text");
        own(dir);
        auto opened = d->call("sftp_open", {{"tabId", tab}}, 60s);
        ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
        const std::string e = kdtest::error_of(d->call(
            "sftp_write_file",
            {{"tabId", tab}, {"path", (dir / "doc").string()}, {"content", "the new text"}}));
        EXPECT_NE(e.find("(the new content is kept in " + dir.string() + "/.doc."),
                  std::string::npos)
            << e;
        ASSERT_FALSE(fs::exists(dir / "doc"));
        ASSERT_EQ(names().size(), 1u);
        const fs::path tmp = dir / *names().begin();
        EXPECT_EQ(kdtest::read_text(tmp), "the new text");
        EXPECT_NE(kdtest::read_text(record()).find(tmp.filename().string()), std::string::npos);

        if (c.kill_program) {
            d.reset();  // SIGKILL
            ASSERT_NO_FATAL_FAILURE(run_again());
            connect_to(tab);
        }
        if (c.target_made_meanwhile) {
            put(dir / "doc", "written by someone else");
            own(dir);
        }
        opened = d->call("sftp_open", {{"tabId", tab}}, 60s);
        ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
        const std::string on = " on kdtest@127.0.0.1:" + std::to_string(server->port());
        auto told = d->wait_event("sftp-notice-" + tab, 5s);
        ASSERT_TRUE(told);
        if (c.target_made_meanwhile) {
            EXPECT_EQ(names(), (std::set<std::string>{"doc", tmp.filename().string()}));
            EXPECT_EQ(kdtest::read_text(dir / "doc"), "written by someone else");
            EXPECT_EQ(kdtest::read_text(tmp), "the new text");
            EXPECT_EQ((*told)["payload"], "The new content of " + (dir / "doc").string() + on +
                                              " is kept in " + tmp.string() +
                                              ": it was not put in place");
        } else {
            EXPECT_EQ(names(), std::set<std::string>{"doc"});
            EXPECT_EQ(kdtest::read_text(dir / "doc"), "the new text");
            EXPECT_EQ((*told)["payload"], (dir / "doc").string() + on + " was put in place from " +
                                              tmp.string() + ", where its new content was kept");
        }
        EXPECT_FALSE(fs::exists(record()));
        fs::remove(dir / "doc");
        fs::remove(tmp);
    }
}

// The record lets go of an only copy only once it is in place: the program killed while the
// next run's session puts it in place (the server holds that rename) leaves it on record, and
// the run after that puts it in place.
TEST_F(FilteredSftp, AnOnlyCopyStaysOnRecordUntilItIsInPlace) {
    kdtest::TempDir flags;
    fs::permissions(flags.path(), fs::perms(0777));
    const fs::path hold = flags / "hold";
    use(filtered_sftp("--drop posix-rename@openssh.com --cut-on-remove doc --hold-rename doc," +
                          hold.string(),
                      "/usr/lib/openssh/sftp-server"),
        "t2");
    put(dir / "doc", "the old text");
    own(dir);
    auto opened = d->call("sftp_open", {{"tabId", "t2"}}, 60s);
    ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
    EXPECT_FALSE(kdtest::error_of(d->call("sftp_write_file", {{"tabId", "t2"},
                                                              {"path", (dir / "doc").string()},
                                                              {"content", "the new text"}}))
                     .empty());
    ASSERT_EQ(names().size(), 1u);
    const std::string tmp = *names().begin();

    auto next_run = [&] {
        d.reset();  // SIGKILL
        ASSERT_NO_FATAL_FAILURE(run_again());
        connect_to("t2");
    };
    next_run();
    kdtest::write_text(hold, "");
    d->send("sftp_open", {{"tabId", "t2"}});
    for (auto end = std::chrono::steady_clock::now() + 60s;
         fs::exists(hold) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(fs::exists(hold)) << "the rename into place was never asked for";
    next_run();  // killed with the rename unanswered
    EXPECT_EQ(names(), std::set<std::string>{tmp});
    EXPECT_NE(kdtest::read_text(record()).find(tmp), std::string::npos);

    opened = d->call("sftp_open", {{"tabId", "t2"}}, 60s);
    ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
    EXPECT_EQ(names(), std::set<std::string>{"doc"});
    EXPECT_EQ(kdtest::read_text(dir / "doc"), "the new text");
    EXPECT_FALSE(fs::exists(record()));
}

// The editor's checked save, and the stamp it answers with.
struct FilteredEditor : FilteredSftp {
    const std::string kConflict = "SFTP_CONFLICT: The file changed on the server since it was read";
    Json read_stamped(const std::string& path) {
        auto r = d->call("sftp_read_file", {{"tabId", "t2"}, {"path", path}, {"stamp", true}});
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r["value"]["stamp"];
    }
    Json save(const std::string& path, const std::string& content, const Json& expected) {
        return d->call("sftp_write_file", {{"tabId", "t2"},
                                           {"path", path},
                                           {"content", content},
                                           {"stamp", true},
                                           {"expectedStamp", expected}});
    }
    void open_session() {
        auto opened = d->call("sftp_open", {{"tabId", "t2"}}, 60s);
        ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
    }
};

// Another writer puts a new file in place by a rename while the check reads the old one (the
// server has opened it): what the check read is the version expected, yet the file is another.
TEST_F(FilteredEditor, AFileReplacedWhileTheCheckReadsItIsAConflict) {
    const fs::path theirs = dir / "theirs";
    use(filtered_sftp("--swap-at-open doc," + theirs.string(), "/usr/lib/openssh/sftp-server"),
        "t2");
    put(dir / "doc", "version 1");
    own(dir);
    open_session();
    const Json stamp = read_stamped((dir / "doc").string());
    put(theirs, "their version 2");
    own(dir);
    EXPECT_EQ(kdtest::error_of(save((dir / "doc").string(), "mine", stamp)), kConflict);
    EXPECT_FALSE(fs::exists(theirs)) << "the check's read did not replace it";
    EXPECT_EQ(kdtest::read_text(dir / "doc"), "their version 2");
}

// The look at the file after a save fails: the stamp has no time, and the next save holds the
// file to size and content instead of taking it for another version.
TEST_F(FilteredEditor, AStampWithoutATimeIsNoFalseConflict) {
    use(filtered_sftp("--fail-stat-after-rename doc", "/usr/lib/openssh/sftp-server"), "t2");
    const std::string doc = (dir / "doc").string();
    put(dir / "doc", "version 1");
    own(dir);
    open_session();
    auto first = save(doc, "mine", read_stamped(doc));
    ASSERT_TRUE(first.value("ok", false)) << first.dump();
    const std::string stamp = first["value"]["stamp"];
    ASSERT_NE(stamp.find(":-:"), std::string::npos) << stamp;
    auto second = save(doc, "mine, again", stamp);
    EXPECT_TRUE(second.value("ok", false)) << second.dump();
    EXPECT_EQ(kdtest::read_text(dir / "doc"), "mine, again");

    // Still a conflict when the content differs at the same size.
    const std::string third = second["value"]["stamp"];
    put(dir / "doc", "xxxx, xxxxx");
    own(dir);
    EXPECT_EQ(kdtest::error_of(save(doc, "mine", third)), kConflict);
}

// A server without statvfs@openssh.com, on a full disk: a save of 3 MB over a hard-linked file
// of 2 bytes must go in place. The growth is written first and refused, so neither name loses a
// byte; with room enough the same save goes through and keeps the link.
TEST_F(FilteredSftp, InPlaceSaveOnAFullDiskWithoutFreeSpaceQueryKeepsTheFile) {
    use(filtered_sftp("--drop statvfs@openssh.com,fstatvfs@openssh.com",
                      "/usr/libexec/gesftpserver"),
        "t2");
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    auto m = ScopedMount::tmpfs(disk, "1m");
    KD_REQUIRE_MOUNT(m);
    put(disk / "linked", "ab");
    fs::create_hard_link(disk / "linked", disk / "twin");
    own(dir);
    auto opened = d->call("sftp_open", {{"tabId", "t2"}}, 60s);
    ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
    const Json args = {{"tabId", "t2"},
                       {"path", (disk / "linked").string()},
                       {"content", std::string(3'000'000, 'n')}};
    const std::string e = kdtest::error_of(d->call("sftp_write_file", args, 120s));
    EXPECT_EQ(e.rfind("Failed to write remote file: ", 0), 0u) << e;
    EXPECT_NE(e.find(" (the file was not changed)"), std::string::npos) << e;
    // Compared without printing a megabyte when it differs.
    EXPECT_TRUE(kdtest::read_text(disk / "linked") == "ab");
    EXPECT_TRUE(kdtest::read_text(disk / "twin") == "ab");
    EXPECT_EQ(fs::hard_link_count(disk / "twin"), 2u);

    const Json fits = {{"tabId", "t2"},
                       {"path", (disk / "linked").string()},
                       {"content", std::string(500'000, 'n')}};
    EXPECT_EQ(kdtest::error_of(d->call("sftp_write_file", fits, 120s)), "");
    EXPECT_TRUE(kdtest::read_text(disk / "twin") == std::string(500'000, 'n'));
    EXPECT_EQ(fs::hard_link_count(disk / "twin"), 2u);
}

// A server whose remote commands print part of their output and then hang, so that it can be
// killed while a tool is reading; the tab's own shell works as usual.
struct FaultRemote : ::testing::Test {
    kdtest::TempDir scripts;
    std::unique_ptr<kdtest::SshdFixture> sshd;
    kdtest::TempDir home;
    std::unique_ptr<kdtest::DriverClient> d;

    fs::path started() const { return scripts.path() / "started"; }

    void SetUp() override {
        if (!kdtest::SshdFixture::shared())
            KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
        const fs::path script = scripts.path() / "slow-server";
        std::ofstream(script)
            << "#!/bin/sh\n"
               "case \"$SSH_ORIGINAL_COMMAND\" in\n"
               "  '') exec \"${SHELL:-/bin/sh}\" -l ;;\n"
               "  *'t - ||'*) cat > /dev/null ;;\n"
               "  *'ps aux'*) echo 'USER PID %CPU %MEM VSZ RSS TTY STAT START TIME "
               "COMMAND'\n"
               "       echo 'kdtest 4242 0.0 0.1 1000 500 ? S 10:00 0:00 "
               "partial' ;;\n"
               "  *) echo '# only part of it' ;;\n"
               "esac\n"
               "touch '" +
                   started().string() +
                   "'\n"
                   "exec sleep 300\n";
        fs::permissions(script, fs::perms(0755));
        fs::permissions(scripts.path(), fs::perms(0777));
        sshd = std::make_unique<kdtest::SshdFixture>("ForceCommand " + script.string());
        d = std::make_unique<kdtest::DriverClient>(home.path());
        ASSERT_TRUE(
            d->call("setup_master_password", {{"password", "master-Pw-1"}}).value("ok", false));
        sshd->trust_in(home / ".keldarion");
        ASSERT_TRUE(d->call("save_session_cmd", {{"session", kdtest::key_session(*sshd, "s")}})
                        .value("ok", false));
    }
};

// A lost connection is not the end of the command's output: the tools must fail, not show a
// cut-off process list or crontab, nor report a save that never happened.
TEST_F(FaultRemote, ServerKilledWhileAToolReadsIsAnError) {
    const std::pair<const char*, Json> cases[] = {
        {"process_list", Json::object()},
        {"crontab_list", Json::object()},
        {"crontab_save", {{"content", "# the new crontab\n"}}},
    };
    int n = 0;
    for (const auto& [cmd, extra] : cases) {
        SCOPED_TRACE(cmd);
        const std::string tab = "t" + std::to_string(++n);
        auto c = d->call("connect_ssh",
                         {{"sessionId", "s"}, {"tabId", tab}, {"cols", 80}, {"rows", 24}}, 120s);
        ASSERT_TRUE(c.value("ok", false)) << c.dump();
        fs::remove(started());
        Json args = extra;
        args["tabId"] = tab;
        int id = d->send(cmd, args);
        for (auto end = std::chrono::steady_clock::now() + 20s;
             !fs::exists(started()) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(fs::exists(started()));
        std::this_thread::sleep_for(100ms);  // the partial output is on its way
        kill_connections(*sshd, {});
        auto t0 = std::chrono::steady_clock::now();
        auto r = d->wait_reply(id, 60s);
        // The save sends its text once the script has begun, so the loss may meet that write.
        const std::string error = kdtest::error_of(r);
        if (std::string_view(cmd) == "crontab_save" &&
            error == "Failed to write stdin data: Connection lost")
            SUCCEED();
        else
            EXPECT_EQ(error, "Failed to read command output: Connection lost") << r.dump();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // not the 30 s time-out
    }
}

// The data folder stops taking writes while a session is saved: read-only, or full.
TEST(FaultVault, UnwritableDataFolderFailsTheSaveAndKeepsTheFiles) {
    enum class How { ReadOnly, Full };
    for (How how : {How::ReadOnly, How::Full}) {
        SCOPED_TRACE(how == How::ReadOnly ? "read-only" : "full");
        kdtest::TempDir home;
        const fs::path data = home / ".keldarion";
        fs::create_directories(data);
        std::optional<ScopedMount> disk;
        if (how == How::Full) {
            disk.emplace(ScopedMount::tmpfs(data, "256k"));
            KD_REQUIRE_MOUNT(*disk);
        }
        kdtest::DriverClient d(home.path());
        ASSERT_TRUE(
            d.call("setup_master_password", {{"password", "master-Pw-1"}}).value("ok", false));
        auto session = [](const std::string& id) {
            return Json{{"id", id},
                        {"name", id},
                        {"host", "h.test"},
                        {"port", 22},
                        {"username", "u"},
                        {"auth_method", {{"type", "PrivateKey"}, {"path", "/k"}}},
                        {"folder_id", nullptr},
                        {"sort_order", 0}};
        };
        auto saved = d.call("save_session_cmd", {{"session", session("s1")}});
        ASSERT_TRUE(saved.value("ok", false)) << saved.dump();

        std::optional<ScopedMount> ro;
        if (how == How::ReadOnly) {
            ro.emplace(ScopedMount::read_only(data));
            KD_REQUIRE_MOUNT(*ro);
        } else {
            fill_up(data);
        }
        const auto before = snapshot(data);
        auto r = d.call("save_session_cmd", {{"session", session("s2")}});
        std::string e = kdtest::error_of(r);
        EXPECT_NE(e.find(how == How::ReadOnly ? "Read-only file system" : "No space left"),
                  std::string::npos)
            << r.dump();
        EXPECT_EQ(snapshot(data), before);

        // The failed save is not kept in memory either; once the folder takes writes again
        // the next save works.
        auto all = d.call("get_all_data");
        EXPECT_EQ(all["value"]["sessions"].size(), 1u) << all.dump();
        if (ro) ro->unmount();
        fs::remove(data / "filler");
        EXPECT_TRUE(d.call("save_session_cmd", {{"session", session("s2")}}).value("ok", false));
        d.finish();
    }
}

// A full disk: a save with a new password and a folder delete are not saved; memory keeps what
// the disk holds, and a restart finds everything as it was. A vault of the old format opens on
// it all the same, and is upgraded by the first save once there is room.
TEST(FaultVault, ChangesOnAFullDiskAreNotSavedAnywhere) {
    kdtest::TempDir home;
    const fs::path data = home / ".keldarion";
    fs::create_directories(data);
    ScopedMount disk = ScopedMount::tmpfs(data, "256k");
    KD_REQUIRE_MOUNT(disk);
    const Json folder = {
        {"id", "f1"}, {"name", "F"}, {"parent_id", nullptr}, {"color", ""}, {"sort_order", 0}};
    Json s1 = {{"id", "s1"},        {"name", "one"},   {"host", "h.test"},
               {"port", 22},        {"username", "u"}, {"auth_method", {{"type", "Password"}}},
               {"folder_id", "f1"}, {"sort_order", 0}};
    Json all_before;
    {
        kdtest::DriverClient d(home.path());
        ASSERT_TRUE(d.call("setup_master_password", {{"password", "m"}}).value("ok", false));
        ASSERT_TRUE(d.call("save_folder_cmd", {{"folder", folder}}).value("ok", false));
        ASSERT_TRUE(
            d.call("save_session_cmd", {{"session", s1}, {"password", "pw1"}}).value("ok", false));
        all_before = d.call("get_all_data")["value"];
        fill_up(data);
        const auto before = snapshot(data);

        Json renamed = s1;
        renamed["name"] = "renamed";
        const Json changes[] = {
            Json::array({"save_session_cmd", {{"session", renamed}, {"password", "pw2"}}}),
            Json::array({"delete_folder_cmd", {{"id", "f1"}, {"deleteSessions", true}}}),
        };
        for (const auto& c : changes) {
            SCOPED_TRACE(c[0].get<std::string>());
            EXPECT_EQ(kdtest::error_of(d.call(c[0], c[1])), "Not saved: No space left on device");
            EXPECT_EQ(d.call("get_all_data")["value"], all_before);
            EXPECT_EQ(d.call("get_password_cmd", {{"sessionId", "s1"}})["value"], "pw1");
            EXPECT_EQ(snapshot(data), before);
        }
        EXPECT_EQ(d.finish(), 0);
    }
    kdtest::DriverClient d(home.path());
    ASSERT_EQ(d.call("unlock_store", {{"password", "m"}})["value"], true);
    EXPECT_EQ(d.call("get_all_data")["value"], all_before);
    EXPECT_EQ(d.call("get_password_cmd", {{"sessionId", "s1"}})["value"], "pw1");
    EXPECT_EQ(d.finish(), 0);

    // The old format: its master file and credentials under the legacy key, on a full disk.
    for (const char* f : {"master.json", "credentials.json", "data.json", "filler"})
        fs::remove(data / f);
    kd::VaultKey legacy = kd::legacy_derive_key("old pw", std::vector<std::uint8_t>(32, 7));
    kdtest::write_text(data / "master.json", "{\"salt\": \"" +
                                                 kd::base64_encode(std::string(32, '\7')) +
                                                 "\", \"verification_hash\": \"" +
                                                 kd::legacy_verification_token(legacy) + "\"}");
    kdtest::write_text(data / "credentials.json",
                       kd::credentials_to_json_pretty({{"s1", *kd::encrypt("one", legacy)}}));
    fill_up(data);
    kdtest::DriverClient old(home.path());
    EXPECT_EQ(old.call("unlock_store", {{"password", "old pw"}})["value"], true);
    EXPECT_EQ(old.call("get_password_cmd", {{"sessionId", "s1"}})["value"], "one");
    EXPECT_NE(kdtest::read_text(data / "master.json").find("verification_hash"), std::string::npos);
    fs::remove(data / "filler");
    ASSERT_TRUE(old.call("save_folder_cmd", {{"folder", folder}}).value("ok", false));
    EXPECT_NE(kdtest::read_text(data / "master.json").find("\"kdf_version\": 2"),
              std::string::npos);
    EXPECT_EQ(old.call("get_password_cmd", {{"sessionId", "s1"}})["value"], "one");
    EXPECT_EQ(old.finish(), 0);
    kdtest::DriverClient again(home.path());
    EXPECT_EQ(again.call("unlock_store", {{"password", "old pw"}})["value"], true);
    EXPECT_EQ(again.call("get_password_cmd", {{"sessionId", "s1"}})["value"], "one");
    EXPECT_EQ(again.finish(), 0);
}

}  // namespace
