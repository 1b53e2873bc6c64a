/*
 * Tests the registry that hands out transfer ids with their cancel flags, and the blocking
 * download body that walks a tree on a fake remote file system, writes a zip archive locally and
 * reports progress to an event sink. Recorder parses each payload into an ordered JSON object, so
 * the tests can check key order as well as values. The DownloadBody fixture gives each test a temp
 * folder, a fake remote, a cancel flag and a recorder, and run() ties them into one job.
 */
#include "files/transfers.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_remote_fs.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The id is 36 characters long and changes when upper-cased, so it has letters. The upper-cased
// copy, an unknown id and a repeated cancel change nothing else. A second registration gets its
// own id and its own flag, and once a registration goes out of scope the registry is empty.
TEST(TransferRegistry, CancelSetsOnlyTheExactIdAndEndsWithTheTransfer) {
    kd::TransferRegistry m;
    std::string id;
    {
        kd::TransferRegistration t(m);
        id = t.id();
        ASSERT_EQ(id.size(), 36u);
        std::string upper = id;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ASSERT_NE(upper, id);
        m.cancel(upper);
        m.cancel("never-issued");
        EXPECT_FALSE(t.cancel().cancelled());
        m.cancel(id);
        m.cancel(id);
        EXPECT_TRUE(t.cancel().cancelled());
        kd::TransferRegistration other(m);
        EXPECT_NE(other.id(), id);
        EXPECT_FALSE(other.cancel().cancelled());
    }
    EXPECT_TRUE(m.empty());
    m.cancel(id);  // after the end: nothing to do
}

struct Recorder : kd::EventSink {
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    // Every payload must be valid JSON, or parse throws and the test fails.
    bool emit(const std::string& name, const std::string& payload) override {
        events.emplace_back(name, nlohmann::ordered_json::parse(payload));
        return false;  // a failed emit must not stop the download
    }
};

struct DownloadBody : ::testing::Test {
    kdtest::TempDir tmp;
    kdtest::FakeRemoteFs remote;
    kd::CancelFlag cancel;
    Recorder sink;

    // The archive goes to out.zip in the temp folder, and the job uses the fixture's cancel flag.
    kd::Result<void> run(const std::string& remote_path) {
        kd::DownloadJob job{"tab-1", remote_path, "sess", "xfer", tmp / "out.zip", cancel};
        return kd::download_blocking_body(job, remote, sink);
    }
};

// One 300000-byte file and one link under /srv/d. The trailing slash on the path still gives the
// display name "d", and the link is skipped and listed in skipped_paths.
TEST_F(DownloadBody, EventsRunFromPreparingToOneDone) {
    remote.dir("/srv");
    remote.dir("/srv/d");
    remote.file("/srv/d/f", std::string(300000, 'z'));
    remote.link("/srv/d/l");
    ASSERT_TRUE(run("/srv/d/"));

    ASSERT_GE(sink.events.size(), 3u);
    // Every event has exactly these ten keys, in this byte order.
    const std::vector<std::string> keys = {"bytes_sent",  "direction",     "file_name", "phase",
                                           "session_id",  "skipped_paths", "status",    "tab_id",
                                           "total_bytes", "transfer_id"};
    std::vector<std::string> phases;
    for (const auto& [name, p] : sink.events) {
        EXPECT_EQ(name, "sftp-download-progress-tab-1");
        std::vector<std::string> got;
        for (const auto& [k, _] : p.items()) got.push_back(k);
        EXPECT_EQ(got, keys);
        EXPECT_EQ(p["file_name"], "d");
        EXPECT_EQ(p["transfer_id"], "xfer");
        EXPECT_EQ(p["session_id"], "sess");
        EXPECT_EQ(p["direction"], "download");
        // Runs of the same phase count once, so the phases must appear in exactly this order with
        // none repeated later.
        if (phases.empty() || phases.back() != p["phase"]) phases.push_back(p["phase"]);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "transferring", "complete"}));
    const auto& done = sink.events.back().second;
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["bytes_sent"], 300000);
    EXPECT_EQ(done["total_bytes"], 300000);
    EXPECT_EQ(done["skipped_paths"], nlohmann::ordered_json::array({"/srv/d/l"}));
    // Only the last event is final; every one before it is "progress".
    for (std::size_t i = 0; i + 1 < sink.events.size(); ++i)
        EXPECT_EQ(sink.events[i].second["status"], "progress");
}

TEST_F(DownloadBody, AFailureEndsWithOneFinalEvent) {
    struct Case {
        const char* remote_path;
        bool cancel_in_walk;
        const char* status;
        const char* error;
    };
    // The walk is cancelled while it opens a directory; "///" has an empty last name, which is
    // refused as an archive entry; a missing path fails when it is inspected. Each fails before
    // any byte is sent.
    const Case cases[] = {
        {"/srv/d", true, "cancelled", "Transfer cancelled"},
        {"///", false, "error", "Unsafe archive entry name: \"\""},
        {"/srv/missing", false, "error", "Cannot inspect /srv/missing: No such file"},
    };
    remote.dir("/srv/d");
    remote.file("/srv/d/f", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote_path);
        sink.events.clear();
        kd::CancelFlag flag;
        // Called for each remote operation, so the flag is set during the walk rather than before
        // the job starts.
        remote.on_request = [&](const std::string& op, const std::string&) {
            if (c.cancel_in_walk && op == "opendir") flag.cancel();
        };
        kd::DownloadJob job{"tab-1", c.remote_path, "sess", "xfer", tmp / "out.zip", flag};
        auto r = kd::download_blocking_body(job, remote, sink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        ASSERT_FALSE(sink.events.empty());
        const auto& last = sink.events.back().second;
        EXPECT_EQ(last["status"], c.status);
        EXPECT_EQ(last["phase"], "preparing");
        EXPECT_EQ(last["bytes_sent"], 0);
        for (std::size_t i = 0; i + 1 < sink.events.size(); ++i)
            EXPECT_EQ(sink.events[i].second["status"], "progress");
        // No partial archive is left behind in the output folder after a failure.
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
}

}  // namespace
