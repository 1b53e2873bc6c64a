#include "output_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell_policy.hpp"

namespace {

using kd::OutputStream;

std::string read_all(OutputStream& s) {
    std::string out;
    char buf[3];
    while (std::size_t n = s.read(buf, sizeof buf)) out.append(buf, n);
    return out;
}

TEST(OutputStream, BytesWaitForTheOpeningAndAreCountedUntilAcknowledged) {
    OutputStream s;
    const std::string binary(
        "\x00\xff"
        "ab",
        4);
    EXPECT_FALSE(s.write(binary));  // not open: no reader to wake
    EXPECT_FALSE(s.readable());
    EXPECT_EQ(read_all(s), "");
    EXPECT_TRUE(s.open());
    EXPECT_EQ(read_all(s), binary);
    // Reading is not acknowledging: the page has not handed them to its terminal yet.
    EXPECT_EQ(s.unacknowledged(), 4u);
    EXPECT_TRUE(s.write("é"));  // readable again after being drained: wake the reader
    EXPECT_FALSE(s.write("z"));
    EXPECT_EQ(s.unacknowledged(), 7u);  // raw bytes, not characters or base64
    s.acknowledge(5);
    EXPECT_EQ(s.unacknowledged(), 2u);
    s.acknowledge(100);  // more than was sent never wraps around
    EXPECT_EQ(s.unacknowledged(), 0u);
    EXPECT_EQ(read_all(s), "éz");
}

TEST(OutputStream, EndEventsWaitForEveryByteBeforeThem) {
    OutputStream s;
    EXPECT_FALSE(s.defer({"ssh-close-t", "null"}));  // nothing outstanding: goes at once
    s.open();
    s.write("abcdef");
    EXPECT_TRUE(s.defer({"ssh-error-t", "\"boom\""}));
    EXPECT_TRUE(s.defer({"ssh-close-t", "null"}));
    EXPECT_TRUE(s.acknowledge(5).empty());
    auto events = s.acknowledge(1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "ssh-error-t");
    EXPECT_EQ(events[1].first, "ssh-close-t");
    EXPECT_TRUE(s.acknowledge(1).empty());
}

TEST(OutputStream, EndGivesBackWhatWasNeverReadAndWhatWaited) {
    OutputStream s;
    s.open();
    s.write("0123456789");
    char buf[4];
    ASSERT_EQ(s.read(buf, sizeof buf), 4u);
    s.defer({"ssh-close-t", "null"});
    auto left = s.end();
    EXPECT_EQ(left.unread, "456789");
    ASSERT_EQ(left.events.size(), 1u);
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(s.unacknowledged(), 0u);
    EXPECT_FALSE(s.write("late"));
    EXPECT_EQ(s.read(buf, sizeof buf), 0u);
    EXPECT_FALSE(s.defer({"ssh-close-t", "null"}));
}

TEST(OutputStream, RequestPathsAndAcknowledgementsAreParsedStrictly) {
    using kd::shell::output_stream_tab;
    EXPECT_EQ(output_stream_tab("/.output/tab-1"), "tab-1");
    EXPECT_EQ(output_stream_tab("/.output/a%20b"), "a b");
    for (const char* bad : {"/.output/", "/.output/a/b", "/.output/a%2Fb", "/.output/%zz",
                            "/index.html", "/.outputx/a", "/.output/%00"}) {
        EXPECT_FALSE(output_stream_tab(bad).has_value()) << bad;
    }
    auto ack = kd::shell::parse_output_ack("4096 tab 1");
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->bytes, 4096u);
    EXPECT_EQ(ack->tab_id, "tab 1");
    for (const char* bad : {"", "12", " t", "12 ", "-1 t", "1x t", "9999999999999 t"}) {
        EXPECT_FALSE(kd::shell::parse_output_ack(bad).has_value()) << bad;
    }
}

}  // namespace
