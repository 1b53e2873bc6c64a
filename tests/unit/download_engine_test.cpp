/*
 * Exercises kd::run_sftp_download against an in-memory remote filesystem, checking both of its
 * outcomes. A remote file replaces a local target through a temporary file. A remote folder
 * becomes a ZIP archive that leaves out links, special files and awkward names and reports them as
 * skipped. The Download fixture owns the temporary folder, the fake remote, the cancel flag and
 * the limits, and run() turns each progress report into a Report for later checks. Further tests
 * cover the look-ahead window of file fetches, remote listing caps and the rules for archive entry
 * names.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files/download.hpp"
#include "support/fake_remote_fs.hpp"
#include "support/in_process_app.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kdtest::read_text;
using kdtest::write_text;

using kdtest::FakeRemoteFs;
using kdtest::kDir;
using kdtest::kFile;
using kdtest::kLink;

// Copy of one progress callback, kept so tests can inspect the phase sequence and the final
// skipped list after the download returns.
struct Report {
    std::string phase;
    // Bytes written so far and the expected total, as reported at that moment.
    std::uint64_t sent, total;
    std::vector<std::string> skipped;
};

// Shared state for each test; cases that loop reset remote, limits and the folder themselves,
// because one fixture instance serves every iteration.
struct Download : ::testing::Test {
    kdtest::TempDir tmp;
    fs::path target = tmp / "out";
    FakeRemoteFs remote;
    kd::CancelFlag cancel;
    // Default-constructed limits unless a test lowers one field to hit a specific refusal.
    kd::DownloadLimits limits;
    std::vector<Report> reports;
    // Optional hook called after each report is recorded, so a test can mutate the remote or
    // cancel at a chosen phase.
    std::function<void(const Report&)> on_report;

    // Runs one download into target and checks afterwards that every remote handle opened along
    // the way was closed, on success and failure alike.
    kd::Result<void> run(const std::string& remote_path) {
        // Reports from an earlier run in the same test must not leak into this run's assertions.
        reports.clear();
        kd::DownloadRequest req{remote,
                                remote_path,
                                target,
                                cancel,
                                [this](const kd::DownloadReport& r) {
                                    reports.push_back({std::string(r.phase), r.bytes_sent,
                                                       r.total_bytes, r.skipped_paths});
                                    // Runs after push_back, so the hook sees the same Report that
                                    // later assertions will read.
                                    if (on_report) on_report(reports.back());
                                },
                                limits};
        auto result = kd::run_sftp_download(req);
        // Checked here so every caller gets the leak check without repeating it.
        EXPECT_EQ(remote.open_handles, 0) << "a remote handle was left open";
        return result;
    }

    // Everything in the target's folder: a failed download leaves only what was there.
    std::set<std::string> folder() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            names.insert(e.path().filename().string());
        return names;
    }

    // /srv/r: a.txt, empty/, sub/{b, link}, link2.
    void tree() {
        remote.dir("/srv");
        remote.dir("/srv/r");
        remote.file("/srv/r/a.txt", std::string(150000, 'a'));
        remote.dir("/srv/r/empty");
        remote.dir("/srv/r/sub");
        remote.file("/srv/r/sub/b", "bee");
        // Links are created without a target; the download only sees their type.
        remote.link("/srv/r/sub/link");
        remote.link("/srv/r/link2");
    }

    // Passes only if unzip tests the archive as intact and zipinfo then lists it, returning one
    // entry name per line.
    std::string zip_names() {
        int status = 0;
        std::string out =
            kdtest::run_capture("unzip -tq '" + target.string() + "' >/dev/null && zipinfo -1 '" +
                                    target.string() + "'",
                                &status);
        // A nonzero status means the archive is damaged or missing; the output is printed to help
        // diagnosis.
        EXPECT_EQ(status, 0) << out;
        return out;
    }
};

TEST_F(Download, FileReplacesTheTargetThroughATemporaryFile) {
    std::string data(200000, '\0');
    // Multiplying by 7 and truncating to char cycles through many byte values, including zeros, so
    // a text-only or NUL-terminated copy would show up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    remote.file("/srv/data.bin", data);
    write_text(target, "old");
    limits.max_file_bytes = data.size();  // exactly at the limit is fine
    // With mask 027 a file created as 0666 ends up 0640, which the mode check below expects.
    const mode_t old_mask = ::umask(027);
    auto r = run("/srv/data.bin");
    ::umask(old_mask);
    // The umask is restored before any assertion can return early.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(target), data);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the user's umask, not a private mode
    // Only the target is left, so the temporary file was renamed onto it rather than copied.
    EXPECT_EQ(folder(), std::set<std::string>{"out"});

    // At least preparing, a report carrying the total, a transferring report and complete.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front().phase, "preparing");
    EXPECT_EQ(reports[1].total, data.size());
    const Report& last = reports.back();
    EXPECT_EQ(last.phase, "complete");
    EXPECT_EQ(last.sent, data.size());
    EXPECT_EQ(last.total, data.size());
    // The report just before complete must still be a transfer report, so completion is reported
    // only after the data is in place.
    EXPECT_EQ(reports[reports.size() - 2].phase, "transferring");
}

TEST_F(Download, AFailedWriteLeavesTheTargetAsItWas) {
    // The file is written on a thread of its own: its error must still end the download.
    remote.file("/srv/data.bin", std::string(300000, 'x'));
    write_text(target, "old");
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Caps writes at 100000 bytes, below the 300000-byte file, so the write thread fails partway
    // through.
    small.rlim_cur = 100000;
    // Ignoring SIGXFSZ makes an oversized write return an error instead of ending the test
    // process.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = run("/srv/data.bin");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    // The writer's failure text reaches the result even though it happened on another thread.
    EXPECT_EQ(r.error(), "Write failed: File too large");
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(folder(), std::set<std::string>{"out"});
}

TEST_F(Download, FolderBecomesAnArchiveWithoutItsLinks) {
    tree();
    // Repeated trailing slashes must not change the archive's top folder name, which is still r.
    auto r = run("/srv/r//");
    ASSERT_TRUE(r) << r.error();
    // Depth first, each folder before its contents, children in reverse listing order.
    EXPECT_EQ(zip_names(), "r/\nr/sub/\nr/sub/b\nr/empty/\nr/a.txt\n");
    EXPECT_EQ(reports.back().skipped,
              (std::vector<std::string>{"/srv/r/sub/link", "/srv/r/link2"}));
    // Only file contents count: 150000 from a.txt plus 3 from sub/b, with links and folders adding
    // nothing.
    EXPECT_EQ(reports.back().sent, 150003u);
    EXPECT_EQ(folder(), std::set<std::string>{"out"});
}

TEST_F(Download, RefusalsLeaveTheTargetAndNoTemporaryFile) {
    struct Case {
        const char* name;
        std::function<void(Download&)> setup;
        std::string remote_path;
        std::string error;
    };
    // Each case sets up one fault on a fresh tree and names the exact error text expected.
    const Case cases[] = {
        {"root socket", [](Download& t) { t.remote.nodes["/srv/r/sock"].mode = 0140755; },
         "/srv/r/sock", "Unsupported remote file type: /srv/r/sock"},
        {"no permissions", [](Download& t) { t.remote.nodes["/srv/r/a.txt"].mode = 0; },
         "/srv/r/a.txt", "Unsupported remote file type: /srv/r/a.txt"},
        {"root link", [](Download&) {}, "/srv/r/link2", "Cannot download a symbolic link"},
        // A name that could reach out of the archive ends the download.
        {"child climbing out",
         [](Download& t) { t.remote.nodes["/srv/r/sub"].odd_names = {"../up"}; }, "/srv/r",
         "Unsafe archive entry name: \"../up\""},
        {"absolute child",
         [](Download& t) { t.remote.nodes["/srv/r"].odd_names = {"/etc/passwd"}; }, "/srv/r",
         "Unsafe archive entry name: \"/etc/passwd\""},
        {"empty child", [](Download& t) { t.remote.nodes["/srv/r"].odd_names = {""}; }, "/srv/r",
         "Unsafe archive entry name: \"\""},
        // A folder's name heads every entry of its archive.
        {"root folder with a colon", [](Download& t) { t.remote.dir("/srv/a:b"); }, "/srv/a:b",
         "Unsafe archive entry name: \"a:b\""},
        {"only slashes", [](Download&) {}, "///", "Unsafe archive entry name: \"\""},
        {"missing", [](Download&) {}, "/srv/nope", "Cannot inspect /srv/nope: No such file"},
        {"too big", [](Download& t) { t.limits.max_file_bytes = 149999; }, "/srv/r",
         "File exceeds the 500 MB download limit: /srv/r/a.txt"},
        {"too deep", [](Download& t) { t.limits.max_depth = 0; }, "/srv/r",
         "Directory tree too deep (over 100 levels)"},
        {"too many in all", [](Download& t) { t.limits.max_entries = 6; }, "/srv/r",
         "Directory metadata exceeds the download limit"},
        {"too much path text", [](Download& t) { t.limits.max_path_bytes = 60; }, "/srv/r",
         "Directory metadata exceeds the download limit"},
        {"one listing too large",
         [](Download& t) {
             // The generated names push /srv/r's single listing past six, which is reported
             // differently from the total cap.
             t.remote.nodes["/srv/r"].generated_names = 3;
             t.limits.max_entries = 6;
         },
         "/srv/r", "Directory contains too many entries"},
        {"list fails",
         [](Download& t) { t.remote.nodes["/srv/r/sub"].list_error = "Permission denied"; },
         "/srv/r", "Cannot list /srv/r/sub: Permission denied"},
        {"open fails",
         [](Download& t) { t.remote.nodes["/srv/r/a.txt"].open_error = "Permission denied"; },
         "/srv/r", "Cannot open /srv/r/a.txt: Permission denied"},
        {"read fails",
         [](Download& t) { t.remote.nodes["/srv/r/a.txt"].read_error = "Connection lost"; },
         "/srv/r/a.txt", "Read failed: Connection lost"},
        {"size changed", [](Download& t) { t.remote.nodes["/srv/r/a.txt"].size = 5; }, "/srv/r",
         "Remote file size changed during download: /srv/r/a.txt (expected 5, received 150000)"},
        {"target is a folder",
         [](Download& t) {
             // The target is replaced by an empty folder, which the download refuses to overwrite.
             fs::remove(t.target);
             fs::create_directory(t.target);
         },
         "/srv/r/sub/b", "destination not permitted"},
        {"target is a link",
         [](Download& t) {
             fs::remove(t.target);
             write_text(t.tmp / "linked", "kept");
             // The target becomes a link to another file; the refusal must leave both the link and
             // the file it points to alone.
             fs::create_symlink(t.tmp / "linked", t.target);
         },
         "/srv/r/sub/b", "destination not permitted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting remote, limits and the folder keeps one case's setup from affecting the next.
        remote = FakeRemoteFs();
        limits = kd::DownloadLimits();
        for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
        tree();
        // Written before setup, so cases that replace the target with a folder or link override
        // it.
        write_text(target, "old");
        c.setup(*this);
        // Taken after setup, so whatever the case placed in the folder counts as the expected
        // state.
        const std::set<std::string> before = folder();
        auto r = run(c.remote_path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(folder(), before);
        // symlink_status does not follow the link, so the content check runs only when the target
        // is still a plain file.
        if (fs::is_regular_file(fs::symlink_status(target))) {
            EXPECT_EQ(read_text(target), "old");
        }
    }
}

// Names legal on the server that a ZIP reader could misread, and FIFOs, sockets and devices,
// are left out of a folder's archive and listed, as links are.
TEST_F(Download, OddNamesAndSpecialFilesAreLeftOutOfAnArchiveAndListed) {
    // Runs once with names only and once with attributes in the listing, because the download may
    // learn each child's type either way.
    for (bool listing_attrs : {false, true}) {
        SCOPED_TRACE(listing_attrs ? "listing with attributes" : "names only");
        remote = FakeRemoteFs();
        remote.listing_attrs = listing_attrs;
        tree();
        const std::vector<std::string> odd = {"/srv/r/app-2024-05-01T10:00:00.log",
                                              "/srv/r/sub/back\\slash", "/srv/r/line\nfeed",
                                              "/srv/r/sub/c1\xc2\x85"};
        for (const auto& p : odd) remote.file(p, "odd");
        // FIFO and character-device type bits, plus a socket under sub, cover the special kinds
        // that are skipped.
        remote.nodes["/srv/r/fifo"].mode = 0010644;
        remote.nodes["/srv/r/sub/sock"].mode = 0140755;
        remote.nodes["/srv/r/null"].mode = 0020666;
        auto r = run("/srv/r");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(zip_names(), "r/\nr/sub/\nr/sub/b\nr/empty/\nr/a.txt\n");
        std::vector<std::string> skipped = reports.back().skipped;
        // Sorted on both sides because the test checks which paths are skipped, not the order they
        // were found in.
        std::sort(skipped.begin(), skipped.end());
        std::vector<std::string> expected = odd;
        expected.insert(expected.end(), {"/srv/r/sub/link", "/srv/r/link2", "/srv/r/fifo",
                                         "/srv/r/sub/sock", "/srv/r/null"});
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(skipped, expected);
        // The odd-named files are skipped, so the byte count stays the same as for the plain tree.
        EXPECT_EQ(reports.back().sent, 150003u);
        // Removed so the second pass writes a new archive instead of finding one already there.
        fs::remove(target);
    }
}

// A single file's remote name is not used here: the user chose the local path.
TEST_F(Download, AFileWhoseNameAnArchiveCouldNotHoldDownloads) {
    // The same names that a folder's archive would skip download fine as a single file.
    for (const std::string name :
         {"app-2024-05-01T10:00:00.log", "back\\slash", "line\nfeed", "esc\x1b"}) {
        SCOPED_TRACE(name);
        remote.file("/srv/" + name, "log of " + name);
        auto r = run("/srv/" + name);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_text(target), "log of " + name);
        // A single-file download never reports skipped paths.
        EXPECT_TRUE(reports.back().skipped.empty());
    }
    EXPECT_EQ(folder(), std::set<std::string>{"out"});
}

TEST_F(Download, ACancelAtAnyRequestLeavesTheTargetAsItWas) {
    tree();
    // The first run only counts remote requests, so every later cancel point can be visited.
    std::size_t requests = 0;
    remote.on_request = [&](const std::string&, const std::string&) { ++requests; };
    ASSERT_TRUE(run("/srv/r"));
    const std::size_t total = requests;
    // More than ten requests shows the tree produces enough steps for the sweep to be meaningful.
    ASSERT_GT(total, 10u);
    for (std::size_t k = 1; k <= total; ++k) {
        SCOPED_TRACE(k);
        write_text(target, "old");
        // A fresh flag for each k, because a flag that has been cancelled stays cancelled.
        kd::CancelFlag flag;
        std::size_t seen = 0;
        remote.on_request = [&](const std::string&, const std::string&) {
            // Cancels exactly at the kth request, from inside the remote call itself.
            if (++seen == k) flag.cancel();
        };
        // No progress callback is needed here; the check is on the result and the folder.
        kd::DownloadRequest req{remote, "/srv/r", target, flag, nullptr, limits};
        auto r = kd::run_sftp_download(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Transfer cancelled");
        EXPECT_EQ(read_text(target), "old");
        EXPECT_EQ(folder(), std::set<std::string>{"out"});
        // Checked here because this request bypasses run(), which usually does the handle check.
        EXPECT_EQ(remote.open_handles, 0);
    }
    // After the rename a cancel changes nothing.
    remote.on_request = nullptr;
    on_report = [&](const Report& r) {
        // The complete report comes after the rename, so setting the fixture's flag then must not
        // make the result a failure.
        if (r.phase == "complete") cancel.cancel();
    };
    EXPECT_TRUE(run("/srv/r"));
}

TEST_F(Download, ChangesAfterThePlanAreCaught) {
    struct Case {
        const char* name;
        std::string path;  // changed once the transfer begins
        std::uint32_t mode;
        std::string error;  // empty: succeeds
    };
    // Each case changes one path's type at the first transferring report, after the tree has
    // already been listed.
    const Case cases[] = {
        {"file became a link", "/srv/r/sub/b", kLink, ""},
        {"file became a FIFO", "/srv/r/sub/b", 0010644, ""},
        {"folder became a FIFO", "/srv/r/sub", 0010644, "Remote directory changed during download"},
        {"folder became a link", "/srv/r/sub", kLink, "Source changed to a symbolic link"},
        {"root became a link", "/srv/r", kLink, "Source changed to a symbolic link"},
        {"folder became a file", "/srv/r/empty", kFile, "Remote directory changed during download"},
        {"file became a folder", "/srv/r/a.txt", kDir,
         "Remote file changed or exceeds the 500 MB download limit"},
    };
    for (const Case& c : cases)
        for (bool listing_attrs : {false, true}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(listing_attrs ? "listing with attributes" : "names only");
            remote = FakeRemoteFs();
            remote.listing_attrs = listing_attrs;
            tree();
            on_report = [&](const Report& r) {
                // Triggered by the phase rather than a request count, so it fires once the plan is
                // made in both listing modes.
                if (r.phase == "transferring") remote.nodes[c.path].mode = c.mode;
            };
            auto r = run("/srv/r");
            if (c.error.empty()) {
                ASSERT_TRUE(r) << r.error();
                EXPECT_EQ(
                    reports.back().skipped,
                    (std::vector<std::string>{"/srv/r/sub/link", "/srv/r/link2", "/srv/r/sub/b"}));
                EXPECT_EQ(zip_names(), "r/\nr/sub/\nr/empty/\nr/a.txt\n");
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), c.error);
            }
            fs::remove(target);
            // Nothing may remain after a failure, and after a success the archive was just
            // removed.
            EXPECT_TRUE(folder().empty());
        }

    // The root changing kind between its first two looks.
    remote = FakeRemoteFs();
    tree();
    on_report = nullptr;
    int looks = 0;
    remote.on_request = [&](const std::string& op, const std::string& p) {
        // The second lstat of the root swaps it for a file, between the looks that decide and then
        // confirm its type.
        if (op == "lstat" && p == "/srv/r" && ++looks == 2) remote.file("/srv/r", "now a file");
    };
    EXPECT_EQ(run("/srv/r").error(), "Source type changed during download");
}

TEST_F(Download, FilesListedAsRegularAreLookedAtOnlyBeforeTheirRead) {
    tree();
    // With types in the listing, files need only the one lstat taken just before they are read.
    remote.listing_attrs = true;
    std::map<std::string, int> looks;
    remote.on_request = [&](const std::string& op, const std::string& p) {
        if (op == "lstat") ++looks[p];
    };
    ASSERT_TRUE(run("/srv/r"));
    EXPECT_EQ(zip_names(), "r/\nr/sub/\nr/sub/b\nr/empty/\nr/a.txt\n");
    // The root is looked at three times and each subfolder twice, while files and links are looked
    // at once each.
    EXPECT_EQ(looks, (std::map<std::string, int>{{"/srv/r", 3},
                                                 {"/srv/r/a.txt", 1},
                                                 {"/srv/r/empty", 2},
                                                 {"/srv/r/link2", 1},
                                                 {"/srv/r/sub", 2},
                                                 {"/srv/r/sub/b", 1},
                                                 {"/srv/r/sub/link", 1}}));
}

// Records how many files are started ahead of the one being read.
struct WindowFs : FakeRemoteFs {
    // live is the current count and most is the highest it reached.
    int live = 0, most = 0;
    std::map<std::string, int> live_at_start;

    struct Fetch : kd::RemoteFileFetch {
        WindowFs& fs;
        std::string path;
        Fetch(WindowFs& f, std::string p) : fs(f), path(std::move(p)) {
            fs.most = std::max(fs.most, ++fs.live);
            // A value of 1 means this path started while no other fetch was alive.
            fs.live_at_start[path] = fs.live;
        }
        // Lowered on destruction, so a fetch dropped by a cancel still counts as released.
        ~Fetch() override { --fs.live; }
        kd::Result<kd::RemoteAttrs> attrs() override { return fs.lstat(path); }
        kd::Result<std::unique_ptr<kd::RemoteFileReader>> open() override {
            return fs.open_read(path);
        }
    };
    // Ignores the second argument and always hands back a counting Fetch.
    std::unique_ptr<kd::RemoteFileFetch> fetch(const std::string& path, std::uint64_t) override {
        return std::make_unique<Fetch>(*this, path);
    }
};

TEST(DownloadWindow, SmallFilesGoAheadTogetherAndALargeOneAlone) {
    kdtest::TempDir tmp;
    WindowFs remote;
    remote.dir("/w");
    for (int i = 0; i < 100; ++i) remote.file("/w/s" + std::to_string(100 + i), "small");
    // 3 << 20 is 3145728 bytes, large enough that the big file gets a window to itself.
    remote.file("/w/big", std::string(3 << 20, 'b'));
    kd::CancelFlag cancel;
    // Limits are left at their defaults; the target is a .zip file inside the test's own temporary
    // folder.
    kd::DownloadRequest req{remote, "/w", tmp / "w.zip", cancel, nullptr};
    ASSERT_TRUE(kd::run_sftp_download(req));
    // The 100 small files never have more than 32 fetches alive at once.
    EXPECT_EQ(remote.most, 32);
    EXPECT_EQ(remote.live_at_start["/w/big"], 1);  // over the window's bytes: started alone
    EXPECT_EQ(remote.live, 0);
    EXPECT_EQ(remote.open_handles, 0);

    // A cancel while files are started ahead leaves none of them behind.
    int reads = 0;
    remote.on_request = [&](const std::string& op, const std::string&) {
        // The 50th read comes while small files are already started ahead, so cancelling then
        // tests the cleanup of unfinished fetches.
        if (op == "read" && ++reads == 50) cancel.cancel();
    };
    auto r = kd::run_sftp_download(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Transfer cancelled");
    EXPECT_EQ(remote.live, 0);
    EXPECT_EQ(remote.open_handles, 0);
    // The only entry is the archive from the first run; the cancelled run left no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(Download, DepthLimitListsTheLastLevelAndTakesItsFiles) {
    remote.dir("/d");
    remote.dir("/d/1");
    remote.dir("/d/1/2");
    remote.file("/d/1/2/f", "x");
    // A depth of 2 allows /d/1/2 to be listed and its file f to be taken.
    limits.max_depth = 2;
    ASSERT_TRUE(run("/d"));
    EXPECT_EQ(zip_names(), "d/\nd/1/\nd/1/2/\nd/1/2/f\n");
    // A folder one level deeper than the limit allows makes the same tree fail.
    remote.dir("/d/1/2/3");
    EXPECT_EQ(run("/d").error(), "Directory tree too deep (over 100 levels)");
}

TEST_F(Download, AFolderThatVanishesBeforeTheTemporaryFileIsReported) {
    remote.file("/f", "x");
    fs::create_directory(tmp / "gone");
    target = tmp / "gone" / "out";
    // Every remote request deletes the target's parent folder, so it is gone before the local
    // temporary file is made.
    remote.on_request = [&](const std::string&, const std::string&) {
        fs::remove_all(tmp / "gone");
    };
    EXPECT_EQ(run("/f").error(), "Cannot create download: No such file or directory");
}

TEST(ListRemoteEntries, StopsReadingAfterOneNameTooMany) {
    FakeRemoteFs remote;
    remote.dir("/big");
    // 50 names more than the cap of 100000, so reading can stop long before the end.
    remote.nodes["/big"].generated_names = 100'050;
    auto r = kd::list_remote_entries(remote, "/big", 100'000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Directory contains too many entries");
    // 100003 entries read 100 at a time take 1001 batches; the remaining names are never fetched.
    EXPECT_EQ(remote.batches_read, 1001u);  // "." and ".." plus 100,001 names, 100 a batch
    EXPECT_EQ(remote.open_handles, 0);

    // Exactly at the cap, the listing succeeds.
    remote.nodes["/big"].generated_names = 100'000;
    auto all = kd::list_remote_entries(remote, "/big", 100'000);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 100'000u);
    // The dot entries are left out; generated names start at n0.
    EXPECT_EQ(all->front().name, "n0");
}

TEST(EntryName, RefusesWhatCannotBeOneName) {
    const std::vector<std::string> accepted = {
        "a", "a b", "\xc3\xbc.txt", std::string(255, 'x'), "\"q\"", "...", "\xff"};
    for (const std::string& ok : accepted) EXPECT_TRUE(kd::validate_entry_name(ok)) << ok;
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case refused[] = {
        {"", R"("")"},
        {".", R"(".")"},
        {"..", R"("..")"},
        {std::string(256, 'x'), "\"" + std::string(256, 'x') + "\""},
        {"a/b", R"("a/b")"},
        {"C:x", R"("C:x")"},
        {"a\\b", R"("a\\b")"},
        {"say \"hi\":", R"("say \"hi\":")"},
        {"t\tr\rn\n", R"("t\tr\rn\n")"},
        {std::string("nul\0", 4), R"("nul\0")"},
        {"esc\x1b", R"("esc\u{1b}")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"c1\xc2\x85", R"("c1\u{85}")"},
        {"bad\xff:", "\"bad\xef\xbf\xbd:\""},
    };
    for (const Case& c : refused) {
        auto r = kd::validate_entry_name(c.name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), "Unsafe archive entry name: " + c.shown);
    }

    // Inside a folder: what could leave the archive ends the download, what a reader could
    // misread is left out.
    using kd::EntryNameUse;
    // Inside a folder, C:x and a backslash are skipped, but a colon followed by a slash, as in
    // a:/b, is refused.
    const std::pair<std::string, EntryNameUse> uses[] = {
        {"a", EntryNameUse::Take},
        {"...", EntryNameUse::Take},
        {std::string(255, 'x'), EntryNameUse::Take},
        {"C:x", EntryNameUse::Skip},
        {"a\\b", EntryNameUse::Skip},
        {"line\nfeed", EntryNameUse::Skip},
        {std::string("nul\0", 4), EntryNameUse::Skip},
        {"c1\xc2\x85", EntryNameUse::Skip},
        {"", EntryNameUse::Refuse},
        {".", EntryNameUse::Refuse},
        {"..", EntryNameUse::Refuse},
        {"../x", EntryNameUse::Refuse},
        {"/abs", EntryNameUse::Refuse},
        {"a:/b", EntryNameUse::Refuse},
        {std::string(256, 'x'), EntryNameUse::Refuse},
    };
    for (const auto& [name, use] : uses) EXPECT_EQ(kd::entry_name_use(name), use) << name;
}

}  // namespace
