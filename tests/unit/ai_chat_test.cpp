// Chat questions per tab and their streamed answers, against a scripted server on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai/ai_manager.hpp"
#include "ai/chat_stream.hpp"
#include "commands/app.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using kdtest::HttpResponse;
using kdtest::ScriptedHttpServer;
using kdtest::sse_response;

// One emitted event as the tests see it: its name and the payload decoded to plain text; the
// defaulted comparison lets whole vectors of events be compared in one EXPECT_EQ.
struct Event {
    std::string name;
    std::string text;
    bool operator==(const Event&) const = default;
};

// Prints events in gtest failure messages; text over 40 characters is cut to its first 40 plus
// "...", so a 300,000-character piece prints as 40 a's and "...".
std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.name << "(" << (e.text.size() > 40 ? e.text.substr(0, 40) + "..." : e.text)
              << ")";
}

// Collects every event the manager emits, under a mutex, because the runtime's tasks emit on their
// own threads while the test thread reads or waits.
class RecordingSink : public kd::EventSink {
  public:
    bool emit(const std::string& name, const std::string& payload) override {
        std::lock_guard lk(mu_);
        // Each payload is a JSON-encoded string; decoding it here lets expected events be written
        // as plain text.
        events_.push_back({name, Json::parse(payload).get<std::string>()});
        // Wakes any wait_for so its predicate is checked again against the new event.
        cv_.notify_all();
        // Reports every emit as delivered.
        return true;
    }
    // Returns a copy taken under the lock, so the caller can inspect it while more events arrive.
    std::vector<Event> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    // Waits for an event named `name`.
    bool wait_for(const std::string& name, std::chrono::milliseconds limit = 10s) {
        // The predicate scans all recorded events, so an event already present returns true at
        // once; false means the limit passed with no such event.
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] {
            for (const auto& e : events_)
                if (e.name == name) return true;
            return false;
        });
    }
    // Drops recorded events between steps or cases; waiters are not woken.
    void reset() {
        std::lock_guard lk(mu_);
        events_.clear();
    }

  private:
    // Mutable so the const events() can still lock it.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// One stream piece carrying `content`, e.g. delta("Hel") gives
// {"choices":[{"delta":{"content":"Hel"}}]}, which parse_stream_chunk reads as Content "Hel".
std::string delta(const std::string& content) {
    return Json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump();
}

// What chat returns while the same tab already has an answer running.
constexpr const char* kBusy = "A response is already being generated for this tab.";
// The error text expected for malformed replies, broken bodies and stream errors without a
// recognised cause.
constexpr const char* kGeneric =
    "An error occurred communicating with the AI provider. Please check your settings.";

// Members are destroyed in reverse order, so the manager goes first, then the runtime, then the
// sink.
struct AiChat : ::testing::Test {
    RecordingSink sink;
    kd::Runtime rt;
    std::shared_ptr<kd::AiManager> ai = std::make_shared<kd::AiManager>();

    void configure(const std::string& base_url, std::uint32_t tokens = 8000) {
        // A client and a config are set together for the same URL; ChecksInOrder shows that a
        // config alone is refused.
        kd::AiConfig c{"custom", base_url, std::nullopt, "m", tokens, 0.5f};
        ai->set_client(std::make_shared<const kd::AiClient>(
            kd::create_ai_client(base_url, std::nullopt, "m", 0.5f).value()));
        ai->set_config(c);
    }
    // Appends "/v1", so requests arrive at "/v1/chat/completions" as the first test checks.
    void configure(const ScriptedHttpServer& s) { configure(s.base_url() + "/v1"); }
    std::string chat(const std::string& prompt, std::optional<std::string> context = {},
                     const std::string& tab = "t1") {
        // Collapses success to "ok" and failure to its error text, so either can be checked with
        // one EXPECT_EQ.
        auto r = ai->chat(rt, sink, tab, prompt, context);
        return r ? "ok" : r.error();
    }
    // Waits for the tab's task to be over (its mark removed) and returns the events.
    std::vector<Event> finish(const std::string& tab = "t1") {
        // Polls at most 1000 times 10 ms (10 s) for the tab's mark to drop, then waits for the
        // runtime so every emit has been recorded before reading.
        for (int i = 0; i < 1000 && ai->streaming(tab); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(ai->streaming(tab));
        rt.wait_idle();
        return sink.events();
    }
    // Gives an empty list when the tab has no conversation.
    std::vector<kd::HistoryMessage> history(const std::string& tab = "t1") {
        auto c = ai->conversation(tab);
        return c ? c->messages : std::vector<kd::HistoryMessage>{};
    }
    // Clears both tab ids the tests use and waits, so no task is still running when the fixture's
    // members are destroyed.
    void TearDown() override {
        for (const char* tab : {"t1", "t2"}) ai->clear(tab);
        rt.wait_idle();
    }
};

TEST_F(AiChat, StreamsPiecesThenTheWholeAnswerAndRecordsIt) {
    // Two pieces 5 ms apart, then the end marker.
    ScriptedHttpServer server({sse_response({delta("Hel"), delta("lo"), "[DONE]"}, 5ms)});
    configure(server);
    // The prompt's surrounding spaces, no-break space (C2 A0) and newline are trimmed to "what?",
    // and the context line "password=hunter2" is masked.
    ASSERT_EQ(chat("  what?\xC2\xA0\n", "ls\npassword=hunter2"), "ok");
    EXPECT_EQ(finish(),
              (std::vector<Event>{
                  {"ai-chunk-t1", "Hel"}, {"ai-chunk-t1", "lo"}, {"ai-done-t1", "Hello"}}));
    // The context goes between markers, then a blank line, then the trimmed prompt.
    const std::string user = "[Terminal Context]\nls\npassword=[REDACTED]\n[End Context]\n\nwhat?";
    EXPECT_EQ(history(), (std::vector<kd::HistoryMessage>{{"user", user}, {"assistant", "Hello"}}));

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
    Json body = Json::parse(reqs[0].body);
    EXPECT_EQ(body["stream"], true);
    // Only the system message and the new user message on the first question.
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][1]["content"], user);

    // The next question carries the history; an empty context is still wrapped.
    sink.reset();
    ASSERT_EQ(chat("again", ""), "ok");
    finish();
    body = Json::parse(server.requests().at(1).body);
    // System, first question, first answer "Hello", new question: four messages.
    ASSERT_EQ(body["messages"].size(), 4u);
    EXPECT_EQ(body["messages"][2]["content"], "Hello");
    // An empty context string still gets the markers, unlike a null context, which
    // ThroughTheDispatcher shows is sent as the bare prompt.
    EXPECT_EQ(body["messages"][3]["content"], "[Terminal Context]\n\n[End Context]\n\nagain");
}

// Only the empty-string content yields a chunk event; pieces with no choices, no delta text or
// null content emit nothing, and the "stop" finish reason counts as complete even though "[DONE]"
// never comes.
TEST_F(AiChat, PiecesWithoutTextSendNothingAndAnEmptyAnswerIsRecorded) {
    ScriptedHttpServer server({sse_response({
        R"({"choices":[]})",
        R"({"id":"x"})",
        R"({"choices":[{"delta":{"role":"assistant"}}]})",
        R"({"choices":[{"delta":{"content":null},"finish_reason":"stop"}]})",
        delta(""),
    })});  // closed without "[DONE]"
    configure(server);
    ASSERT_EQ(chat("q"), "ok");
    EXPECT_EQ(finish(), (std::vector<Event>{{"ai-chunk-t1", ""}, {"ai-done-t1", ""}}));
    EXPECT_EQ(history().back(), (kd::HistoryMessage{"assistant", ""}));
}

TEST_F(AiChat, FailuresGiveOneErrorAndRecordNothing) {
    // A 200 reply whose body is plain JSON rather than an event stream.
    HttpResponse not_sse = kdtest::json_response(200, "OK", {{"choices", Json::array()}});
    HttpResponse broken = sse_response({delta("a")});
    // The header promises 1000 bytes but the body is shorter, so the body ends early.
    broken.headers.emplace_back("Content-Length", "1000");
    HttpResponse endless_line = sse_response({});
    // A single data line of 1,126,400 bytes that never ends.
    endless_line.chunks = {{"data: " + std::string(1100 * 1024, 'x'), {}}};
    // The bell character in one provider message shows in the expected text as a space, giving
    // "model  overloaded" with two spaces.
    const std::pair<HttpResponse, std::string> cases[] = {
        {kdtest::json_response(401, "Unauthorized", {{"error", {{"message", "bad key"}}}}),
         "Invalid API key. Please check your key and try again."},
        {sse_response({delta("a"), R"({"error":{"message":"Rate limit reached"}})"}),
         "Rate limit exceeded. Please wait a moment and try again."},
        {sse_response({delta("a"), "{not json"}), kGeneric},
        // The provider's own words where the status says nothing of the cause.
        {sse_response({delta("a"), R"({"error":{"message":"model\u0007 overloaded"}})"}),
         "The AI provider reported an error: model  overloaded"},
        {kdtest::json_response(529, "Overloaded", {{"error", {{"message", "try later"}}}}),
         "The AI provider reported an error: try later"},
        // Closed cleanly, but neither "[DONE]" nor a finish reason came: the answer was cut.
        {sse_response({delta("a"), delta("b")}),
         "The answer was cut off: the AI server closed the connection before it was complete."},
        {not_sse, kGeneric},
        {broken, kGeneric},
        {endless_line, kGeneric},
    };
    // Each case gets a fresh server and sink; only chunk events may come before exactly one error,
    // and the history must still end with the question, never an answer.
    for (const auto& [response, text] : cases) {
        ScriptedHttpServer server({response});
        configure(server);
        sink.reset();
        ASSERT_EQ(chat("q"), "ok");
        auto events = finish();
        ASSERT_FALSE(events.empty()) << text;
        EXPECT_EQ(events.back(), (Event{"ai-error-t1", text}));
        for (std::size_t i = 0; i + 1 < events.size(); ++i)
            EXPECT_EQ(events[i].name, "ai-chunk-t1") << text;
        EXPECT_EQ(history().back().role, "user") << text;
        ai->clear("t1");
    }

    // Nothing listening (on a port whose digits the error texts do not look for).
    std::string url;
    // Borrows a free port from a server with no responses and keeps it only if its digits hold
    // none of the status codes, e.g. 54010 is rejected because it contains "401".
    while (url.empty()) {
        // The server is a temporary, destroyed at the end of this statement.
        std::string port = std::to_string(ScriptedHttpServer(std::vector<HttpResponse>{}).port());
        bool plain = true;
        for (const char* code : {"401", "403", "404", "429", "500"})
            plain = plain && port.find(code) == std::string::npos;
        if (plain) url = "http://127.0.0.1:" + port + "/v1";
    }
    configure(url);
    sink.reset();
    ASSERT_EQ(chat("q"), "ok");
    // A refused connection gives a single error and no chunks.
    EXPECT_EQ(finish(),
              (std::vector<Event>{
                  {"ai-error-t1", "Could not connect to the AI server. Is it running?"}}));
}

TEST_F(AiChat, AnswerSizeCap) {
    // 300,000 + 200,000 = 500,000 characters is accepted; 300,000 + 200,001 = 500,001 is rejected.
    // In both cases the second piece is still emitted whole before the ending event.
    for (std::size_t last : {200'000u, 200'001u}) {
        ScriptedHttpServer server({sse_response(
            {delta(std::string(300'000, 'a')), delta(std::string(last, 'b')), "[DONE]"})});
        configure(server);
        sink.reset();
        ASSERT_EQ(chat("q"), "ok");
        auto events = finish();
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1].text.size(), last);
        if (last == 200'000u) {
            EXPECT_EQ(events[2].name, "ai-done-t1");
            EXPECT_EQ(history().back().content.size(), 500'000u);
        } else {
            EXPECT_EQ(events[2], (Event{"ai-error-t1", "Response exceeded maximum size limit."}));
            EXPECT_EQ(history().back().role, "user");
        }
        ai->clear("t1");
    }
}

// With a 300 ms idle limit, six pieces 100 ms apart take about 600 ms in all but never leave a gap
// as long as the limit.
TEST_F(AiChat, IdleLimitCountsFromEachPiece) {
    ai->set_stream_idle_limit(300ms);
    // A steady trickle outlasts the limit as a whole but never waits that long for a piece.
    ScriptedHttpServer trickle({sse_response(
        {delta("1"), delta("2"), delta("3"), delta("4"), delta("5"), delta("6"), "[DONE]"},
        100ms)});
    configure(trickle);
    ASSERT_EQ(chat("q"), "ok");
    EXPECT_EQ(finish().back(), (Event{"ai-done-t1", "123456"}));

    // Comments keep the connection busy but are not pieces.
    HttpResponse stalled = sse_response({delta("a")});
    // Ten ": ping" comments over about 1 s keep bytes flowing, yet the idle time still counts from
    // the piece "a", so the stream times out before the late piece 1000 ms after the last ping.
    for (int i = 0; i < 10; ++i) stalled.chunks.push_back({": ping\n\n", 100ms});
    stalled.chunks.push_back({"data: " + delta("late") + "\n\n", 1000ms});
    ScriptedHttpServer server({stalled});
    configure(server);
    sink.reset();
    ASSERT_EQ(chat("q"), "ok");
    EXPECT_EQ(finish(), (std::vector<Event>{
                            {"ai-chunk-t1", "a"},
                            {"ai-error-t1", "AI response timed out (no data for 60 seconds)."}}));
    EXPECT_EQ(history().back().role, "user");
}

// Empty deltas every 100 ms, each followed by an object with no choices, are NoContent items; they
// do not reset the idle clock, so the stream times out before "late" and "[DONE]".
TEST_F(AiChat, PiecesWithoutTextAreNoActivity) {
    ai->set_stream_idle_limit(300ms);
    // An empty delta every 100 ms keeps the stream busy but brings no text.
    const std::string empty_delta = Json{{"choices", {{{"delta", Json::object()}}}}}.dump();
    HttpResponse stalled = sse_response({delta("a")});
    for (int i = 0; i < 10; ++i) {
        stalled.chunks.push_back({"data: " + empty_delta + "\n\n", 100ms});
        stalled.chunks.push_back({"data: {\"delta\":{}}\n\n", {}});
    }
    stalled.chunks.push_back({"data: " + delta("late") + "\n\n", {}});
    stalled.chunks.push_back({"data: [DONE]\n\n", {}});
    ScriptedHttpServer server({stalled});
    configure(server);
    ASSERT_EQ(chat("q"), "ok");
    EXPECT_EQ(finish(), (std::vector<Event>{
                            {"ai-chunk-t1", "a"},
                            {"ai-error-t1", "AI response timed out (no data for 60 seconds)."}}));
    EXPECT_EQ(history().back().role, "user");
}

TEST_F(AiChat, StopEndsTheAnswerWithAnEmptyDone) {
    HttpResponse slow = sse_response({delta("a")});
    slow.chunks.push_back({"data: " + delta("b") + "\n\n", 30s});
    ScriptedHttpServer server({slow});
    configure(server);

    // Stopping a tab with nothing running emits no event.
    ai->abort_stream(sink, "t1");  // nothing running: no event
    EXPECT_TRUE(sink.events().empty());

    ASSERT_EQ(chat("q"), "ok");
    ASSERT_TRUE(sink.wait_for("ai-chunk-t1"));
    // A second question on the busy tab is refused without disturbing the running answer.
    EXPECT_EQ(chat("another"), kBusy);
    ai->abort_stream(sink, "t1");
    EXPECT_FALSE(ai->streaming("t1"));
    // wait_idle returns promptly only if the stopped task stopped waiting on the 30 s piece.
    rt.wait_idle();  // the task left its wait at once, not after the server's 30 s
    // Leaves time for any stray late event to show up before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sink.events(), (std::vector<Event>{{"ai-chunk-t1", "a"}, {"ai-done-t1", ""}}));
    // Only the question is recorded; the partial "a" is not kept as an answer.
    EXPECT_EQ(history().size(), 1u);
}

TEST_F(AiChat, ClearDuringTheAnswerSendsNothingMore) {
    auto held = sse_response({delta("a"), "[DONE]"});
    // The server holds the reply until release, so the clear lands after the request is sent but
    // before any piece arrives.
    held.hold = true;
    ScriptedHttpServer server({held});
    configure(server);
    ASSERT_EQ(chat("q"), "ok");
    ASSERT_TRUE(server.wait_requests(1, 10s));
    ai->clear("t1");
    server.release();
    rt.wait_idle();
    // After a clear, the released "a" and "[DONE]" produce no events at all.
    EXPECT_TRUE(sink.events().empty());
    EXPECT_FALSE(ai->conversation("t1"));
    EXPECT_FALSE(ai->streaming("t1"));
}

TEST_F(AiChat, ChecksInOrder) {
    const std::string big_context(100'001, 'c');
    std::string accents;
    // 50,000 two-byte "é" is 100,000 bytes but 50,000 characters; it is accepted on t2 below, so
    // length is counted in characters.
    for (int i = 0; i < 50'000; ++i) accents += "\xC3\xA9";
    // Each case fails the earliest check while also failing later ones, which shows the order:
    // empty (whitespace including no-break and em spaces), prompt length, context size,
    // configuration.
    const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
        {" \t\n\xC2\xA0\xE2\x80\x83", big_context, "Cannot send an empty message."},
        {std::string(50'001, 'x'), big_context,
         "Message too long (50001 chars). Maximum is 50000 characters."},
        {"q", big_context, "Terminal context too large. Please select less text."},
        {" q ", std::nullopt, "AI not configured. Open Settings to set up an AI provider."},
    };
    for (const auto& [prompt, context, text] : cases) EXPECT_EQ(chat(prompt, context), text);
    EXPECT_FALSE(ai->streaming("t1"));
    EXPECT_FALSE(ai->conversation("t1"));

    // A configuration alone is not enough; the tab is left unmarked each time.
    ai->set_config({"custom", "http://127.0.0.1:1/v1", std::nullopt, "m", 8000, 0.5f});
    EXPECT_EQ(chat("q"), "AI client not initialized. Open Settings to set up an AI provider.");
    EXPECT_FALSE(ai->streaming("t1"));

    auto held = sse_response({"[DONE]"});
    held.hold = true;
    ScriptedHttpServer server({held});
    configure(server);
    // 9,999 × "abcd " is 49,995 characters plus 5 gives exactly 50,000; 14,285 × "ls -la\n" is
    // 99,995 plus 5 gives exactly 100,000, both at the limits and accepted.
    std::string longest, widest;
    for (int i = 0; i < 9'999; ++i) longest += "abcd ";
    longest += "abcde";
    for (int i = 0; i < 14'285; ++i) widest += "ls -la\n";
    widest += "abcde";
    ASSERT_EQ(widest.size(), 100'000u);
    EXPECT_EQ(chat(longest, widest), "ok");
    EXPECT_EQ(chat("q"), kBusy);
    // A different tab is independent of t1's running answer.
    EXPECT_EQ(chat(accents, {}, "t2"), "ok");
    ASSERT_TRUE(server.wait_requests(2, 10s));
    server.release();
    server.release();
    finish("t1");
    finish("t2");
    EXPECT_EQ(server.requests().size(), 2u);
    // The t2 stream held only "[DONE]", so an empty answer is recorded.
    EXPECT_EQ(history("t2").back(), (kd::HistoryMessage{"assistant", ""}));
}

// A question accepted right after the previous answer ended keeps its own stop handle.
TEST_F(AiChat, QuestionRightAfterAnAnswerCanBeStopped) {
    HttpResponse quick = sse_response({delta("a"), "[DONE]"});
    HttpResponse slow = sse_response({delta("b")});
    slow.chunks.push_back({"data: " + delta("c") + "\n\n", 30s});
    std::vector<HttpResponse> script;
    // Each round uses one quick and one slow reply, in that order.
    for (int i = 0; i < 20; ++i) {
        script.push_back(quick);
        script.push_back(slow);
    }
    ScriptedHttpServer server(script);
    configure(server);
    for (int i = 0; i < 20; ++i) {
        sink.reset();
        ASSERT_EQ(chat("q"), "ok");
        ASSERT_TRUE(sink.wait_for("ai-done-t1"));
        // Retry until the first task has dropped its mark.
        std::string second;
        while ((second = chat("q")) == kBusy) std::this_thread::yield();
        ASSERT_EQ(second, "ok");
        ASSERT_TRUE(sink.wait_for("ai-chunk-t1"));
        // Waits up to 2.5 s for the slow reply's first piece, the third event, so the stop hits a
        // stream that has already started.
        for (int w = 0; w < 500 && sink.events().size() < 3; ++w) std::this_thread::sleep_for(5ms);
        ai->abort_stream(sink, "t1");
        rt.wait_idle();
        auto events = sink.events();
        // Chunk "a", done "a", chunk "b", and the empty done from the stop.
        ASSERT_EQ(events.size(), 4u) << i;
        EXPECT_EQ(events.back(), (Event{"ai-done-t1", ""})) << i;
        EXPECT_FALSE(ai->streaming("t1"));
    }
}

// A stop or clear racing with a question either stops its answer or keeps it from being sent;
// no request goes out without messages and no tab stays marked.
TEST_F(AiChat, StopOrClearDuringAQuestion) {
    ScriptedHttpServer server({sse_response({delta("x"), "[DONE]"})});
    configure(server);
    // 200 rounds race chat against a stop on odd rounds and a clear on even rounds from another
    // thread.
    for (int i = 0; i < 200; ++i) {
        std::thread other([&] {
            if (i % 2) {
                ai->abort_stream(sink, "t1");
            } else {
                ai->clear("t1");
            }
        });
        (void)chat("q");
        other.join();
        // Stops any answer that survived the race, so the round ends with the tab unmarked.
        ai->abort_stream(sink, "t1");
        EXPECT_FALSE(ai->streaming("t1"));
    }
    rt.wait_idle();
    EXPECT_FALSE(ai->streaming("t1"));
    // Every request the server saw carried messages.
    for (const auto& r : server.requests()) EXPECT_FALSE(Json::parse(r.body)["messages"].empty());
}

TEST(AiStreamChunk, Items) {
    using K = kd::StreamItem::Kind;
    // Only the first choice is read; a finish reason sets the last field; an error object combines
    // message and type; a null error is ignored.
    const std::pair<std::string, kd::StreamItem> cases[] = {
        {"[DONE]", {K::End, ""}},
        {delta("hi"), {K::Content, "hi"}},
        {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", {K::Content, "a"}},
        {R"({"choices":[{"delta":{}}]})", {K::NoContent, ""}},
        {R"({"choices":null})", {K::NoContent, ""}},
        {R"({"error":{"message":"overloaded","type":"server_error"}})",
         {K::Error, "Stream error: overloaded: server_error", "overloaded"}},
        {R"({"choices":[{"delta":{"content":"."},"finish_reason":"stop"}]})",
         {K::Content, ".", "", true}},
        {R"({"choices":[{"delta":{},"finish_reason":"length"}]})", {K::NoContent, "", "", true}},
        {R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})", {K::Content, "ok"}},
        {"[1]", {K::Error, "Failed to parse stream chunk: not a JSON object"}},
        {R"({"choices":[{"delta":{"content":5}}]})",
         {K::Error, "Failed to parse stream chunk: content is not text"}},
    };
    for (const auto& [data, item] : cases) EXPECT_EQ(kd::parse_stream_chunk(data), item) << data;
}

// The same calls through the dispatcher: success returns "null" and failures carry an "ERR: "
// prefix here.
TEST(AiChatCommands, ThroughTheDispatcher) {
    ScriptedHttpServer server({sse_response({delta("ok"), "[DONE]"})});
    RecordingSink sink;
    kd::Runtime rt;
    kdtest::TempDir home;
    auto app = kd::assemble_app(rt, sink, home / "data");
    kd::Dispatcher d(*app);
    kd::register_commands(d);
    auto call = [&](std::string_view name, const Json& args) {
        auto r = d.call(name, args);
        return r ? *r : "ERR: " + r.error();
    };
    EXPECT_EQ(call("ai_chat", {{"tabId", "t"}, {"prompt", "q"}}),
              "ERR: AI not configured. Open Settings to set up an AI provider.");
    // A missing tabId is rejected by argument checking before the manager runs.
    EXPECT_TRUE(call("ai_chat", {{"prompt", "q"}}).starts_with("ERR: invalid args `tabId`"));
    app->ai->set_client(std::make_shared<const kd::AiClient>(
        kd::create_ai_client(server.base_url(), std::nullopt, "m", 0.5f).value()));
    app->ai->set_config({"custom", server.base_url(), std::nullopt, "m", 8000, 0.5f});
    // A null terminalContext sends the bare prompt, without markers.
    EXPECT_EQ(call("ai_chat", {{"tabId", "t"}, {"prompt", "q"}, {"terminalContext", nullptr}}),
              "null");
    ASSERT_TRUE(sink.wait_for("ai-done-t"));
    rt.wait_idle();
    EXPECT_EQ(Json::parse(server.requests().at(0).body)["messages"][1]["content"], "q");
    EXPECT_EQ(call("ai_abort_stream", {{"tabId", "t"}}), "null");
    EXPECT_EQ(call("ai_clear", {{"tabId", "t"}}), "null");
    EXPECT_FALSE(app->ai->conversation("t"));
    // Only chunk "ok" and done "ok"; the stop after the answer ended added nothing.
    EXPECT_EQ(sink.events().size(), 2u);  // no empty "done" without a running answer
}

}  // namespace
