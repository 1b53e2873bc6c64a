// SFTP commands against a real sshd on 127.0.0.1 (internal-sftp), through keldarion-driver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/base64.hpp"
#include "sftp/sftp_open.hpp"
#include "support/driver_client.hpp"
#include "support/fixture_gate.hpp"
#include "support/in_process_app.hpp"
#include "support/in_process_ssh.hpp"
#include "support/sftp_driver_fixture.hpp"
#include "support/ssh_setup.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kdtest::Json;
using namespace std::chrono_literals;

using kdtest::connection_processes;
using kdtest::minus;
using kdtest::put;

// Adds nothing to SftpDriverTest. It gives these tests their suite name, and SftpTreeOps derives
// from it.
struct SftpSession : kdtest::SftpDriverTest {};

// sftp_open needs the tab's SSH connection, and the other commands need an opened session. Each
// open returns a new version-4 UUID.
TEST_F(SftpSession, OpenGivesAFreshIdEachTimeAndNeedsAConnection) {
    EXPECT_EQ(error("sftp_open", {{"tabId", "nowhere"}}),
              "SFTP_CONNECTION_LOST: No SSH connection for tab nowhere");
    connect("t1");
    EXPECT_EQ(error("sftp_list_dir", {{"tabId", "t1"}, {"path", "/"}}),
              "SFTP_CONNECTION_LOST: No SFTP session for tab t1");
    std::string first = open("t1");
    // The pattern requires version digit 4 and a variant digit of 8, 9, a or b.
    std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(first, v4)) << first;
    std::string second = open("t1");
    EXPECT_TRUE(std::regex_match(second, v4)) << second;
    EXPECT_NE(first, second);
    EXPECT_TRUE(
        call("sftp_list_dir", {{"tabId", "t1"}, {"path", dir.string()}}).value("ok", false));

    // Opens racing on one tab: each either wins or is told the connection changed.
    std::vector<int> ids;
    // `send` returns a request id without waiting, so all four opens are in flight at once.
    for (int i = 0; i < 4; ++i) ids.push_back(d->send("sftp_open", {{"tabId", "t1"}}));
    int won = 0;
    for (int id : ids) {
        // Each reply is awaited for at most 60 seconds.
        auto r = d->wait_reply(id, 60s);
        if (r.value("ok", false)) {
            ++won;
        } else {
            EXPECT_EQ(kdtest::error_of(r),
                      "SFTP_CONNECTION_LOST: SSH connection changed while opening SFTP");
        }
    }
    // At least one open must win, and any loser gets exactly the changed-connection error. The
    // listing that follows shows the tab is left with a working session.
    EXPECT_GE(won, 1);
    EXPECT_TRUE(
        call("sftp_list_dir", {{"tabId", "t1"}, {"path", dir.string()}}).value("ok", false));

    // Disconnecting SSH drops the tab's SFTP session too, so the next command finds none.
    call("disconnect_ssh", {{"tabId", "t1"}});
    EXPECT_EQ(error("sftp_list_dir", {{"tabId", "t1"}, {"path", dir.string()}}),
              "SFTP_CONNECTION_LOST: No SFTP session for tab t1");
}

// Folders are listed first, then files, compared without regard to case. The expected list also
// fixes where `...` and `.profile` go and the order within the `A`/`a` and `b`/`B` pairs.
TEST_F(SftpSession, ListingOrderFieldsAndErrors) {
    for (const char* f : {"b", "A", "a", "B", "alpha", ".profile", "..."}) put(dir / f, "12345");
    fs::create_directory(dir / "zeta");
    // More than one batch of the server's directory reads.
    for (int i = 0; i < 250; ++i) put(dir / "zeta" / ("f" + std::to_string(1000 - i)), "");
    fs::create_directory(dir / "locked");
    own(dir);
    // With no permissions, listing `locked` fails with permission denied. It is still listed as a
    // folder in `dir`.
    fs::permissions(dir / "locked", fs::perms::none);
    connect("t1");
    open("t1");

    auto r = call("sftp_list_dir", {{"tabId", "t1"}, {"path", dir.string()}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    std::vector<std::string> names;
    for (const auto& e : r["value"]) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"locked", "zeta", "...", ".profile", "A", "a",
                                               "alpha", "b", "B"}));
    struct stat st {};
    ::stat((dir / "alpha").c_str(), &st);
    // Index 6 of the sorted list is `alpha`. Both sides are serialized and compared, so every
    // field must match in value and type: `size` is a number, while `modified` is the mtime in
    // seconds as a decimal string.
    const Json& alpha = r["value"][6];
    EXPECT_EQ(alpha.dump(),
              Json::parse(R"({"name":"alpha","path":")" + (dir / "alpha").string() +
                          R"(","is_dir":false,"size":5,"modified":")" +
                          std::to_string(st.st_mtime) + R"(","permissions":"rw-r--r--"})")
                  .dump());
    // Index 1 is `zeta`.
    EXPECT_EQ(r["value"][1]["is_dir"], true);

    auto many = call("sftp_list_dir", {{"tabId", "t1"}, {"path", (dir / "zeta").string()}});
    ASSERT_EQ(many["value"].size(), 250u);
    EXPECT_EQ(many["value"][0]["name"], "f1000");
    EXPECT_EQ(many["value"][249]["name"], "f999");

    // A trailing slash on the folder does not double the separator in the entry paths.
    auto slash = call("sftp_list_dir", {{"tabId", "t1"}, {"path", dir.string() + "/"}});
    EXPECT_EQ(slash["value"][6]["path"], (dir / "alpha").string());
    // Listing the root gives `/etc`, not `//etc`.
    auto root = call("sftp_list_dir", {{"tabId", "t1"}, {"path", "/"}});
    bool has_etc = false;
    for (const auto& e : root["value"]) has_etc |= e["path"] == "/etc";
    EXPECT_TRUE(has_etc);

    std::string missing =
        error("sftp_list_dir", {{"tabId", "t1"}, {"path", (dir / "nope").string()}});
    // `rfind(prefix, 0) == 0` is a starts-with check; the rest of the server's message is left
    // free.
    EXPECT_EQ(missing.rfind("SFTP_NOT_FOUND: No such file", 0), 0u) << missing;
    std::string denied =
        error("sftp_list_dir", {{"tabId", "t1"}, {"path", (dir / "locked").string()}});
    // A permission failure keeps the plain `read_dir failed` text; only a missing folder gets the
    // SFTP_NOT_FOUND code.
    EXPECT_EQ(denied.rfind("read_dir failed: Permission denied", 0), 0u) << denied;
}

TEST_F(SftpSession, ReadFileLimitsAndDecoding) {
    // Exactly 2 MiB (2097152 bytes) is still allowed; one byte more is refused.
    const std::uint64_t two_mib = 2 * 1024 * 1024;
    put(dir / "exact", std::string(two_mib, 'a'));
    put(dir / "over", std::string(two_mib + 1, 'a'));
    put(dir / "big", std::string(3500000, 'a'));
    put(dir / "empty", "");
    put(dir / "ff", "\xff rest");
    put(dir / "cut", "ok \xe2\x82");
    put(dir / "text", "\xef\xbb\xbfline\r\n\xc3\xa9");
    fs::create_symlink(dir / "text", dir / "link");
    fs::create_symlink("/dev/zero", dir / "zero");
    own(dir);
    connect("t1");
    open("t1");
    // Reads `dir / name` on tab t1 and returns the whole reply.
    auto read = [&](const std::string& name) {
        return call("sftp_read_file", {{"tabId", "t1"}, {"path", (dir / name).string()}});
    };
    auto exact = read("exact");
    ASSERT_TRUE(exact.value("ok", false)) << kdtest::error_of(exact);
    EXPECT_EQ(exact["value"].get<std::string>().size(), two_mib);
    EXPECT_EQ(read("empty")["value"], "");
    // Reading through a link returns the target's bytes unchanged, including the line ending.
    EXPECT_EQ(read("link")["value"], "\xef\xbb\xbfline\r\n\xc3\xa9");

    // Both figures sit above the true value: 2 MiB + 1 byte (about 2.0000009 MiB) shows as 2.1,
    // and 3500000 bytes (about 3.34 MiB) shows as 3.4. So a file just over the limit never reads
    // as 2.0.
    const std::pair<const char*, std::string> errors[] = {
        {"over", "File is too large (2.1 MB). Maximum is 2 MB. Use scp or rsync for large files."},
        {"big", "File is too large (3.4 MB). Maximum is 2 MB. Use scp or rsync for large files."},
        // A device is never opened (a FIFO's open would block the server).
        {"zero", "Failed to open remote file: Not a regular file"},
        {"ff", "File is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"cut", "File is not valid UTF-8: incomplete utf-8 byte sequence from index 3"},
    };
    for (const auto& [name, text] : errors) EXPECT_EQ(kdtest::error_of(read(name)), text) << name;
    std::string missing = kdtest::error_of(read("nope"));
    // A missing file fails when its attributes are fetched, before any open.
    EXPECT_EQ(missing.rfind("Failed to get file info: No such file", 0), 0u) << missing;
}

// The editor's save names the version it read; the back end writes only while the file the path
// leads to is still that version. Another writer changes the file behind a link, and a file
// with another hard link (written in place), within the same second and at the same size: the
// save is refused and the change stays; an overwrite, and a save naming the version just
// written, go through.
TEST_F(SftpSession, CheckedSaveRefusesAFileChangedMeanwhileBehindALink) {
    fs::create_directories(dir / "real");
    put(dir / "real" / "site", "version 1");
    fs::create_symlink(dir / "real" / "site", dir / "via");
    put(dir / "linked", "version 1");
    fs::create_hard_link(dir / "linked", dir / "twin");
    own(dir);
    connect("t1");
    open("t1");
    const std::string kConflict = "SFTP_CONFLICT: The file changed on the server since it was read";
    // Every path under `dir`. Comparing it before and after shows that a refused save leaves no
    // extra file behind.
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& f : fs::recursive_directory_iterator(dir)) out.insert(f.path().string());
        return out;
    };
    // `via` is a symbolic link whose file is `real/site`. `linked` shares its file with the hard
    // link `twin`, so `real` is the name to inspect in each case.
    for (const auto& [path, real] :
         {std::pair{dir / "via", dir / "real" / "site"}, std::pair{dir / "linked", dir / "twin"}}) {
        SCOPED_TRACE(path.string());
        auto read =
            call("sftp_read_file", {{"tabId", "t1"}, {"path", path.string()}, {"stamp", true}});
        ASSERT_TRUE(read.value("ok", false)) << read.dump();
        EXPECT_EQ(read["value"]["text"], "version 1");
        const std::string stamp = read["value"]["stamp"];
        auto save = [&](const std::string& content, const Json& expected) {
            return call("sftp_write_file", {{"tabId", "t1"},
                                            {"path", path.string()},
                                            {"content", content},
                                            {"stamp", true},
                                            {"expectedStamp", expected}});
        };

        // Same size, and the time set back to the second it had.
        const auto when = fs::last_write_time(real);
        // Both versions are 9 bytes, and the mtime is put back afterwards, so neither size nor
        // whole-second time differs. The save must still be refused.
        put(real, "version 2");
        fs::last_write_time(real, when);
        const auto before = names();
        EXPECT_EQ(kdtest::error_of(save("mine", stamp)), kConflict);
        EXPECT_EQ(kdtest::read_text(real), "version 2");
        EXPECT_EQ(names(), before);

        // A null `expectedStamp` skips the check, so the save overwrites.
        auto forced = save("mine", nullptr);
        ASSERT_TRUE(forced.value("ok", false)) << forced.dump();
        EXPECT_EQ(kdtest::read_text(real), "mine");
        // The returned entry names the path as given (the link), not the file it leads to.
        EXPECT_EQ(forced["value"]["entry"]["path"], path.string());
        // The stamp returned by a save is accepted by the next save, so consecutive saves from one
        // editor do not conflict with themselves.
        auto again = save("mine, again", forced["value"]["stamp"]);
        ASSERT_TRUE(again.value("ok", false)) << again.dump();
        EXPECT_EQ(kdtest::read_text(real), "mine, again");
        // Both saves went through the link without replacing it, and the hard-linked file still
        // has two names.
        EXPECT_TRUE(fs::is_symlink(dir / "via"));
        EXPECT_EQ(fs::hard_link_count(dir / "twin"), 2u);

        // Gone meanwhile is changed too, and stays gone.
        const std::string last = again["value"]["stamp"];
        // For `via`, only the target goes and the link dangles. For `linked`, `real` is `twin`, so
        // `linked` must be removed as well for the file to be gone.
        fs::remove(real);
        if (path == dir / "linked") fs::remove(path);
        // A save naming the last stamp finds nothing and is refused rather than recreating the
        // file.
        EXPECT_EQ(kdtest::error_of(save("lost?", last)), kConflict);
        EXPECT_FALSE(fs::exists(real));
    }
}

TEST_F(SftpSession, SaveReplacesTheFileWholeAndKeepsItsMode) {
    // The mode 0640 must survive the save even though the file is replaced whole.
    put(dir / "keep", "old content", fs::perms(0640));
    put(dir / "target", "through the link");
    put(dir / "readonly", "fixed", fs::perms(0444));
    fs::create_symlink(dir / "target", dir / "via");
    own(dir);
    connect("t1");
    open("t1");
    auto save = [&](const fs::path& p, const std::string& content) {
        return call("sftp_write_file",
                    {{"tabId", "t1"}, {"path", p.string()}, {"content", content}});
    };
    // 300 KiB + 7 bytes (307207). The whole file must read back equal.
    std::string big(300 * 1024 + 7, 'z');
    ASSERT_TRUE(save(dir / "keep", big).value("ok", false));
    EXPECT_EQ(kdtest::read_text(dir / "keep"), big);
    // Masking with `perms::all` keeps only the permission bits for the comparison.
    EXPECT_EQ(fs::status(dir / "keep").permissions() & fs::perms::all, fs::perms(0640));

    // A path that does not exist yet is created.
    ASSERT_TRUE(save(dir / "fresh", "new").value("ok", false));
    EXPECT_EQ(kdtest::read_text(dir / "fresh"), "new");
    // Empty content leaves a zero-length file.
    ASSERT_TRUE(save(dir / "keep", "").value("ok", false));
    EXPECT_EQ(fs::file_size(dir / "keep"), 0u);

    // A link stays a link; the file it leads to is replaced as a plain file is (a new file
    // takes its name).
    const auto inode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto target_before = inode(dir / "target");
    ASSERT_TRUE(save(dir / "via", "changed").value("ok", false));
    EXPECT_TRUE(fs::is_symlink(dir / "via"));
    EXPECT_EQ(kdtest::read_text(dir / "target"), "changed");
    // The target has a new inode while `via` is still a link. The file was replaced by a new one
    // under the same name, not written in place.
    EXPECT_NE(inode(dir / "target"), target_before);

    // A file that may not be written is refused as before, and stays.
    std::string refused = kdtest::error_of(save(dir / "readonly", "new"));
    // The 0444 file is refused when the replacement is created, and the old content stays.
    EXPECT_EQ(refused.rfind("Failed to create remote file: Permission denied", 0), 0u) << refused;
    EXPECT_EQ(kdtest::read_text(dir / "readonly"), "fixed");

    std::string missing = kdtest::error_of(save(dir / "no-dir" / "f", "x"));
    // A missing parent folder fails at create; no folder is made.
    EXPECT_EQ(missing.rfind("Failed to create remote file: No such file", 0), 0u) << missing;
    // No temporary file is left beside the targets.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// The sshd processes that appear after connecting belong to t1's connection. Killing them mid-save
// must leave the old file's content.
TEST_F(SftpSession, SaveCutOffByALostConnectionLeavesTheOldFile) {
    put(dir / "doc", "the old text");
    own(dir);
    auto before = connection_processes(*sshd);
    connect("t1");
    open("t1");
    auto mine = minus(connection_processes(*sshd), before);
    ASSERT_FALSE(mine.empty());
    // 24 MiB (25165824 bytes) keeps the upload running long enough to be caught while the
    // temporary file is filling.
    int id = d->send("sftp_write_file", {{"tabId", "t1"},
                                         {"path", (dir / "doc").string()},
                                         {"content", std::string(24 << 20, 'n')}});
    // Once the temporary file has data, the connection goes.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool seen = false;
    // Polls every millisecond, for up to 30 seconds, for a `.tmp` file holding data.
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : fs::directory_iterator(dir))
            seen |= e.path().extension() == ".tmp" && fs::file_size(e) > 0;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(seen);
    // SIGKILL drops the connection with the write still in progress.
    for (pid_t p : mine) kill(p, SIGKILL);
    std::string e = kdtest::error_of(d->wait_reply(id, 60s));
    // The kill can land during a write or during the final flush, so either prefix is accepted.
    EXPECT_TRUE(e.rfind("Failed to write remote file: I/O: ", 0) == 0 ||
                e.rfind("Failed to flush remote file: I/O: ", 0) == 0)
        << e;
    // The data went to a temporary file, so the original keeps its old content.
    EXPECT_EQ(kdtest::read_text(dir / "doc"), "the old text");
}

// The long name of the listing gives the link count: a file with other hard links is written
// in place, so every name keeps showing the same file.
TEST_F(SftpSession, SaveOverAHardLinkedFileKeepsItsLinks) {
    put(dir / "a", "old text");
    fs::create_hard_link(dir / "a", dir / "b");
    own(dir);
    connect("t1");
    open("t1");
    // `a` and `b` share one file. A save through `a` must be seen through `b`, and the two names
    // must still be one file with two links.
    ASSERT_TRUE(call("sftp_write_file",
                     {{"tabId", "t1"}, {"path", (dir / "a").string()}, {"content", "new text"}})
                    .value("ok", false));
    EXPECT_EQ(kdtest::read_text(dir / "b"), "new text");
    EXPECT_EQ(fs::hard_link_count(dir / "a"), 2u);
    EXPECT_TRUE(fs::equivalent(dir / "a", dir / "b"));
    // Written over, not truncated first: the size is set at the end.
    ASSERT_TRUE(
        call("sftp_write_file", {{"tabId", "t1"}, {"path", (dir / "a").string()}, {"content", "n"}})
            .value("ok", false));
    // "n" is shorter than "new text". `b` reads "n", not "nw text", so the bytes past the new
    // content were removed.
    EXPECT_EQ(kdtest::read_text(dir / "b"), "n");
    EXPECT_TRUE(fs::equivalent(dir / "a", dir / "b"));
}

// mkdir and rename report a taken name and a missing parent in plain words, and leave the folder
// unchanged.
TEST_F(SftpSession, FoldersAndRenames) {
    put(dir / "a", "x");
    own(dir);
    connect("t1");
    open("t1");
    EXPECT_TRUE(
        call("sftp_mkdir", {{"tabId", "t1"}, {"path", (dir / "d").string()}}).value("ok", false));
    EXPECT_TRUE(fs::is_directory(dir / "d"));
    // The server refuses an existing name with a bare failure: the error names the cause,
    // whatever stands there.
    for (const char* taken : {"d", "a"})
        EXPECT_EQ(error("sftp_mkdir", {{"tabId", "t1"}, {"path", (dir / taken).string()}}),
                  "mkdir failed: " + (dir / taken).string() + " already exists");
    std::string orphan =
        error("sftp_mkdir", {{"tabId", "t1"}, {"path", (dir / "p" / "q").string()}});
    // mkdir makes no parents; `p` must not exist afterwards.
    EXPECT_EQ(orphan.rfind("mkdir failed: No such file", 0), 0u) << orphan;
    EXPECT_FALSE(fs::exists(dir / "p"));

    // Renames into folder `d` under the new name `b`.
    EXPECT_TRUE(call("sftp_rename", {{"tabId", "t1"},
                                     {"oldPath", (dir / "a").string()},
                                     {"newPath", (dir / "d" / "b").string()}})
                    .value("ok", false));
    EXPECT_EQ(kdtest::read_text(dir / "d" / "b"), "x");
    // `a` no longer exists after the rename, so renaming it again reports a missing file.
    std::string gone = error(
        "sftp_rename",
        {{"tabId", "t1"}, {"oldPath", (dir / "a").string()}, {"newPath", (dir / "c").string()}});
    EXPECT_EQ(gone.rfind("Rename failed: No such file", 0), 0u) << gone;
    // The server refuses an existing name with a bare failure: the error names the cause.
    put(dir / "e", "taken");
    // Renaming onto `e` is refused, and `e` keeps its content.
    EXPECT_EQ(error("sftp_rename", {{"tabId", "t1"},
                                    {"oldPath", (dir / "d" / "b").string()},
                                    {"newPath", (dir / "e").string()}}),
              "Rename failed: " + (dir / "e").string() + " already exists");
    EXPECT_EQ(kdtest::read_text(dir / "e"), "taken");
}

TEST_F(SftpSession, LockedVaultAnswersBeforeAnything) {
    put(dir / "f", "f");
    own(dir);
    connect("t1");
    open("t1");
    // A second program, whose vault is locked (one data folder has one program at a time).
    kdtest::TempDir other_home;
    // `locked` runs on a fresh data folder and never connected t1. Getting "vault is locked"
    // rather than a missing-connection error shows that the lock is checked first.
    kdtest::DriverClient locked(other_home.path());
    const std::pair<const char*, Json> calls[] = {
        {"sftp_open", {{"tabId", "t1"}}},
        {"sftp_list_dir", {{"tabId", "t1"}, {"path", "/"}}},
        {"sftp_read_file", {{"tabId", "t1"}, {"path", "/etc/hostname"}}},
        {"sftp_write_file", {{"tabId", "t1"}, {"path", (dir / "w").string()}, {"content", "x"}}},
        {"sftp_mkdir", {{"tabId", "t1"}, {"path", (dir / "m").string()}}},
        {"sftp_rename",
         {{"tabId", "t1"}, {"oldPath", dir.string()}, {"newPath", dir.string() + "x"}}},
        {"sftp_delete", {{"tabId", "t1"}, {"path", (dir / "f").string()}}},
        {"sftp_copy",
         {{"tabId", "t1"},
          {"sourcePath", (dir / "f").string()},
          {"destDir", (dir / "m").string()}}},
        {"sftp_move",
         {{"tabId", "t1"},
          {"sourcePath", (dir / "f").string()},
          {"destDir", (dir / "m").string()}}},
    };
    for (const auto& [cmd, args] : calls)
        EXPECT_EQ(kdtest::error_of(locked.call(cmd, args)), "vault is locked") << cmd;
    // None of the refused commands created, changed or removed anything.
    EXPECT_FALSE(fs::exists(dir / "w"));
    EXPECT_FALSE(fs::exists(dir / "m"));
    EXPECT_EQ(kdtest::read_text(dir / "f"), "f");
}

// t2 is connected first, so the processes added by connecting t1 are t1's alone. Stopping them
// stalls only t1's listing, while t2's terminal keeps working.
TEST_F(SftpSession, StalledServerTimesOutWhileAnotherTabsTerminalGoesOn) {
    connect("t2");
    auto with_t2 = connection_processes(*sshd);
    connect("t1");
    open("t1");
    auto t1 = minus(connection_processes(*sshd), with_t2);
    ASSERT_FALSE(t1.empty());
    for (pid_t p : t1) kill(p, SIGSTOP);
    auto t0 = std::chrono::steady_clock::now();
    int id = d->send("sftp_list_dir", {{"tabId", "t1"}, {"path", dir.string()}});

    std::this_thread::sleep_for(1s);
    // The shell on the server expands `$((6*7))` to 42. The echoed command line therefore never
    // contains `kd-alive-42`; only the command's output does.
    d->call("ssh_write",
            {{"tabId", "t2"}, {"data", kd::base64_encode("echo kd-alive-$((6*7))\n")}});
    std::string seen;
    while (seen.find("kd-alive-42") == std::string::npos) {
        // An empty result means 10 seconds without data; the loop ends and the EXPECT below
        // reports what was seen.
        auto e = d->wait_event("ssh-data-t2", 10s);
        if (!e) break;
        seen += kd::base64_decode((*e)["payload"].get<std::string>()).value();
    }
    EXPECT_NE(seen.find("kd-alive-42"), std::string::npos) << seen;

    // The stopped processes are resumed as soon as the reply arrives, before anything is checked.
    auto r = d->wait_reply(id, 60s);
    auto took = std::chrono::steady_clock::now() - t0;
    for (pid_t p : t1) kill(p, SIGCONT);
    EXPECT_EQ(kdtest::error_of(r), "read_dir failed: Timeout");
    // The bounds fit a request timeout near 30 seconds, counted from sending.
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, 40s);
}

// What a folder holds, links not followed: relative path -> kind and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keys are relative paths such as `keep/k`.
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().lexically_relative(root).string();
        // The link check comes first because `is_directory` follows links. The iterator does not
        // enter linked folders, so they appear only as `link:` entries.
        if (e.is_symlink())
            m[rel] = "link:" + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            m[rel] = "dir";
        else if (e.is_regular_file())
            m[rel] = "file:" + kdtest::read_text(e.path());
        else
            m[rel] = "other";
    }
    return m;
}

// `levels` folders "d" nested below `root`; `end` is put into the deepest when not empty.
fs::path nest(const fs::path& root, int levels, const std::string& end) {
    // For example, `nest(root, 2, "end")` makes `root/d/d/end` and returns `root/d/d`.
    fs::path p = root;
    for (int i = 0; i < levels; ++i) p /= "d";
    fs::create_directories(p);
    if (!end.empty()) put(p / end, "end");
    return p;
}

// One command and the outcome expected from it. `dest_dir` is ignored for sftp_delete, and `error`
// is matched as a prefix.
struct TreeOp {
    const char* cmd;
    std::string source;  // the path of sftp_delete
    std::string dest_dir;
    std::string error;  // expected prefix; empty: success
};

struct SftpTreeOps : SftpSession {
    fs::path other_fs;  // a folder on another file system, where RENAME cannot go

    // `other_fs` lies outside `dir`, so it is removed here before the base teardown.
    void TearDown() override {
        if (!other_fs.empty()) fs::remove_all(other_fs);
        SftpSession::TearDown();
    }

    // The folder is named after `dir` and cleared first, so it starts empty. It is owned like
    // `dir` so the server can write there.
    void make_other_fs() {
        other_fs = fs::path("/dev/shm") / dir.filename();
        fs::remove_all(other_fs);
        fs::create_directories(other_fs);
        own(other_fs);
    }

    // sftp_delete takes `path`; copy and move take `sourcePath` and `destDir`. A failure prints
    // the operation and the full reply.
    void run(const TreeOp& op) {
        Json args = {{"tabId", "t1"}};
        if (std::string(op.cmd) == "sftp_delete") {
            args["path"] = op.source;
        } else {
            args["sourcePath"] = op.source;
            args["destDir"] = op.dest_dir;
        }
        auto r = call(op.cmd, args);
        std::string what = std::string(op.cmd) + " " + op.source + " -> " + op.dest_dir;
        if (op.error.empty()) {
            EXPECT_TRUE(r.value("ok", false)) << what << ": " << r.dump();
            return;
        }
        std::string got = kdtest::error_of(r);
        EXPECT_EQ(got.rfind(op.error, 0), 0u) << what << ": " << got;
    }
};

// Deleting a tree removes links inside it without following them. Deleting a link to a folder
// removes only the link.
TEST_F(SftpTreeOps, DeleteRemovesFilesTreesAndLinksButNeverALinksTarget) {
    put(dir / "f", "f");
    fs::create_directories(dir / "t" / "sub");
    put(dir / "t" / "a", "a");
    put(dir / "t" / "sub" / "b", "b");
    fs::create_directory(dir / "keep");
    put(dir / "keep" / "k", "k");
    // The link sits inside the tree that gets deleted and leads two levels up to `keep`.
    fs::create_directory_symlink("../../keep", dir / "t" / "sub" / "to-keep");
    fs::create_directory_symlink("keep", dir / "dl");
    own(dir);
    connect("t1");
    open("t1");

    std::string d = dir.string();
    for (const auto& op : std::vector<TreeOp>{
             {"sftp_delete", d + "/f", "", ""},
             {"sftp_delete", d + "/t", "", ""},
             {"sftp_delete", d + "/dl", "", ""},
             {"sftp_delete", d + "/missing", "", "Delete failed: No such file"},
         })
        run(op);
    // Only `keep` and its file remain; the delete of the missing path changed nothing.
    EXPECT_EQ(snapshot(dir),
              (std::map<std::string, std::string>{{"keep", "dir"}, {"keep/k", "file:k"}}));
}

// Each refused copy or move must leave `dir` exactly as the snapshot taken before.
TEST_F(SftpTreeOps, RefusedCopiesAndMovesLeaveEverythingAsItWas) {
    put(dir / "f", "data");
    fs::create_directories(dir / "sub" / "inner");
    put(dir / "sub" / "g", "g");
    fs::create_directories(dir / "sub2" / "taken");
    fs::create_directory(dir / "taken");
    put(dir / "sub2" / "taken" / "t", "t");
    fs::create_directory_symlink("sub", dir / "ln");
    // An ordinary file whose name contains `..`. It is refused as traversal all the same, as is
    // the backslash in `a\b`, which does not even exist.
    put(dir / "x..y", "x");
    fs::create_directories(dir / "files");
    put(dir / "files" / "sub", "a file named like a folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    own(dir);
    connect("t1");
    open("t1");
    const auto before = snapshot(dir);

    std::string d = dir.string();
    const std::string same = "Source and destination are the same; nothing to do.";
    const std::string inside = "Cannot copy a folder into itself.";
    const std::string bad = "Invalid filename: contains path traversal characters";
    // Same-file cases cover a trailing slash, `//`, `/./` and the folder link `ln` to `sub`.
    // Copying a folder into itself or below it is refused, also when reached through `ln`. The
    // list also covers a move onto a taken name, a FIFO source, a missing source, and a
    // destination name held by a folder.
    for (const auto& op : std::vector<TreeOp>{
             {"sftp_copy", d + "/x..y", d + "/sub", bad},
             {"sftp_move", d + "/a\\b", d + "/sub", bad},
             {"sftp_copy", d + "/f", d, same},
             {"sftp_copy", d + "/f", d + "/", same},
             {"sftp_move", d + "/f", d + "/", same},
             // The same file under another spelling.
             {"sftp_copy", d + "//f", d, same},
             {"sftp_move", d + "/./f", d, same},
             {"sftp_copy", d + "/sub/g", d + "/ln", same},
             {"sftp_move", d + "/sub/g", d + "/ln/", same},
             {"sftp_copy", d + "/sub", d + "/sub", inside},
             {"sftp_copy", d + "/sub", d + "/sub/inner", inside},
             {"sftp_move", d + "/sub", d + "/ln/inner", inside},
             {"sftp_move", d + "/sub2/taken", d,
              "Destination already exists; refusing to move over it."},
             {"sftp_copy", d + "/pipe", d + "/sub",
              "Failed to open " + d + "/pipe: Not a regular file or directory"},
             {"sftp_copy", d + "/missing", d + "/sub", "Failed to open " + d + "/missing: No such"},
             {"sftp_move", d + "/missing", d + "/sub", "Failed to open " + d + "/missing: No such"},
             // The destination name is a folder: no temporary file is left behind.
             {"sftp_copy", d + "/files/sub", d, "Failed to create " + d + "/sub: "},
         }) {
        run(op);
        // The snapshot is compared after every operation, so a refusal that changed anything is
        // named.
        EXPECT_EQ(snapshot(dir), before) << op.cmd << " " << op.source << " -> " << op.dest_dir;
    }
}

TEST_F(SftpTreeOps, CopyReplacesFilesMergesFoldersAndReportsWhatItSkips) {
    fs::create_directories(dir / "src" / "deep");
    put(dir / "src" / "a", "new-a");
    put(dir / "src" / "deep" / "c", "c");
    // A link and a FIFO inside the tree are not copied; the copy reports them.
    fs::create_symlink("a", dir / "src" / "ln");
    ASSERT_EQ(::mkfifo((dir / "src" / "deep" / "pipe").c_str(), 0644), 0);
    fs::create_directories(dir / "dst" / "src");
    put(dir / "dst" / "src" / "a", "old-a");
    put(dir / "dst" / "src" / "keep", "keep");
    put(dir / "one", "1");
    put(dir / "dst" / "one", "old");
    put(dir / "empty", "");
    // Larger than one read or write request, and not a multiple of one.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The value is i*7 plus the number of the 4096-byte block, truncated to a char. Blocks at
    // different offsets differ, so a block written at the wrong offset or twice does not compare
    // equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    put(dir / "big", big);
    own(dir);
    connect("t1");
    open("t1");

    std::string d = dir.string(), dst = d + "/dst";
    // Copies into `dst` with and without a trailing slash, and `one` replaces the existing
    // `dst/one`.
    for (const auto& op : std::vector<TreeOp>{{"sftp_copy", d + "/one", dst, ""},
                                              {"sftp_copy", d + "/empty", dst + "/", ""},
                                              {"sftp_copy", d + "/big", dst, ""}})
        run(op);
    // Links and FIFOs are left out and named, as a download names them.
    auto copied =
        call("sftp_copy", {{"tabId", "t1"}, {"sourcePath", d + "/src"}, {"destDir", dst}});
    ASSERT_TRUE(copied.value("ok", false)) << copied.dump();
    // `skipped_paths` lists source paths. A set compares them in any order.
    std::set<std::string> skipped(copied["value"]["skipped_paths"].begin(),
                                  copied["value"]["skipped_paths"].end());
    EXPECT_EQ(skipped, (std::set<std::string>{d + "/src/ln", d + "/src/deep/pipe"}));
    auto file_copy =
        call("sftp_copy", {{"tabId", "t1"}, {"sourcePath", d + "/one"}, {"destDir", d + "/src"}});
    // A single-file copy reports an empty list.
    EXPECT_EQ(file_copy["value"], Json::parse(R"({"skipped_paths":[]})"));
    EXPECT_EQ(kdtest::read_text(dir / "dst" / "big"), big);
    auto after = snapshot(dir / "dst");
    // `big` was compared on its own just above.
    after.erase("big");
    // `src` is merged into the existing `dst/src`: `a` is replaced, `keep` stays, and neither the
    // link nor the FIFO appears.
    EXPECT_EQ(after, (std::map<std::string, std::string>{{"one", "file:1"},
                                                         {"empty", "file:"},
                                                         {"src", "dir"},
                                                         {"src/a", "file:new-a"},
                                                         {"src/keep", "file:keep"},
                                                         {"src/deep", "dir"},
                                                         {"src/deep/c", "file:c"}}));
    // The copy left the source as it was; `one` was also copied into `src`.
    EXPECT_EQ(kdtest::read_text(dir / "src" / "a"), "new-a");
    EXPECT_EQ(kdtest::read_text(dir / "src" / "one"), "1");
}

// A tree's files are copied several at once: the error is still that of the first unreadable
// file in the order the server lists them, everything before it is copied whole, and nothing
// half-made or temporary is left of the files that were in flight.
TEST_F(SftpTreeOps, TreeCopyStopsAtTheFirstFailingFileInListingOrder) {
    const fs::path src = dir / "src";
    fs::create_directories(src / "sub");
    // Sixty files of distinct sizes (100 + 37i bytes) beside a folder of sixty more.
    for (int i = 0; i < 60; ++i) {
        put(src / ("f" + std::to_string(i)),
            std::string(100 + i * 37, static_cast<char>('a' + i % 26)));
        put(src / "sub" / ("g" + std::to_string(i)), "g" + std::to_string(i));
    }
    fs::create_directory(dir / "dst");
    own(dir);
    // Four files anywhere in the tree become unreadable. Only the one met first in listing order
    // decides the error.
    for (const fs::path& p : {src / "f17", src / "f42", src / "sub" / "g5", src / "sub" / "g50"})
        fs::permissions(p, fs::perms::none);

    // The walk the copy makes: listing order, folders as they come.
    std::vector<fs::path> order;
    // Recurses into a folder where the listing meets it, so `order` follows the copy's walk.
    std::function<void(const fs::path&)> walk = [&](const fs::path& folder) {
        for (const auto& e : fs::directory_iterator(folder)) {
            if (e.is_directory())
                walk(e.path());
            else
                order.push_back(e.path());
        }
    };
    walk(src);
    auto first_bad = std::find_if(order.begin(), order.end(), [](const fs::path& p) {
        return fs::status(p).permissions() == fs::perms::none;
    });
    // One of the four is always found.
    ASSERT_NE(first_bad, order.end());
    connect("t1");
    open("t1");

    // The error must name the first unreadable file.
    run({"sftp_copy", src.string(), (dir / "dst").string(),
         "Failed to open " + first_bad->string() + ": Permission denied"});
    // Every file before it in the walk was copied.
    for (auto it = order.begin(); it != first_bad; ++it)
        EXPECT_TRUE(fs::exists(dir / "dst" / it->lexically_relative(dir))) << *it;
    // Whatever exists in the copy is whole: its content equals the source. No name starting with
    // '.' is left.
    for (const auto& [rel, what] : snapshot(dir / "dst" / "src")) {
        EXPECT_NE(fs::path(rel).filename().string()[0], '.') << rel;
        if (what != "dir") {
            EXPECT_EQ(what, "file:" + kdtest::read_text(src / rel)) << rel;
        }
    }
}

// A name that shares the source's file (a hard link) or leads to it (a symbolic link) must never
// be truncated by the copy that reads it.
TEST_F(SftpTreeOps, CopyOntoALinkOfItsSourceKeepsTheSource) {
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "hard");
    fs::create_directories(dir / "soft");
    fs::create_directories(dir / "moved");
    put(dir / "a" / "f", "data");
    put(dir / "a" / "g", "more");
    // `hard/f` shares its file with `a/f`. The copy into `hard` succeeds, and both still read
    // "data".
    fs::create_hard_link(dir / "a" / "f", dir / "hard" / "f");
    fs::create_hard_link(dir / "a" / "g", dir / "moved" / "g");
    // A link to the source at the destination name is refused.
    fs::create_symlink("../a/f", dir / "soft" / "f");
    own(dir);
    connect("t1");
    open("t1");

    std::string d = dir.string();
    for (const auto& op : std::vector<TreeOp>{
             {"sftp_copy", d + "/a/f", d + "/hard", ""},
             {"sftp_copy", d + "/a/f", d + "/soft",
              "Destination " + d + "/soft/f is a symbolic link"},
             {"sftp_move", d + "/a/g", d + "/moved", ""},
         })
        run(op);
    EXPECT_EQ(kdtest::read_text(dir / "a" / "f"), "data");
    EXPECT_EQ(kdtest::read_text(dir / "hard" / "f"), "data");
    EXPECT_TRUE(fs::is_symlink(dir / "soft" / "f"));
    // The move into `moved` went through although `moved/g` was a hard link of its source.
    EXPECT_FALSE(fs::exists(dir / "a" / "g"));
    EXPECT_EQ(kdtest::read_text(dir / "moved" / "g"), "more");
}

// A link found where a copy or move would write leads anywhere (out of the folder the user
// chose, onto files they never meant to touch): it is refused before anything is written.
TEST_F(SftpTreeOps, CopyAndMoveNeverWriteThroughALinkAtTheDestination) {
    fs::create_directories(dir / "outside");
    put(dir / "outside" / "precious.txt", "precious");
    fs::create_directories(dir / "proj" / "sub");
    put(dir / "proj" / "precious.txt", "overwritten");
    put(dir / "proj" / "sub" / "precious.txt", "overwritten");
    put(dir / "f", "f");
    // The folder itself is a link; a folder merged into holds one further down; a file's name
    // is one.
    fs::create_directories(dir / "top");
    // Copying `proj` into `top` would write through this link into `outside`.
    fs::create_directory_symlink("../outside", dir / "top" / "proj");
    fs::create_directories(dir / "inner" / "proj");
    put(dir / "inner" / "proj" / "a", "a");
    // Found only while merging into `inner/proj`, one level down.
    fs::create_directory_symlink("../../outside", dir / "inner" / "proj" / "sub");
    fs::create_directories(dir / "file");
    fs::create_symlink("../outside/precious.txt", dir / "file" / "f");
    fs::create_directories(dir / "dir");
    fs::create_symlink("../outside", dir / "dir" / "f");
    own(dir);
    make_other_fs();
    fs::create_directories(other_fs / "proj");
    // On the other file system, a dangling link inside the folder merged into, and a link at the
    // file's name.
    fs::create_symlink("/nowhere", other_fs / "proj" / "sub");
    fs::create_symlink(dir / "outside", other_fs / "f");
    own(other_fs);
    connect("t1");
    open("t1");
    const auto before = snapshot(dir);
    const auto far_before = snapshot(other_fs);

    std::string d = dir.string(), far = other_fs.string();
    // Each error names the first link met at the destination.
    auto link = [](const std::string& p) { return "Destination " + p + " is a symbolic link"; };
    for (const auto& op : std::vector<TreeOp>{
             {"sftp_copy", d + "/proj", d + "/top", link(d + "/top/proj")},
             {"sftp_copy", d + "/proj", d + "/inner", link(d + "/inner/proj/sub")},
             {"sftp_copy", d + "/f", d + "/file", link(d + "/file/f")},
             // RENAME refuses the taken name; the copy that would follow is refused.
             {"sftp_move", d + "/f", d + "/file", link(d + "/file/f")},
             {"sftp_move", d + "/f", d + "/dir", link(d + "/dir/f")},
             {"sftp_move", d + "/proj", d + "/top", link(d + "/top/proj")},
             // Across file systems, where RENAME never goes.
             {"sftp_copy", d + "/proj", far, link(far + "/proj/sub")},
             {"sftp_move", d + "/f", far, link(far + "/f")},
         }) {
        run(op);
        // Both `dir` and `other_fs` must be unchanged after every refusal.
        EXPECT_EQ(snapshot(dir), before) << op.cmd << " " << op.source << " -> " << op.dest_dir;
        EXPECT_EQ(snapshot(other_fs), far_before) << op.cmd << " " << op.source;
    }
}

// Another user of a shared folder swaps a folder the copy has made for a link while the copy
// writes into it. The swap happens with the server stopped, between two of its requests: every
// file written after it would land behind the link. The copy looks again before each file and
// fails naming the folder; nothing is left behind the link.
TEST_F(SftpTreeOps, AFolderSwappedForALinkMidCopyIsNeverWrittenThrough) {
    const fs::path src = dir / "src", dst = dir / "dst", victim = dir / "victim";
    fs::create_directories(src / "d");
    // 400 files of 128 KiB (131072 bytes each, 50 MiB in all) keep the copy busy long enough to
    // stop it partway.
    for (int i = 0; i < 400; ++i)
        put(src / "d" / ("f" + std::to_string(1000 + i)), std::string(128 << 10, 'c'));
    fs::create_directories(dst);
    fs::create_directories(victim);
    own(dir);
    connect("t1");
    open("t1");
    // Every connection process of the shared server, t1's among them.
    const auto server = connection_processes(*sshd);
    int id = d->send("sftp_copy",
                     {{"tabId", "t1"}, {"sourcePath", src.string()}, {"destDir", dst.string()}});
    const fs::path made = dst / "src" / "d";
    // The copy has made `dst/src/d` and written into it. The `error_code` overloads keep these
    // calls from throwing while the folder does not yet exist.
    auto started = [&] {
        std::error_code ec;
        return fs::is_directory(made, ec) && !fs::is_empty(made, ec);
    };
    // Waits about 60 seconds at most, in 1 ms steps.
    for (int i = 0; i < 60000 && !started(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started());
    for (pid_t p : server) kill(p, SIGSTOP);
    // With the server stopped, the made folder is moved aside and a link to `victim` takes its
    // name.
    fs::rename(made, dst / "src" / "held");
    fs::create_directory_symlink(victim, made);
    for (pid_t p : server) kill(p, SIGCONT);

    std::string e = kdtest::error_of(d->wait_reply(id, 120s));
    // The error names the swapped folder. `victim` stays empty, so no file landed behind the link.
    EXPECT_NE(e.find(made.string()), std::string::npos) << e;
    EXPECT_TRUE(fs::is_empty(victim));
}

TEST_F(SftpTreeOps, MovesWithinAndAcrossFileSystems) {
    fs::create_directories(dir / "a" / "tree" / "y");
    fs::create_directories(dir / "a" / "linked");
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "c");
    put(dir / "a" / "f", "f");
    put(dir / "a" / "g", "new");
    put(dir / "c" / "g", "old");
    put(dir / "a" / "h", "h");
    put(dir / "a" / "tree" / "x", "x");
    put(dir / "a" / "tree" / "y" / "z", "z");
    put(dir / "a" / "linked" / "x", "x");
    fs::create_symlink("x", dir / "a" / "linked" / "l");
    own(dir);
    make_other_fs();
    connect("t1");
    open("t1");
    const auto linked = snapshot(dir / "a" / "linked");

    std::string a = (dir / "a").string(), far = other_fs.string();
    // `f` moves within the file system, and `g` replaces `c/g`. `h` and `tree` cross to
    // `other_fs`. `linked` holds a link, so its move is refused and the source stays.
    for (const auto& op : std::vector<TreeOp>{
             {"sftp_move", a + "/f", (dir / "b").string(), ""},
             // RENAME refuses the existing name: the copy replaces it.
             {"sftp_move", a + "/g", (dir / "c").string(), ""},
             {"sftp_move", a + "/h", far, ""},
             {"sftp_move", a + "/tree", far + "/", ""},
             {"sftp_move", a + "/linked", far,
              "Move aborted: directory copy failed (links and special files are not copied: " + a +
                  "/linked/l). Source has been preserved."},
         })
        run(op);
    EXPECT_EQ(kdtest::read_text(dir / "b" / "f"), "f");
    EXPECT_EQ(kdtest::read_text(dir / "c" / "g"), "new");
    // Only the refused folder remains in `a`, unchanged.
    EXPECT_EQ(snapshot(dir / "a"), (std::map<std::string, std::string>{
                                       {"linked", "dir"},
                                       {"linked/x", "file:x"},
                                       {"linked/l", "link:x"},
                                   }));
    EXPECT_EQ(snapshot(dir / "a" / "linked"), linked);
    // The refused folder move copied nothing.
    EXPECT_EQ(snapshot(other_fs), (std::map<std::string, std::string>{{"h", "file:h"},
                                                                      {"tree", "dir"},
                                                                      {"tree/x", "file:x"},
                                                                      {"tree/y", "dir"},
                                                                      {"tree/y/z", "file:z"}}));
}

// A folder over a hundred levels down is refused before anything is done; the files inside a
// folder at the hundredth level are copied, moved and deleted alike, so whatever a copy makes,
// a delete removes.
TEST_F(SftpTreeOps, TreesDeeperThanAHundredLevelsAreRefusedAndWhatACopyMakesADeleteRemoves) {
    // `t100` ends in a file at the hundredth level, `t101` goes one level further, and `e100` is a
    // hundred empty levels.
    fs::path deepest = nest(dir / "t100", 100, "end");
    nest(dir / "t101", 101, "");
    nest(dir / "e100", 100, "");
    // Files beside the first folder, met before or after it: none may go before the refusal.
    for (int i = 0; i < 8; ++i) put(dir / "t101" / ("f" + std::to_string(i)), "f");
    fs::create_directory(dir / "out");
    own(dir);
    make_other_fs();
    connect("t1");
    open("t1");

    std::string d = dir.string(), far = other_fs.string();
    const std::string deep =
        "Directory tree too deep (over 100 levels). Aborting to prevent issues.";
    const auto t101 = snapshot(dir / "t101");
    const auto t100 = snapshot(dir / "t100");
    // For example `t100/d/…/d/end` with 100 `d`s, used to find the copied file under `out`.
    const fs::path end = deepest.lexically_relative(dir) / "end";
    // The copy of `t100` succeeds and that of `t101` is refused. Deleting `t101` is refused and
    // deleting `e100` succeeds. Across file systems, `t101` is refused and `t100` is moved.
    for (const auto& op : std::vector<TreeOp>{
             {"sftp_copy", d + "/t100", d + "/out", ""},
             {"sftp_copy", d + "/t101", d + "/out", deep},
             {"sftp_delete", d + "/t101", "", deep},
             {"sftp_delete", d + "/e100", "", ""},
             // Across file systems: a folder too deep to copy is refused; the source of the
             // copy that holds a file at the deepest level is removed.
             {"sftp_move", d + "/t101", far,
              "Move aborted: directory copy failed (" + deep + "). Source has been preserved."},
             {"sftp_move", d + "/t100", far, ""},
         })
        run(op);
    EXPECT_EQ(kdtest::read_text(dir / "out" / end), "end");
    EXPECT_FALSE(fs::exists(dir / "out" / "t101"));
    // The refused operations left `t101` exactly as it was.
    EXPECT_EQ(snapshot(dir / "t101"), t101);
    EXPECT_FALSE(fs::exists(dir / "t100"));
    // The moved tree arrived whole and its source is gone.
    EXPECT_EQ(snapshot(other_fs / "t100"), t100);
    EXPECT_FALSE(fs::exists(dir / "e100"));

    // Deleting the copy removes everything the copy made, down to the hundredth level.
    run({"sftp_delete", d + "/out/t100", "", ""});
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// In-process, to hold a session the way a running command does.
TEST(SftpSessionInProcess, OpenIdIsTheSlotsIdAndAReplacedSessionFailsItsCommands) {
    auto* sshd = kdtest::SshdFixture::shared();
    // Without a running sshd the test cannot be set up and stops here.
    if (!sshd) KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    kdtest::AppInFreshHome a;
    ASSERT_NO_FATAL_FAILURE(kdtest::connect_tab_in_process(a, *sshd));

    std::string first = a.call("sftp_open", {{"tabId", "t1"}});
    // The session installed for t1 is a pair whose second member is its id. `a.call` returns JSON
    // text, so the id comes back in quotes.
    auto installed = kd::get_sftp_session_with_id(*a.app->sftp, "t1");
    ASSERT_TRUE(installed);
    EXPECT_EQ(first, "\"" + installed->second + "\"");
    // Holds the first session's client, as a running command would.
    auto held = kd::get_sftp_client(*a.app->sftp, "t1");
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->stat("/"));

    // A second open replaces the session with a new id.
    std::string second = a.call("sftp_open", {{"tabId", "t1"}});
    EXPECT_NE(second, first);
    EXPECT_EQ(second, "\"" + kd::get_sftp_session_with_id(*a.app->sftp, "t1")->second + "\"");
    // The held client now fails with "connection closed", while the client installed for t1 works.
    auto old = (*held)->stat("/");
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().text, "I/O: connection closed");
    EXPECT_TRUE((*kd::get_sftp_client(*a.app->sftp, "t1"))->stat("/"));
    a.call("disconnect_ssh", {{"tabId", "t1"}});
}

}  // namespace
