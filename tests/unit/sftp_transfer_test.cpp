// Uploads and downloads through keldarion-driver against the loopback sshd: events, cancel,
// archives, refusals and a connection lost mid-transfer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files/transfers.hpp"
#include "sftp/sftp_open.hpp"
#include "support/fixture_gate.hpp"
#include "support/in_process_app.hpp"
#include "support/in_process_ssh.hpp"
#include "support/sftp_driver_fixture.hpp"
#include "support/ssh_setup.hpp"

namespace {

namespace fs = std::filesystem;
using kdtest::Json;
using kdtest::put;
using kdtest::sparse;
using namespace std::chrono_literals;

// Every upload event must carry exactly these keys. The list is alphabetical, so the comparison
// with keys_of holds only if the payload iterates its keys in that order and no key is added or
// missing.
const std::vector<std::string> kUploadKeys = {"bytes_sent",  "direction",  "file_name",
                                              "session_id",  "status",     "tab_id",
                                              "total_bytes", "transfer_id"};
// Download events carry the upload keys plus "phase" and "skipped_paths", kept in the same
// alphabetical order.
const std::vector<std::string> kDownloadKeys = {
    "bytes_sent",    "direction", "file_name", "phase",       "session_id",
    "skipped_paths", "status",    "tab_id",    "total_bytes", "transfer_id"};

// Collects the payload's keys in the order the Json object yields them, so tests can compare the
// exact key set and its order with one EXPECT_EQ.
std::vector<std::string> keys_of(const Json& payload) {
    std::vector<std::string> out;
    for (auto it = payload.begin(); it != payload.end(); ++it) out.push_back(it.key());
    return out;
}

// Looks only at the folder's direct entries, not subfolders, for any name containing ".tmp". Tests
// call it after each transfer to check that no temporary file is left next to the target.
bool has_temp_file(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".tmp") != std::string::npos) return true;
    return false;
}

// Each test starts with tab "t1" connected and its SFTP session opened. The session id is kept so
// every event payload can be checked against it.
struct SftpTransfer : kdtest::SftpDriverTest {
    kdtest::TempDir local;

    void SetUp() override {
        kdtest::SftpDriverTest::SetUp();
        // When the base setup skipped the test or failed, connecting would fail again and hide the
        // first cause, so the tab is left unconnected.
        if (IsSkipped() || HasFatalFailure()) return;
        connect("t1");
        session_id = open("t1");
    }

    std::string session_id;

    // Tab "t1"'s transfer events of one direction, in order.
    std::vector<Json> payloads(const std::string& direction) {
        return transfer_payloads("t1", direction);
    }
    // Fixes the tab to "t1". Tests treat an empty result as no transfer of that direction having
    // started moving, and stop there.
    std::string first_moving_transfer(const std::string& direction) {
        return SftpDriverTest::first_moving_transfer("t1", direction);
    }

    // The final events of the direction's payloads.
    static int finals(const std::vector<Json>& events) {
        int n = 0;
        for (const auto& p : events) n += p["status"] != "progress";
        return n;
    }
};

// 20 << 20 is 20,971,520 bytes, large enough to need several blocks. The remote file already
// exists, so the upload must replace its content rather than add to it.
TEST_F(SftpTransfer, UploadReplacesTheRemoteFileWithEventsForEveryBlock) {
    const std::string data(20 << 20, 'u');
    put(local.path() / "up.bin", data);
    put(dir / "remote.bin", "old remote");
    own(dir);
    auto r = call("sftp_upload", {{"tabId", "t1"},
                                  {"localPath", (local.path() / "up.bin").string()},
                                  {"remotePath", (dir / "remote.bin").string()}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    // The call's value is the transfer id, and every event of this upload must repeat it.
    std::string id = r["value"];
    EXPECT_EQ(kdtest::read_text(dir / "remote.bin"), data);
    EXPECT_FALSE(has_temp_file(dir));

    auto events = payloads("upload");
    // At least a starting event at 0 bytes, one step in between and the final "done" event.
    ASSERT_GE(events.size(), 3u);
    std::vector<std::uint64_t> sent;
    for (const auto& p : events) {
        EXPECT_EQ(keys_of(p), kUploadKeys);
        EXPECT_EQ(p["transfer_id"], id);
        EXPECT_EQ(p["session_id"], session_id);
        EXPECT_EQ(p["direction"], "upload");
        EXPECT_EQ(p["file_name"], "up.bin");
        EXPECT_EQ(p["total_bytes"], data.size());
        sent.push_back(p["bytes_sent"]);
    }
    EXPECT_EQ(events.front()["status"], "progress");
    EXPECT_EQ(sent.front(), 0u);
    EXPECT_EQ(events.back()["status"], "done");
    EXPECT_EQ(sent.back(), data.size());
    // bytes_sent may repeat but never go down from one event to the next.
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));

    // An empty file: 0 of 0, then done.
    put(local.path() / "empty", "");
    // A zero-byte source must still create the remote file and still end with a "done" event.
    r = call("sftp_upload", {{"tabId", "t1"},
                             {"localPath", (local.path() / "empty").string()},
                             {"remotePath", (dir / "empty").string()}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_TRUE(fs::exists(dir / "empty"));
    EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
    EXPECT_EQ(payloads("upload").back()["status"], "done");
}

// Every case is refused before any transfer event is sent, so the upload event list must stay
// empty through the whole table.
TEST_F(SftpTransfer, RefusedUploadsSendNoEventAndTouchNothing) {
    fs::create_directories(local.path() / "folder");
    ASSERT_EQ(::mkfifo((local.path() / "fifo").c_str(), 0600), 0);
    // A character device node made in the temporary folder, outside any protected folder, so it
    // fails as a non-regular file and not as a forbidden destination.
    ASSERT_EQ(::mknod((local.path() / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
    put(local.path() / "ok", "data");
    fs::create_directories(dir / "a-folder");
    own(dir);
    struct Case {
        std::string local, remote, tab, error;
    };
    // Every case that could succeed targets this one remote name. After the loop it must still not
    // exist.
    const std::string remote_file = (dir / "x").string();
    const Case cases[] = {
        // A device in a protected folder is refused as such; elsewhere it is no regular file.
        {"/dev/zero", remote_file, "t1", "destination not permitted"},
        {(local.path() / "zero").string(), remote_file, "t1", "cannot read local file"},
        {(local.path() / "fifo").string(), remote_file, "t1", "cannot read local file"},
        {(local.path() / "folder").string(), remote_file, "t1", "cannot read local file"},
        {(local.path() / "missing").string(), remote_file, "t1", "cannot read local file"},
        {(local.path() / "ok").string(), remote_file, "t9",
         "SFTP_CONNECTION_LOST: No SFTP session for tab t9"},
        {(local.path() / "ok").string(), (dir / "a-folder").string(), "t1",
         "Failed to create remote file: "},
        {(local.path() / "ok").string(), (dir / "no-such" / "x").string(), "t1",
         "Failed to create remote file: "},
    };
    // Each error only has to start with the expected text: rfind with position 0 matches a prefix,
    // so server detail after "Failed to create remote file: " may vary.
    for (const auto& c : cases) {
        auto e = error("sftp_upload",
                       {{"tabId", c.tab}, {"localPath", c.local}, {"remotePath", c.remote}});
        EXPECT_EQ(e.rfind(c.error, 0), 0u) << c.local << " -> " << c.remote << ": " << e;
    }
    // No case may have left anything behind: no events, no remote "x", the remote folder still a
    // folder and no temporary file.
    EXPECT_TRUE(payloads("upload").empty());
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_TRUE(fs::is_directory(dir / "a-folder"));
    EXPECT_FALSE(has_temp_file(dir));
}

TEST_F(SftpTransfer, CancelledUploadLeavesTheOldRemoteFile) {
    // 400 MiB, so the upload is still running when the cancel arrives. d->send returns a request
    // id at once instead of waiting for the reply.
    sparse(local.path() / "big", 400ull << 20);
    put(dir / "keep", "the old remote file");
    own(dir);
    int id = d->send("sftp_upload", {{"tabId", "t1"},
                                     {"localPath", (local.path() / "big").string()},
                                     {"remotePath", (dir / "keep").string()}});
    std::string transfer_id = first_moving_transfer("upload");
    ASSERT_FALSE(transfer_id.empty());
    // Cancelling twice in a row answers null both times, so a repeated cancel of a running
    // transfer is accepted.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call("sftp_cancel_transfer", {{"transferId", transfer_id}})["value"], nullptr);
    // The reply to the original upload request carries the cancellation as its error. The wait
    // allows up to 120 s.
    EXPECT_EQ(kdtest::error_of(d->wait_reply(id, 120s)), "Transfer cancelled");

    auto events = payloads("upload");
    EXPECT_EQ(events.back()["status"], "cancelled");
    // Fewer bytes sent than the 400 MiB total shows that the transfer stopped early rather than
    // finishing first.
    EXPECT_LT(events.back()["bytes_sent"].get<std::uint64_t>(), 400ull << 20);
    EXPECT_EQ(finals(events), 1);
    // The old remote content survives, so the upload did not write into the target before it
    // completed.
    EXPECT_EQ(kdtest::read_text(dir / "keep"), "the old remote file");
    EXPECT_FALSE(has_temp_file(dir));
    // The entry is gone: cancelling again changes nothing and is no error.
    EXPECT_EQ(call("sftp_cancel_transfer", {{"transferId", transfer_id}})["value"], nullptr);
}

// In-process, so the local file is cut short at a known point: when the first event (0 bytes)
// leaves, before anything was read.
TEST(SftpUploadInProcess, LocalFileCutShortDuringTheUploadFailsAndKeepsTheOldFile) {
    // Uses the shared sshd and runs the app in-process, so the upload function can be called
    // directly with a custom event sink.
    auto* sshd = kdtest::SshdFixture::shared();
    if (!sshd) KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    kdtest::AppInFreshHome a;
    ASSERT_NO_FATAL_FAILURE(kdtest::connect_tab_in_process(a, *sshd));
    // sftp_open must succeed, meaning its answer does not start with "ERR".
    ASSERT_NE(a.call("sftp_open", {{"tabId", "t1"}}).rfind("ERR", 0), 0u);
    auto client = kd::get_sftp_client(*a.app->sftp, "t1");
    ASSERT_TRUE(client) << client.error();

    // The folder name includes the process id so parallel runs do not collide. Anything left from
    // an earlier run is removed first.
    const fs::path remote = fs::path(sshd->user_home()) / ("kd-shrink-" + std::to_string(getpid()));
    fs::remove_all(remote);
    fs::create_directories(remote);
    put(remote / "log", "the old remote log");
    // Hands the folder to the server's user so the remote side can replace the file.
    kdtest::run_capture("chown -hR " + sshd->user() + ": '" + remote.string() + "'");
    kdtest::TempDir local;
    put(local.path() / "log", std::string(3'000'000, 'l'));
    // The source is opened while the file holds 3,000,000 bytes. The expected error below shows
    // that this size is what the upload counts on.
    auto source = kd::UploadSource::open((local.path() / "log").string(), {});
    ASSERT_TRUE(source) << source.error();

    // On its first event, which is the 0-byte one, the sink shrinks the local file to 1,000,000
    // bytes before any data is read. Later events are only recorded.
    struct Truncating : kd::EventSink {
        fs::path file;
        std::vector<Json> events;
        bool emit(const std::string&, const std::string& payload) override {
            if (events.empty()) fs::resize_file(file, 1'000'000);
            events.push_back(Json::parse(payload));
            return true;
        }
    } sink;
    sink.file = local.path() / "log";
    kd::UploadJob job{"t1", (remote / "log").string(), "id"};
    // Calls the upload routine directly with the app's transfer registry, the session client, the
    // opened source and the sink, bypassing the driver's command layer.
    auto r = kd::run_sftp_upload(*a.app->transfers, **client, *source, job, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Read error: Local file size changed during upload (expected 3000000, read 1000000)");
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.back()["status"], "error");
    // Reading stopped at the new end of file: 1,000,000 of the expected 3,000,000 bytes were sent
    // before the error.
    EXPECT_EQ(sink.events.back()["bytes_sent"], 1'000'000u);
    EXPECT_EQ(kdtest::read_text(remote / "log"), "the old remote log");
    EXPECT_FALSE(has_temp_file(remote));
    // Disconnects the tab and removes the remote folder, since this test has no fixture to do it.
    a.call("disconnect_ssh", {{"tabId", "t1"}});
    fs::remove_all(remote);
}

// A 64 MiB sparse file. The trailing "//" on the remote path must still resolve to the file and
// keep "big" as its name.
TEST_F(SftpTransfer, FileDownloadReportsItsPhasesAtMostTenTimesASecond) {
    sparse(dir / "big", 64ull << 20);
    own(dir);
    const fs::path target = local.path() / "big";
    auto t0 = std::chrono::steady_clock::now();
    auto r = call("sftp_download",
                  {{"tabId", "t1"},
                   {"remotePath", (dir / "big").string() + "//"},
                   {"localPath", target.string()}},
                  120s);
    // The elapsed time covers the whole call and is the time budget for the throttle check below.
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_EQ(fs::file_size(target), 64ull << 20);
    // The first four bytes must read "head", as the test expects the sparse helper to have written
    // them.
    EXPECT_EQ(kdtest::read_text(target).substr(0, 4), "head");
    EXPECT_FALSE(has_temp_file(local.path()));

    auto events = payloads("download");
    ASSERT_GE(events.size(), 3u);
    int transferring = 0;
    for (const auto& p : events) {
        EXPECT_EQ(keys_of(p), kDownloadKeys);
        EXPECT_EQ(p["transfer_id"], r["value"]);
        EXPECT_EQ(p["session_id"], session_id);
        EXPECT_EQ(p["file_name"], "big");
        EXPECT_EQ(p["skipped_paths"], Json::array());
        // Counts the events sent in the "transferring" phase for the throttle check.
        transferring += p["phase"] == "transferring";
    }
    EXPECT_EQ(events.front()["phase"], "preparing");
    EXPECT_GE(transferring, 1);
    EXPECT_EQ(events.back()["status"], "done");
    EXPECT_EQ(events.back()["phase"], "complete");
    EXPECT_EQ(events.back()["bytes_sent"], 64ull << 20);
    EXPECT_EQ(events.back()["total_bytes"], 64ull << 20);
    EXPECT_EQ(finals(events), 1);
    // The throttle: within one phase no more than one event per 100 ms (the first of the
    // phase is free).
    auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 100;
    EXPECT_LE(transferring, tenths + 1) << "in " << tenths << " tenths of a second";
}

// A tree with a nested file, an empty folder and a symbolic link. The link must be left out of the
// archive and reported in skipped_paths.
TEST_F(SftpTransfer, FolderDownloadsAsAZipWithoutItsLinks) {
    fs::create_directories(dir / "tree" / "a" / "b");
    put(dir / "tree" / "top.txt", "top");
    put(dir / "tree" / "a" / "b" / "deep.txt", std::string(100000, 'd'));
    fs::create_directories(dir / "tree" / "empty");
    fs::create_symlink("/etc/passwd", dir / "tree" / "a" / "link");
    own(dir);
    const fs::path zip = local.path() / "tree.zip";
    auto r = call(
        "sftp_download",
        {{"tabId", "t1"}, {"remotePath", (dir / "tree").string()}, {"localPath", zip.string()}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    int status = -1;
    // unzip -l prints each entry name after a space and ends the line with it. Matching " name\n"
    // keeps "tree/a/" from matching inside "tree/a/b/".
    std::string listing = kdtest::run_capture("unzip -l '" + zip.string() + "'", &status);
    EXPECT_EQ(status, 0) << listing;
    for (const char* name :
         {"tree/", "tree/top.txt", "tree/a/", "tree/a/b/", "tree/a/b/deep.txt", "tree/empty/"})
        EXPECT_NE(listing.find(std::string(" ") + name + "\n"), std::string::npos) << name;
    EXPECT_EQ(listing.find("link"), std::string::npos);
    // unzip -tq checks every entry's data and exits non-zero on a damaged archive.
    kdtest::run_capture("unzip -tq '" + zip.string() + "'", &status);
    EXPECT_EQ(status, 0);
    auto last = payloads("download").back();
    EXPECT_EQ(last["status"], "done");
    EXPECT_EQ(last["file_name"], "tree");
    EXPECT_EQ(last["skipped_paths"], Json::array({(dir / "tree" / "a" / "link").string()}));
}

// The first eight files take each listed size in full. The rest take it divided by 64; for
// example, file 15 gets 3 << 20 / 64 = 49,152 bytes. Every third file, counting from 0, goes into
// "sub", and each is named f plus 1000+i.
TEST_F(SftpTransfer, ManyFilesOfAssortedSizesArriveWholeAndInOrder) {
    // Several files at once are in flight: empty ones, ones that end on a read block, and one
    // larger than the window that comes alone.
    const fs::path tree = dir / "many";
    fs::create_directories(tree / "sub");
    const std::size_t sizes[] = {0, 1, 2048, 32768, 32769, 261120, 262144, 3 << 20};
    for (int i = 0; i < 120; ++i) {
        std::string data(sizes[i % std::size(sizes)] / (i < 8 ? 1 : 64), '\0');
        // The byte pattern depends on both the position and the file index, so a block put in the
        // wrong place or the wrong file shows up in the diff.
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 31 + i);
        put(tree / (i % 3 ? "f" : "sub/f") += std::to_string(1000 + i), data);
    }
    own(dir);
    const fs::path zip = local.path() / "many.zip";
    auto r = call("sftp_download",
                  {{"tabId", "t1"}, {"remotePath", tree.string()}, {"localPath", zip.string()}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    int status = -1;
    const fs::path out = local.path() / "out";
    // Extracts the archive and compares it recursively with the original tree. The status is 0
    // only if both the unzip and the diff succeed.
    std::string log = kdtest::run_capture("unzip -q '" + zip.string() + "' -d '" + out.string() +
                                              "' && diff -r '" + tree.string() + "' '" +
                                              (out / "many").string() + "'",
                                          &status);
    EXPECT_EQ(status, 0) << log;
    // Entries in the order of the walk: each folder before what it holds.
    std::string names = kdtest::run_capture("zipinfo -1 '" + zip.string() + "'", &status);
    // The first entry is the top folder itself, and the "sub" folder entry comes before any of its
    // files.
    EXPECT_EQ(names.rfind("many/\n", 0), 0u) << names.substr(0, 200);
    EXPECT_LT(names.find("many/sub/\n"), names.find("many/sub/f")) << names;
    EXPECT_FALSE(has_temp_file(local.path()));
}

TEST_F(SftpTransfer, AFileOfSeveralChannelWindowsArrivesByteForByte) {
    // Past the first window the channel is read both ways: the reads that open it again and
    // the reads in between.
    std::string data(3 * 8 * 1024 * 1024 + 12345, '\0');
    for (std::size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<char>((k * 2654435761u) >> 13);
    put(dir / "large", data);
    own(dir);
    const fs::path target = local.path() / "large";
    auto r = call("sftp_download", {{"tabId", "t1"},
                                    {"remotePath", (dir / "large").string()},
                                    {"localPath", target.string()}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    // Compared with EXPECT_TRUE so a mismatch does not print two 25 MB strings.
    EXPECT_TRUE(kdtest::read_text(target) == data);
    EXPECT_EQ(payloads("download").back()["bytes_sent"], data.size());
}

// Names that are legal on the server: a file downloads under the name the user chose; inside a
// folder, the names a ZIP reader could misread and the FIFOs, sockets and devices are left out
// and listed.
TEST_F(SftpTransfer, OddNamesAndSpecialFilesDoNotStopADownload) {
    // The names include a colon, a backslash and a newline. The folder also gets a FIFO, a
    // character device and a socket, all of which must be skipped in the archive.
    const fs::path tree = dir / "logs";
    fs::create_directories(tree);
    put(tree / "kept.txt", "kept");
    const std::vector<std::string> odd = {"app-2024-05-01T10:00:00.log", "back\\slash",
                                          "line\nfeed"};
    for (const auto& name : odd) put(tree / name, "log " + name);
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mknod((tree / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    {
        // Binding creates the socket file in the tree. Closing the descriptor leaves that file in
        // place.
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string p = (tree / "sock").string();
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(s);
    }
    own(dir);

    // Each odd name downloads alone to the same local name, overwriting it each time, and must
    // arrive with its own content.
    for (const auto& name : odd) {
        const fs::path target = local.path() / "one.log";
        auto r = call("sftp_download", {{"tabId", "t1"},
                                        {"remotePath", (tree / name).string()},
                                        {"localPath", target.string()}});
        ASSERT_TRUE(r.value("ok", false)) << name << ": " << r.dump();
        EXPECT_EQ(kdtest::read_text(target), "log " + name);
    }

    const fs::path zip = local.path() / "logs.zip";
    auto r = call("sftp_download",
                  {{"tabId", "t1"}, {"remotePath", tree.string()}, {"localPath", zip.string()}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    int status = -1;
    // The archive holds only the folder and the plain file. Every odd name and special file was
    // left out.
    EXPECT_EQ(kdtest::run_capture("zipinfo -1 '" + zip.string() + "'", &status),
              "logs/\nlogs/kept.txt\n");
    auto last = payloads("download").back();
    EXPECT_EQ(last["status"], "done");
    std::vector<std::string> skipped = last["skipped_paths"];
    // Both lists are sorted before comparing, so only their contents count, not the order in which
    // they were skipped.
    std::sort(skipped.begin(), skipped.end());
    std::vector<std::string> expected;
    for (const char* name : {"pipe", "null", "sock"}) expected.push_back((tree / name).string());
    for (const auto& name : odd) expected.push_back((tree / name).string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(skipped, expected);
    EXPECT_FALSE(has_temp_file(local.path()));
}

// The flag tells whether a refusal came after the transfer registered, and so sent an error event,
// or before it, and so sent none.
TEST_F(SftpTransfer, RefusedDownloadsLeaveNoTargetAndNoTemporaryFile) {
    fs::create_directories(dir / "fifo-root");
    ASSERT_EQ(::mkfifo((dir / "fifo-root" / "pipe").c_str(), 0600), 0);
    fs::create_directories(dir / "odd:tree");
    put(dir / "odd:tree" / "x", "x");
    put(dir / "file", "x");
    fs::create_directories(local.path() / "a-folder");
    // The link points to a path that does not exist. After the loop, that path must still not
    // exist, which shows the download did not write through the link.
    fs::create_symlink(local.path() / "elsewhere", local.path() / "a-link");
    own(dir);
    struct Case {
        std::string remote, local, error;
        bool events;  // refused by the transfer itself, after it registered
    };
    const Case cases[] = {
        {"fifo-root/pipe", "out.zip", "Unsupported remote file type: ", true},
        {"odd:tree", "out.zip", "Unsafe archive entry name: ", true},
        {"file", "a-folder", "destination not permitted", true},
        {"file", "a-link", "destination not permitted", true},
        {"file", "no-folder/out", "destination not permitted", false},
    };
    for (const auto& c : cases) {
        // Events are counted before each case so that only the events this case added are judged.
        std::size_t before = payloads("download").size();
        auto e = error("sftp_download", {{"tabId", "t1"},
                                         {"remotePath", (dir / c.remote).string()},
                                         {"localPath", (local.path() / c.local).string()}});
        EXPECT_EQ(e.rfind(c.error, 0), 0u) << c.remote << ": " << e;
        auto events = payloads("download");
        if (c.events) {
            ASSERT_GT(events.size(), before);
            EXPECT_EQ(events.back()["status"], "error") << c.remote;
        } else {
            EXPECT_EQ(events.size(), before) << c.local;
        }
    }
    // Neither a refused archive nor a write through the link left anything on the local side.
    EXPECT_FALSE(fs::exists(local.path() / "out.zip"));
    EXPECT_FALSE(fs::exists(local.path() / "elsewhere"));
    EXPECT_TRUE(fs::is_directory(local.path() / "a-folder"));
    EXPECT_FALSE(has_temp_file(local.path()));
}

TEST_F(SftpTransfer, CancelledDownloadLeavesTheTargetAsItWas) {
    // 400 MiB keeps the download running while it is cancelled. The existing local target must
    // survive unchanged.
    sparse(dir / "big", 400ull << 20);
    own(dir);
    const fs::path target = local.path() / "big";
    put(target, "the old local file");
    int id = d->send(
        "sftp_download",
        {{"tabId", "t1"}, {"remotePath", (dir / "big").string()}, {"localPath", target.string()}});
    std::string transfer_id = first_moving_transfer("download");
    ASSERT_FALSE(transfer_id.empty());
    EXPECT_EQ(call("sftp_cancel_transfer", {{"transferId", transfer_id}})["value"], nullptr);
    EXPECT_EQ(kdtest::error_of(d->wait_reply(id, 120s)), "Transfer cancelled");
    auto events = payloads("download");
    EXPECT_EQ(events.back()["status"], "cancelled");
    // The cancel landed while data was moving, and the final event keeps that phase.
    EXPECT_EQ(events.back()["phase"], "transferring");
    EXPECT_EQ(finals(events), 1);
    EXPECT_EQ(kdtest::read_text(target), "the old local file");
    EXPECT_FALSE(has_temp_file(local.path()));
}

TEST_F(SftpTransfer, ConnectionKilledMidDownloadIsAnErrorWithoutAPartialTarget) {
    sparse(dir / "big", 400ull << 20);
    own(dir);
    // Records the server processes of this connection before the download, so they can be killed
    // once data is moving.
    auto mine = kdtest::connection_processes(*sshd);
    const fs::path target = local.path() / "big";
    int id = d->send(
        "sftp_download",
        {{"tabId", "t1"}, {"remotePath", (dir / "big").string()}, {"localPath", target.string()}});
    ASSERT_FALSE(first_moving_transfer("download").empty());
    for (pid_t p : mine) kill(p, SIGKILL);
    auto reply = d->wait_reply(id, 120s);
    EXPECT_FALSE(reply.value("ok", true));
    EXPECT_EQ(payloads("download").back()["status"], "error");
    // There was no target before, and none may remain after the error.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(has_temp_file(local.path()));
}

TEST_F(SftpTransfer, SecondChannelLostMidDownloadGoesOnOverTheFirstAndNoChannelOutlivesIt) {
    // A large file is read over a second channel too, served by a process of its own. Marks
    // spread through it show that every part arrives where it belongs.
    const fs::path big = dir / "big";
    sparse(big, 400ull << 20);
    {
        std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
        // Writes "mark@<offset>" every 7 MiB: 58 marks, at 0 MiB through 399 MiB. Any part written
        // at the wrong offset then breaks the final comparison.
        for (std::uint64_t at = 0; at < (400ull << 20); at += 7ull << 20) {
            f.seekp(static_cast<std::streamoff>(at));
            f << "mark@" << at;
        }
    }
    std::string data((20 << 20) + 777, '\0');
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 40503u) >> 9);
    put(dir / "mid", data);
    own(dir);
    // Server processes present before the download. A process that appears afterwards serves the
    // second channel.
    const auto before = kdtest::connection_processes(*sshd);
    const fs::path target = local.path() / "big";
    int id =
        d->send("sftp_download",
                {{"tabId", "t1"}, {"remotePath", big.string()}, {"localPath", target.string()}});
    ASSERT_FALSE(first_moving_transfer("download").empty());
    std::set<pid_t> lane;
    // Polls for up to 5 s, 500 times 10 ms, until exactly one new process appears, then kills it.
    for (int i = 0; i < 500 && lane.empty(); ++i) {
        lane = kdtest::minus(kdtest::connection_processes(*sshd), before);
        if (lane.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(lane.size(), 1u);
    kill(*lane.begin(), SIGKILL);
    auto reply = d->wait_reply(id, 120s);
    // The download must still succeed after losing that channel, with the whole file arriving over
    // the first channel.
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(payloads("download").back()["status"], "done");
    EXPECT_TRUE(kdtest::read_text(target) == kdtest::read_text(big));
    EXPECT_FALSE(has_temp_file(local.path()));

    // The next large file may open a fresh second channel; none stays open once it is done,
    // also when the download ends before that channel is ready.
    const fs::path again = local.path() / "mid";
    auto r = call(
        "sftp_download",
        {{"tabId", "t1"}, {"remotePath", (dir / "mid").string()}, {"localPath", again.string()}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_TRUE(kdtest::read_text(again) == data);
    for (int i = 0; i < 500 && !lane.empty(); ++i) {
        lane = kdtest::minus(kdtest::connection_processes(*sshd), before);
        if (!lane.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(lane.empty());
}

// A server that takes its time to open the second channel a large download asks for: a cancel
// ends the download at once, without waiting for that channel. The server holds the channel
// until the test lets it go, and the opener is given far longer than that to wait: the answer
// must come first.
TEST(SftpTransferInProcess, CancelWhileTheSecondChannelOpensAnswersWithoutWaitingForIt) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    kdtest::TempDir work;
    // The wrapper's first invocation wins the atomic mkdir and runs the server at once, which
    // serves the session itself. Every later invocation marks that it is held, then waits for the
    // release file before serving.
    fs::permissions(work.path(), fs::perms::all);  // the server runs as the test user
    const fs::path held = work / "held", release = work / "release";
    const fs::path wrapper = work / "sftp-wrapper";
    put(wrapper,
        "#!/bin/sh\n"
        "if mkdir '" +
            (work / "first").string() +
            "' 2>/dev/null; then\n"
            "  exec /usr/lib/openssh/sftp-server\n"
            "fi\n"
            "touch '" +
            held.string() +
            "'\n"
            "while [ ! -e '" +
            release.string() +
            "' ]; do sleep 0.05; done\n"
            "exec /usr/lib/openssh/sftp-server\n",
        fs::perms(0755));
    // A server of its own whose sftp subsystem is the wrapper above.
    kdtest::SshdFixture sshd("Subsystem sftp " + wrapper.string() + "\n", /*sftp=*/false);
    const fs::path big = work / "big";
    sparse(big, 400ull << 20);

    kdtest::AppInFreshHome a;
    ASSERT_NO_FATAL_FAILURE(kdtest::connect_tab_in_process(a, sshd));
    ASSERT_EQ(a.call("sftp_open", {{"tabId", "t1"}}).size(), 38u);  // a quoted session id
    auto client = kd::get_sftp_client(*a.app->sftp, "t1");
    ASSERT_TRUE(client);
    (*client)->set_lane_open_timeout(std::chrono::hours(1));

    kd::CancelFlag cancel;
    kd::SftpRemoteFs remote(**client);
    // Runs the download on its own thread so the test can cancel it while the second channel is
    // still held.
    auto download = std::async(std::launch::async, [&] {
        kd::DownloadRequest req{remote, big.string(), work / "out", cancel, nullptr};
        return kd::run_sftp_download(req);
    });
    // Waits up to 60 s, 6000 times 10 ms, for the wrapper to show that the second channel was
    // requested.
    for (int i = 0; i < 6000 && !fs::exists(held); ++i) std::this_thread::sleep_for(10ms);
    const bool was_held = fs::exists(held);
    cancel.cancel();
    // Not a measure of speed: the channel is held until after the answer, so an answer that
    // waited for the opener would not come at all.
    const bool answered = download.wait_for(120s) == std::future_status::ready;
    // Releases the held server only after the answer, or its absence, has been recorded.
    put(release, "");
    ASSERT_TRUE(was_held) << "the second channel was never asked for";
    ASSERT_TRUE(answered) << "the cancel waited for the second channel";
    auto r = download.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Transfer cancelled");
    // A cancelled download leaves no output file.
    EXPECT_FALSE(fs::exists(work / "out"));
    a.call("disconnect_ssh", {{"tabId", "t1"}});
}

}  // namespace
