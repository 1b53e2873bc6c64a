// The server-sent-events reader, whole and fed one byte at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai/http_client.hpp"
#include "ai/sse_parser.hpp"
#include "support/http_server.hpp"

namespace {

using kd::SseEvent;

// One table row: a label printed on failure, the raw stream, and the events expected from it, each
// given as event type, data and id, in the order the "event type and id" row shows.
struct Case {
    const char* name;
    std::string stream;
    std::vector<SseEvent> events;
};

// Feeds s to a fresh parser in chunks of step bytes and expects every feed to succeed; substr
// clamps the last chunk, so any step above s.size() gives one chunk. Nothing is fed after the
// loop, so an event still open at the end never reaches out.
std::vector<SseEvent> parse(const std::string& s, std::size_t step) {
    kd::SseParser p;
    std::vector<SseEvent> out;
    for (std::size_t i = 0; i < s.size(); i += step)
        EXPECT_TRUE(p.feed(std::string_view(s).substr(i, step), out));
    return out;
}

TEST(AiSse, Table) {
    const Case cases[] = {
        {"LF", "data: a\n\ndata: b\n\n", {{"", "a", ""}, {"", "b", ""}}},
        {"CRLF", "data: a\r\n\r\ndata: b\r\n\r\n", {{"", "a", ""}, {"", "b", ""}}},
        {"CR", "data: a\r\rdata: b\r\r", {{"", "a", ""}, {"", "b", ""}}},
        {"mixed ends", "data: a\r\n\ndata: b\r\r\n", {{"", "a", ""}, {"", "b", ""}}},
        {"comments and unknown fields",
         ": ping\nretry: 10\nfoo: bar\ndata: x\n\n:\n\n",
         {{"", "x", ""}}},
        {"multi-line data",
         "data: one\ndata:two\ndata:  three\n\n",
         {{"", "one\ntwo\n three", ""}}},
        {"field without colon", "data\n\n", {{"", "", ""}}},
        {"event type and id",
         "event: done\nid: 7\ndata: {}\n\ndata: [DONE]\n\n",
         {{"done", "{}", "7"}, {"", "[DONE]", "7"}}},
        {"blank lines without data", "\n\nevent: x\n\n", {}},
        {"open event at the end is dropped", "data: a\n\ndata: b\n", {{"", "a", ""}}},
        {"leading byte-order mark",
         "\xEF\xBB\xBF"
         "data: a\n\n",
         {{"", "a", ""}}},
        {"colon in value", "data: {\"a\":\"b: c\"}\n\n", {{"", "{\"a\":\"b: c\"}", ""}}},
    };
    for (const auto& c : cases) {
        // Each row runs whole and then one byte per feed, so a line ending or the byte-order mark
        // split across feeds must give the same events.
        EXPECT_EQ(parse(c.stream, c.stream.size() + 1), c.events) << c.name;
        EXPECT_EQ(parse(c.stream, 1), c.events) << c.name << " (byte by byte)";
    }
}

// "data: 0123456789" is exactly the 16-byte line limit and passes. The 17th byte fails, and the
// error is still returned after the line ends. In the second parser, a second data line in the
// same event passes the limit of 20, and neither parser emits an event.
TEST(AiSse, LinesAndEventsAreBounded) {
    std::vector<SseEvent> out;
    kd::SseParser lines(16, 64);
    EXPECT_TRUE(lines.feed("data: 0123456789", out));
    EXPECT_EQ(lines.feed("x", out).error(), "Event stream line too long");
    EXPECT_EQ(lines.feed("\n\n", out).error(), "Event stream line too long");

    kd::SseParser events(16, 20);
    EXPECT_TRUE(events.feed("data: 0123456789\n", out));
    EXPECT_EQ(events.feed("data: 0123456789\n", out).error(), "Event stream event too large");
    EXPECT_TRUE(out.empty());
}

TEST(AiSse, ReadsAStreamFromTheScriptedServer) {
    kdtest::ScriptedHttpServer server(
        {kdtest::sse_response({"{\"n\":1}", "{\"n\":2}", "[DONE]"}, std::chrono::milliseconds(5))});
    kd::SseParser parser;
    std::vector<SseEvent> events;
    kd::HttpPost req{
        server.base_url() + "/v1/chat/completions", {}, "{}", std::chrono::seconds(10)};
    auto reply = kd::http_post(
        req, [&](std::string_view bytes) { return bool(parser.feed(bytes, events)); });
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(events, (std::vector<SseEvent>{
                          {"", "{\"n\":1}", ""}, {"", "{\"n\":2}", ""}, {"", "[DONE]", ""}}));
}

TEST(AiSse, HeldAnswerWaitsForRelease) {
    auto held = kdtest::sse_response({"x"});
    held.hold = true;
    kdtest::ScriptedHttpServer server({held});
    std::vector<SseEvent> events;
    kd::SseParser parser;
    // This is atomic because the client thread writes it while the test thread reads it.
    std::atomic<bool> got_bytes = false;
    // The held answer keeps http_post from returning until release(), so the client runs on its
    // own thread.
    std::thread client([&] {
        kd::HttpPost req{server.base_url(), {}, "{}", std::chrono::seconds(10)};
        (void)kd::http_post(req, [&](std::string_view b) {
            got_bytes = true;
            return bool(parser.feed(b, events));
        });
    });
    ASSERT_TRUE(server.wait_requests(1, std::chrono::seconds(10)));
    // After the request has arrived, 50 ms gives any early bytes time to reach the callback before
    // the check that none did.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got_bytes);
    server.release();
    // The client thread fills events, so it is joined before they are read.
    client.join();
    EXPECT_EQ(events, (std::vector<SseEvent>{{"", "x", ""}}));
}

}  // namespace
