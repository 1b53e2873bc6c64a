#include "output_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell_policy.hpp"

namespace {

using kd::OutputStream;

std::string read_all(OutputStream& s) {
    std::string out;
    while (true) {
        std::string part = s.read(3);
        if (part.empty()) return out;
        out += part;
    }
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
    ASSERT_EQ(s.read(4), "0123");
    s.defer({"ssh-close-t", "null"});
    auto left = s.end();
    EXPECT_EQ(left.unread, "456789");
    ASSERT_EQ(left.events.size(), 1u);
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(s.unacknowledged(), 0u);
    EXPECT_FALSE(s.write("late"));
    EXPECT_EQ(s.read(4), "");
    EXPECT_FALSE(s.defer({"ssh-close-t", "null"}));
}

TEST(OutputStream, MarksKeepTheirPlaceAmongTheBytes) {
    OutputStream s;
    s.write("ab");
    EXPECT_FALSE(s.mark());  // not open yet: nobody to wake
    s.write("cd");
    EXPECT_TRUE(s.open());
    EXPECT_FALSE(s.take_mark());
    EXPECT_EQ(s.read(10), "ab");  // a read stops at the mark
    EXPECT_TRUE(s.readable());
    EXPECT_TRUE(s.take_mark());
    EXPECT_FALSE(s.take_mark());  // once
    EXPECT_EQ(s.read(10), "cd");
    EXPECT_TRUE(s.mark());  // nothing unread: a mark alone is readable
    EXPECT_TRUE(s.readable());
    EXPECT_TRUE(s.take_mark());
    EXPECT_FALSE(s.readable());
    EXPECT_EQ(s.unacknowledged(), 4u);  // marks are no bytes
}

TEST(OutputStream, APageThatIsBehindGetsWholePiecesWithinItsWindow) {
    OutputStream s;
    s.open();
    s.write(std::string(10, 'a'));
    // A page that holds nothing gets what there is, even past its window.
    EXPECT_EQ(s.read(4, 6), "aaaa");
    EXPECT_EQ(s.read(4, 6), "");  // holds 4: a whole piece no longer fits
    EXPECT_FALSE(s.sendable(4, 6));
    EXPECT_TRUE(s.sendable(2, 6));  // a smaller piece would fit
    s.acknowledge(1);
    EXPECT_FALSE(s.sendable(4, 6));
    s.acknowledge(1);
    EXPECT_TRUE(s.sendable(4, 6));
    EXPECT_EQ(s.read(4, 6), "aaaa");
    s.acknowledge(6);
    EXPECT_EQ(s.read(4, 6), "aa");  // less than a piece is all there is: it goes
    EXPECT_EQ(s.unacknowledged(), 2u);
    // An acknowledgement beyond what was read opens the window no further than empty.
    s.acknowledge(100);
    s.write(std::string(8, 'b'));
    EXPECT_EQ(s.read(8, 6), std::string(8, 'b'));
}

TEST(OutputStream, BytesBeforeAMarkAndTheAnswerAfterItAreNotHeldBack) {
    OutputStream s;
    s.open();
    s.write("0123");
    EXPECT_EQ(s.read(4, 4), "0123");  // the page holds a full window
    s.write("456789");
    EXPECT_EQ(s.read(4, 4), "");
    s.mark();  // an interrupt: the page drops what came before it
    s.write("^C$ ");
    EXPECT_EQ(s.read(4, 4), "4567");
    EXPECT_EQ(s.read(4, 4), "89");
    EXPECT_TRUE(s.take_mark());
    // The answer goes at once, although the page has not acknowledged a byte yet.
    EXPECT_EQ(s.read(4, 4), "^C$ ");
    EXPECT_EQ(s.unacknowledged(), 14u);
    // What follows the answer is held back by the answer alone.
    s.write("more");
    EXPECT_EQ(s.read(4, 4), "");
    s.acknowledge(10);
    EXPECT_FALSE(s.sendable(4, 4));
    s.acknowledge(4);
    EXPECT_EQ(s.read(4, 4), "more");
}

TEST(OutputStream, PageMessagesAreParsedStrictly) {
    using Kind = kd::shell::OutputMessage::Kind;
    struct Case {
        const char* text;
        Kind kind;
        std::size_t bytes;
        const char* tab;
    };
    for (const Case& c :
         {Case{"4096 tab 1", Kind::Ack, 4096, "tab 1"}, Case{"open t-1", Kind::Open, 0, "t-1"},
          Case{"close t 2", Kind::Close, 0, "t 2"}}) {
        auto m = kd::shell::parse_output_message(c.text);
        ASSERT_TRUE(m.has_value()) << c.text;
        EXPECT_EQ(m->kind, c.kind) << c.text;
        EXPECT_EQ(m->bytes, c.bytes) << c.text;
        EXPECT_EQ(m->tab_id, c.tab) << c.text;
    }
    for (const char* bad : {"", "12", " t", "12 ", "-1 t", "1x t", "9999999999999 t", "open ",
                            "opened t", "OPEN t"}) {
        EXPECT_FALSE(kd::shell::parse_output_message(bad).has_value()) << bad;
    }
}

}  // namespace
