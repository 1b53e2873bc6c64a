// The remote command runner's collection, fed scripted channel messages, and how the tools
// read its outcome.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "remote/crontab.hpp"
#include "remote/exec.hpp"

namespace {

using kd::remote::ExecOutcome;
using kd::remote::OutputCollector;

// One message of the channel, or the deadline.
struct Msg {
    enum Kind { Out, Err, Status, Eof, Close, Timeout } kind;
    std::string bytes = {};
    std::uint32_t status = 0;
};

Msg out(std::string b) { return {Msg::Out, std::move(b)}; }
Msg err(std::string b) { return {Msg::Err, std::move(b)}; }
Msg status(std::uint32_t s) { return {Msg::Status, {}, s}; }
const Msg kEof{Msg::Eof}, kClose{Msg::Close}, kTimeout{Msg::Timeout};

// The run's result as the tools see it: the output text or "ERR: " and the error.
std::string run(const std::vector<Msg>& script, std::size_t cap = kd::remote::MAX_EXEC_OUTPUT) {
    OutputCollector c(cap);
    for (const auto& m : script) {
        switch (m.kind) {
            case Msg::Out:
                c.data(m.bytes, false);
                break;
            case Msg::Err:
                c.data(m.bytes, true);
                break;
            case Msg::Status:
                c.exit_status(m.status);
                break;
            case Msg::Eof:
                break;  // the run goes on to the close
            case Msg::Close:
                c.closed();
                break;
            case Msg::Timeout:
                c.timed_out();
                break;
        }
    }
    if (!c.finished()) return "<unfinished>";
    auto r = c.take().and_then(kd::remote::command_output);
    return r ? *r : "ERR: " + r.error();
}

TEST(RemoteExec, CollectionOutcomes) {
    struct Case {
        const char* name;
        std::vector<Msg> script;
        std::string result;
    };
    const Case cases[] = {
        {"plain", {out("a\n"), out("b\n"), kEof, status(0), kClose}, "a\nb\n"},
        {"status after end-of-file still counts",
         {out("data"), kEof, status(2), kClose},
         "ERR: Command exited with status 2: data"},
        {"status before end-of-file with stderr",
         {err("  oops: no\n"), status(2), kEof, kClose},
         "ERR: Command exited with status 2: oops: no"},
        {"a later status replaces an earlier one", {status(3), status(0), kClose}, ""},
        {"status 0 with stderr", {out("x"), err("warning"), status(0), kClose}, "x"},
        {"no status at all", {out("partial"), kEof, kClose}, "partial"},
        {"nothing before the close", {kClose}, ""},
        {"invalid UTF-8",
         {out("ok\xff"), status(0), kClose},
         "ERR: Invalid UTF-8 in command output: invalid utf-8 sequence of 1 bytes from index 2"},
        {"cut-off UTF-8",
         {out("\xe2\x82"), kClose},
         "ERR: Invalid UTF-8 in command output: incomplete utf-8 byte sequence from index 0"},
        {"the status goes before the UTF-8 check",
         {out("\xff"), status(1), kClose},
         "ERR: Command exited with status 1: \xEF\xBF\xBD"},
        // "2>&1" puts the tool's complaint on standard output; standard error goes first.
        {"a failure says what the command printed",
         {out("sh: 1: crontab: not found\n"), status(127), kClose},
         "ERR: Command exited with status 127: sh: 1: crontab: not found"},
        {"standard error before standard output",
         {out("partial"), err("real reason"), status(1), kClose},
         "ERR: Command exited with status 1: real reason"},
        {"a long output is cut",
         {out(" " + std::string(999, 'x') + "\xC3\xA9" + std::string(5000, 'y')), status(2),
          kClose},
         "ERR: Command exited with status 2: " + std::string(999, 'x') + "\xE2\x80\xA6"},
        {"invalid UTF-8 in stderr shows as U+FFFD",
         {err("bad \xff byte"), status(4), kClose},
         "ERR: Command exited with status 4: bad \xEF\xBF\xBD byte"},
        {"time-out", {out("half"), kEof, kTimeout}, "ERR: Command timed out"},
        {"time-out with only white space on stderr",
         {err(" \n\t"), kTimeout},
         "ERR: Command timed out"},
        {"time-out with stderr",
         {err("still busy\n"), kTimeout},
         "ERR: Command timed out: still busy"},
        {"messages after the end change nothing", {out("a"), kClose, out("b"), status(9)}, "a"},
        {"an open channel is unfinished", {out("a"), kEof, status(0)}, "<unfinished>"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.script), c.result) << c.name;
}

TEST(RemoteExec, OutputCapCountsBothStreams) {
    const std::size_t cap = kd::remote::MAX_EXEC_OUTPUT;
    ASSERT_EQ(cap, 10485760u);
    const std::string half(cap / 2, 'x');
    EXPECT_EQ(run({out(half), err(half), kClose}).size(), half.size());
    EXPECT_EQ(run({out(half), err(half), err("!"), kClose}),
              "ERR: Command output exceeded 10 MB limit");
    EXPECT_EQ(run({out(std::string(cap + 1, 'x'))}), "ERR: Command output exceeded 10 MB limit");
}

// crontab -l merges its stderr into its stdout; "no crontab" is the empty listing only as the
// tool's own one-line complaint.
TEST(RemoteExec, CrontabListingReadsTheOutcome) {
    struct Case {
        ExecOutcome outcome;
        std::string result;  // raw_text, "EMPTY" or "ERR: " and the error
    };
    const Case cases[] = {
        {{"no crontab for kdtest\n", "", 1}, "EMPTY"},
        {{"no crontab for kdtest", "", 1}, "EMPTY"},
        {{"# no crontab for anyone\n", "", 0}, "# no crontab for anyone\n"},
        {{"no crontab for kdtest\n", "", 0}, "no crontab for kdtest\n"},
        {{"crontab: no crontab for kdtest\n", "", 1}, "EMPTY"},
        {{"crontab: no crontab for kdtest\n", "", 0}, "crontab: no crontab for kdtest\n"},
        {{"no crontab for kdtest\nmore\n", "", 1},
         "ERR: Command exited with status 1: no crontab for kdtest\nmore"},
        {{"crontabs/kdtest: Permission denied\n", "", 1},
         "ERR: Command exited with status 1: crontabs/kdtest: Permission denied"},
        {{"", "", std::nullopt}, "EMPTY"},
    };
    for (const auto& c : cases) {
        auto r = kd::remote::crontab_listing(c.outcome);
        std::string got = !r                                          ? "ERR: " + r.error()
                          : r->entries.empty() && r->raw_text.empty() ? "EMPTY"
                                                                      : r->raw_text;
        EXPECT_EQ(got, c.result) << c.outcome.out;
    }
}

TEST(JsonWriter, Float32IsShortestAndNullWhenNotFinite) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.0f, "0"},
        {0.1f, "0.1"},
        {100.0f, "100"},
        {12.5f, "12.5"},
        {-3.25f, "-3.25"},
        {1.0f / 3.0f, "0.33333334"},
        {1e20f, "1e+20"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) {
        kd::JsonTextWriter w(false);
        w.begin_array();
        w.float32(c.value);
        w.float32(1.5f);
        w.end_array();
        EXPECT_EQ(w.take(), std::string("[") + c.text + ",1.5]") << c.text;
    }
}

}  // namespace
