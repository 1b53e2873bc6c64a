/*
 * Checks how a transfer report becomes JSON text, the event name it is sent under, the display
 * name taken from a path, and the download reporter that throttles reports. The payloads are
 * compared as whole strings, so key order, escaping and number formatting all count. The Reporter
 * helper wraps a DownloadProgressReporter with a clock it sets by hand and keeps every payload it
 * emits, so each test drives it with at() calls and finish_failed() and then reads the events back
 * in order.
 */
#include "files/transfer_progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The upload payload has no phase or skipped_paths keys; direction was never set and still comes
// out as "upload". The quote inside file_name is escaped, and the largest 64-bit total is printed
// in full.
TEST(TransferProgress, PayloadKeysComeInByteOrder) {
    kd::TransferProgress up;
    up.bytes_sent = 5;
    up.file_name = "a \"b\".txt";
    up.session_id = "s";
    up.status = kd::TransferStatus::Done;
    up.tab_id = "t";
    up.total_bytes = 18446744073709551615ull;
    up.transfer_id = "x";
    EXPECT_EQ(
        kd::transfer_progress_json(up),
        R"({"bytes_sent":5,"direction":"upload","file_name":"a \"b\".txt","session_id":"s",)"
        R"("status":"done","tab_id":"t","total_bytes":18446744073709551615,"transfer_id":"x"})");

    // The copy keeps every upload field, so the only differences are the direction, the phase and
    // the skipped paths, each slotted into its byte-order place among the other keys.
    kd::TransferProgress down = up;
    down.direction = kd::TransferDirection::Download;
    down.phase = "transferring";
    down.skipped_paths = std::vector<std::string>{"/r/l1", "/r/l2"};
    down.status = kd::TransferStatus::Cancelled;
    EXPECT_EQ(
        kd::transfer_progress_json(down),
        R"({"bytes_sent":5,"direction":"download","file_name":"a \"b\".txt","phase":"transferring",)"
        R"("session_id":"s","skipped_paths":["/r/l1","/r/l2"],"status":"cancelled","tab_id":"t",)"
        R"("total_bytes":18446744073709551615,"transfer_id":"x"})");

    // The name is "sftp-", the direction word, "-progress-" and then the tab id as given.
    EXPECT_EQ(kd::transfer_event_name(kd::TransferDirection::Upload, "tab-1"),
              "sftp-upload-progress-tab-1");
    EXPECT_EQ(kd::transfer_event_name(kd::TransferDirection::Download, "tab-1"),
              "sftp-download-progress-tab-1");
}

TEST(TransferProgress, DisplayNameIsTheLastNameOfThePath) {
    struct Case {
        const char* path;
        const char* seps;
        const char* name;
    };
    // Trailing separators are skipped ("dir//" gives "dir"), a path with no separator is its own
    // name, and an empty or all-separator path gives "". A backslash only splits when it is in
    // seps: "a\\b" stays whole under "/", but under "/\\" the name of "/tmp/a\\b.txt" is "b.txt".
    for (const Case& c :
         {Case{"/home/u/dir//", "/", "dir"}, Case{"plain", "/", "plain"}, Case{"///", "/", ""},
          Case{"", "/", ""}, Case{"/r/a\\b", "/", "a\\b"}, Case{"/tmp/a\\b.txt", "/\\", "b.txt"}})
        EXPECT_EQ(kd::display_file_name(c.path, c.seps), c.name) << c.path;
}

// Feeds reports at chosen times and keeps the payloads emitted.
struct Reporter {
    // The reporter reads this through its clock callback, so each at() moves time before it
    // reports; all times are offsets from the same base.
    Clock::time_point now = Clock::time_point{} + 1h;
    std::vector<std::string> events;
    // Declared after now and events, which its callbacks read and append to, so both exist before
    // the reporter is built.
    kd::DownloadProgressReporter r{base(), [this](const std::string& j) { events.push_back(j); },
                                   [this] { return now; }};

    static kd::TransferProgress base() {
        kd::TransferProgress p;
        p.file_name = "f";
        p.session_id = "s";
        p.tab_id = "t";
        p.transfer_id = "x";
        return p;
    }
    // Each report has a total of 100 bytes; only the phase, the bytes sent and the skipped list
    // change from call to call.
    void at(std::chrono::milliseconds t, std::string_view phase, std::uint64_t sent,
            const std::vector<std::string>& skipped = {}) {
        now = Clock::time_point{} + 1h + t;
        r.report({phase, sent, 100, skipped});
    }
};

// Trace: the 0 ms report is emitted as the first of its phase; the 50 and 99 ms reports are held
// back; the 100 ms report is emitted with both skipped paths; 101 ms starts a new phase and goes
// out at once with 10 bytes; 150 ms is held back. That gives three events.
TEST(DownloadProgressReporter, ThrottlesWithinAPhaseAndKeepsTheLatestValues) {
    Reporter rep;
    rep.at(0ms, kd::kPhasePreparing, 0);            // first of its phase
    rep.at(50ms, kd::kPhasePreparing, 0, {"/l1"});  // new skipped path waits
    rep.at(99ms, kd::kPhasePreparing, 0, {"/l1", "/l2"});
    rep.at(100ms, kd::kPhasePreparing, 0, {"/l1", "/l2"});      // 100 ms: emitted, with both
    rep.at(101ms, kd::kPhaseTransferring, 10, {"/l1", "/l2"});  // new phase: at once
    rep.at(150ms, kd::kPhaseTransferring, 20, {"/l1", "/l2"});
    ASSERT_EQ(rep.events.size(), 3u);
    EXPECT_NE(rep.events[0].find(
                  R"("phase":"preparing","session_id":"s","skipped_paths":[],"status":"progress")"),
              std::string::npos);
    EXPECT_NE(rep.events[1].find(R"("skipped_paths":["/l1","/l2"])"), std::string::npos);
    EXPECT_NE(rep.events[2].find(R"("bytes_sent":10,)"), std::string::npos);

    // A failure carries the suppressed report's values; only the exact text means cancelled.
    rep.r.finish_failed("Read failed: Transfer cancelled");
    // The first message only contains the cancel text and gives "error"; this one is exactly that
    // text and gives "cancelled". Both are emitted without waiting for the throttle.
    rep.r.finish_failed("Transfer cancelled");
    ASSERT_EQ(rep.events.size(), 5u);
    // The held-back 150 ms report (20 bytes, transferring) supplies the values of the failure
    // event.
    EXPECT_EQ(
        rep.events[3],
        R"({"bytes_sent":20,"direction":"download","file_name":"f","phase":"transferring","session_id":"s",)"
        R"("skipped_paths":["/l1","/l2"],"status":"error","tab_id":"t","total_bytes":100,"transfer_id":"x"})");
    EXPECT_NE(rep.events[4].find(R"("status":"cancelled")"), std::string::npos);
}

TEST(DownloadProgressReporter, CompleteIsDoneAndAnEarlyFailureHasNoPhase) {
    Reporter rep;
    // With no report yet, the failure carries zero bytes and an empty phase string.
    rep.r.finish_failed("Cannot inspect /x: No such file");
    rep.at(0ms, kd::kPhaseTransferring, 100);
    // Only 1 ms after the previous event, yet it is emitted because the phase changes; the
    // complete phase gives status "done".
    rep.at(1ms, kd::kPhaseComplete, 100);
    ASSERT_EQ(rep.events.size(), 3u);
    EXPECT_NE(
        rep.events[0].find(R"("bytes_sent":0,"direction":"download","file_name":"f","phase":"",)"),
        std::string::npos);
    EXPECT_NE(rep.events[0].find(R"("status":"error")"), std::string::npos);
    EXPECT_NE(rep.events[2].find(
                  R"("phase":"complete","session_id":"s","skipped_paths":[],"status":"done")"),
              std::string::npos);
}

}  // namespace
