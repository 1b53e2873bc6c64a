/*
 * Checks the host-key and connection bookkeeping around SSH without a server. Known-host records
 * go through text parsing and pretty printing, then through save and load in a data folder.
 * HostKeyState merges questions per host and fingerprint, and HostKeyCheck with check_server_key
 * raises one "host-key-verify" event on the sink, then waits for state.respond or a time limit.
 * Liveness turns tick times into keep-alive or give-up actions. SFTP slots, keyed by tab and
 * stamped with a connect attempt id, are driven directly and through an SshManager observer set up
 * by follow_connections.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "sftp/sftp_manager.hpp"
#include "ssh/host_key.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/ssh_manager.hpp"
#include "ssh/ssh_reactor.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kd::KnownHosts;
using kd::StoredHostKey;

// Binary mode writes the bytes exactly as given, so invalid UTF-8 and stray characters reach the
// parser unchanged.
void write_all(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A complete record in field order key type, fingerprint, first_seen, reused as the known value in
// round trips and saves.
const StoredHostKey kEd{"ssh-ed25519", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                        "1700000000"};

TEST(KnownHostsFile, ReadsBothRecordFormsAndKeepsTheLaterDuplicate) {
    // Both the object form and the three-element array form are read, object fields may come in
    // any order and unknown fields such as "note" are skipped. Host keys are compared
    // case-sensitively, so "a:22" and "A:22" stay apart, while the repeated "a:22" keeps its later
    // entry: first_seen "3" replaces "1".
    auto r = kd::known_hosts_from_text(R"({
  "a:22": {"key_type": "ssh-rsa", "fingerprint": "SHA256:x", "first_seen": "1", "note": [1, {"n": null}]},
  "A:22": ["ssh-ed25519", "SHA256:y", "2"],
  "a:22": {"first_seen": "3", "fingerprint": "SHA256:z", "key_type": "ssh-ed25519"}
})");
    ASSERT_TRUE(r) << r.error();
    // Three entries in the text leave two records.
    KnownHosts want{{"a:22", {"ssh-ed25519", "SHA256:z", "3"}},
                    {"A:22", {"ssh-ed25519", "SHA256:y", "2"}}};
    EXPECT_EQ(*r, want);
    // Whitespace around the object, CR and tab included, is allowed, and an empty object gives an
    // empty map.
    auto empty = kd::known_hosts_from_text(" {} \r\n\t");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(KnownHostsFile, RefusesMalformedContentWithItsPlace) {
    const std::string prefix = "known_hosts.json is present but could not be parsed: ";
    struct Case {
        std::string text;
        std::string message;  // the parser's part, place included
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected a map at line 1 column 3"},
        {"null", "invalid type: null, expected a map at line 1 column 4"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{\"h:1\": {\"key_type\": \"t\", \"fingerprint\": \"f\", \"first_seen\": 5}}",
         "invalid type: integer `5`, expected a string at line 1 column 61"},
        {"{\"h:1\": {\n  \"key_type\": \"t\",\n  \"first_seen\": \"1\"\n}}",
         "missing field `fingerprint` at line 4 column 1"},
        {"{\"h:1\": {\"key_type\": \"t\", \"key_type\": \"u\"}}",
         "duplicate field `key_type` at line 1 column 37"},
        {"{\"h:1\": [\"t\", \"f\"]}",
         "invalid length 2, expected struct StoredHostKey with 3 elements at line 1 column 18"},
        {"{\"h:1\": [\"t\", \"f\", \"1\", \"x\"]}", "trailing characters at line 1 column 25"},
        {"{\"h:1\": 7}",
         "invalid type: integer `7`, expected struct StoredHostKey at line 1 column 9"},
    };
    // Streaming c.text into each assertion names the failing case in the report.
    for (const auto& c : cases) {
        auto r = kd::known_hosts_from_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), prefix + c.message) << c.text;
    }
}

TEST(KnownHostsFile, WritesThePrettyFormAndReadsItBack) {
    // An empty map prints as "{}" with no line breaks, while records get two-space indents and a
    // fixed field order.
    EXPECT_EQ(kd::known_hosts_to_text({}), "{}");
    // The quote inside the first host checks that keys are escaped on output and read back intact.
    KnownHosts two{{"h\"1:22", kEd}, {"h2:2222", {"ecdsa-sha2-nistp256", "SHA256:q", "0"}}};
    EXPECT_EQ(kd::known_hosts_to_text(two),
              "{\n"
              "  \"h\\\"1:22\": {\n"
              "    \"key_type\": \"ssh-ed25519\",\n"
              "    \"fingerprint\": \"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\n"
              "    \"first_seen\": \"1700000000\"\n"
              "  },\n"
              "  \"h2:2222\": {\n"
              "    \"key_type\": \"ecdsa-sha2-nistp256\",\n"
              "    \"fingerprint\": \"SHA256:q\",\n"
              "    \"first_seen\": \"0\"\n"
              "  }\n"
              "}");
    kdtest::TempDir dir;
    // After the save, only the final file may remain, with permissions 0600, and no
    // known_hosts.json.tmp is left behind.
    ASSERT_TRUE(kd::save_known_hosts(dir.path(), two));
    auto back = kd::load_known_hosts(dir.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, two);
    struct stat st;
    ASSERT_EQ(stat((dir / "known_hosts.json").c_str(), &st), 0);
    // Only the permission bits are compared, and the file type bits are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "known_hosts.json.tmp"));
}

TEST(KnownHostsFile, FileFailures) {
    kdtest::TempDir dir;
    // No file, no folder: nothing known.
    auto none = kd::load_known_hosts(dir / "missing");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // The \xff byte inside a string makes reading fail, which is reported with a different prefix
    // from the parse error.
    write_all(dir / "known_hosts.json", "{\"h:1\": [\"\xff\", \"f\", \"1\"]}");
    auto bad = kd::load_known_hosts(dir.path());
    ASSERT_FALSE(bad);
    // rfind from position 0 returning 0 is a starts-with test on the message.
    EXPECT_EQ(bad.error().rfind("Failed to read known_hosts.json: ", 0), 0u) << bad.error();

    // A stale temporary file does not block the save.
    write_all(dir / "known_hosts.json.tmp",
              "stale and longer than the new content ......................");
    ASSERT_TRUE(kd::save_known_hosts(dir.path(), {{"h:1", kEd}}));
    EXPECT_EQ(kd::load_known_hosts(dir.path()).value().at("h:1"), kEd);

    // The target cannot be replaced: the temporary file goes, the target stays.
    kdtest::TempDir other;
    // A non-empty directory at the target path makes the final replace fail after the temporary
    // file was written.
    fs::create_directories(other / "known_hosts.json" / "blocker");
    auto fin = kd::save_known_hosts(other.path(), {{"h:1", kEd}});
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().rfind("Failed to finalize known_hosts file: ", 0), 0u) << fin.error();
    EXPECT_FALSE(fs::exists(other / "known_hosts.json.tmp"));
    EXPECT_TRUE(fs::is_directory(other / "known_hosts.json"));

    // Without the folder the temporary file cannot be created, and the system error text is
    // appended.
    auto no_dir = kd::save_known_hosts(dir / "missing", {});
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error(), "Failed to write known_hosts temp file: No such file or directory");
}

// ---- host-key questions ----

class RecordingSink : public kd::EventSink {
  public:
    // Records under the lock and wakes any wait_count, and reports the event as delivered.
    bool emit(const std::string& name, const std::string& payload) override {
        std::lock_guard lk(mu);
        events.emplace_back(name, payload);
        cv.notify_all();
        return true;
    }
    // Returns false when fewer than n events arrived within 10 seconds.
    bool wait_count(std::size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return events.size() >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> events;
};

// One question per server key: connects that come to a key already asked about wait on that
// question, and an accepted key answers those that come before it is stored.
TEST(HostKeyState, OneQuestionPerKeyAnsweredForEveryConnectWaitingOnIt) {
    kd::HostKeyState st;
    const auto now = std::chrono::steady_clock::now();
    const auto far = now + std::chrono::seconds(10);
    // Taken before any key is stored, this count is passed to every ask below, as by a connect
    // that read the file early.
    const auto seen = st.stored_count();
    // ask returns a ticket whose opened flag is true only for the connect that starts a new
    // question. a2 joins a's question, b is a second key on the same host and other is another
    // host, so both open their own.
    auto a = st.ask("h:22", "SHA256:a", seen);
    auto a2 = st.ask("h:22", "SHA256:a", seen);
    auto b = st.ask("h:22", "SHA256:b", seen);
    auto other = st.ask("h:23", "SHA256:a", seen);
    ASSERT_TRUE(a && a2 && b && other);
    EXPECT_TRUE(a->opened);
    EXPECT_FALSE(a2->opened);
    EXPECT_TRUE(b->opened);
    EXPECT_TRUE(other->opened);
    // waiting counts all waiters on the host across its keys: a, a2 and b give 3.
    EXPECT_EQ(st.waiting("h:22"), 3u);

    // An answer naming a fingerprint settles only that key's waiters, so b alone is left.
    st.respond("h:22", true, std::string("SHA256:a"));
    EXPECT_EQ(a->waiter->wait_until(far), std::optional<bool>(true));
    EXPECT_EQ(a2->waiter->wait_until(far), std::optional<bool>(true));
    EXPECT_EQ(st.waiting("h:22"), 1u);
    // Until the key is stored, a connect that comes to it is answered at once.
    auto late = st.ask("h:22", "SHA256:a", seen);
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->opened);
    // The answer is already there, so waiting until now returns it without blocking.
    EXPECT_EQ(late->waiter->wait_until(now), std::optional<bool>(true));
    st.stored("h:22", "SHA256:a");
    // One that read the file before the key was stored reads it again.
    EXPECT_FALSE(st.ask("h:22", "SHA256:a", seen));

    // An answer for a host with no question changes nothing.
    st.respond("nobody:1", true, std::nullopt);
    // An answer with no fingerprint settles every remaining question on the host.
    st.respond("h:22", false, std::nullopt);
    EXPECT_EQ(b->waiter->wait_until(far), std::optional<bool>(false));
    EXPECT_EQ(st.waiting("h:22"), 0u);
    // h:23 was never answered, and an empty optional means no answer yet.
    EXPECT_EQ(other->waiter->wait_until(now), std::nullopt);
}

// A key refused by the user, or left unanswered, stays refused for the connects received
// before that, whenever they come to it: they are not asked again. A connect received after
// it, or one that comes to another key, is asked.
TEST(HostKeyState, ARefusalHoldsForTheConnectsReceivedBeforeIt) {
    using Clock = kd::HostKeyState::Clock;
    kd::HostKeyState st;
    const auto seen = st.stored_count();
    // All asks in the loop share this receive time, so they count as received before the refusal.
    const auto received = Clock::now();
    const auto now = Clock::now();
    for (const bool unanswered : {false, true}) {
        SCOPED_TRACE(unanswered);
        // Each pass uses its own fingerprint, so the first pass's refusal cannot decide the
        // second.
        const std::string fp = unanswered ? "SHA256:u" : "SHA256:r";
        auto asked = st.ask("h:22", fp, seen, received);
        auto joined = st.ask("h:22", fp, seen, received);
        ASSERT_TRUE(asked && joined);
        EXPECT_TRUE(asked->opened);
        // expire ends the question through the asking waiter as an unanswered one, and both
        // waiters read it as a refusal.
        if (unanswered)
            st.expire("h:22", asked->waiter);
        else
            st.respond("h:22", false, std::nullopt);
        EXPECT_EQ(asked->waiter->wait_until(now), std::optional<bool>(false));
        EXPECT_EQ(joined->waiter->wait_until(now), std::optional<bool>(false));
        EXPECT_EQ(st.waiting("h:22"), 0u);

        // Same receive time as the refused ones: refused at once, with no new question opened.
        auto later = st.ask("h:22", fp, seen, received);
        ASSERT_TRUE(later);
        EXPECT_FALSE(later->opened);
        EXPECT_EQ(later->waiter->wait_until(now), std::optional<bool>(false));
        // A different key opens its own question, and forget drops that waiter again so the next
        // pass starts clean.
        auto other_key = st.ask("h:22", fp + "2", seen, received);
        ASSERT_TRUE(other_key);
        EXPECT_TRUE(other_key->opened);
        st.forget("h:22", other_key->waiter);
        // A connect received after the refusal is asked again.
        auto received_after = st.ask("h:22", fp, seen, Clock::now());
        ASSERT_TRUE(received_after);
        EXPECT_TRUE(received_after->opened);
        st.forget("h:22", received_after->waiter);
    }
}

// The check is for host "srv" on port 2222, so its questions and records use the name "srv:2222".
// It writes into the temporary folder and shares state with the test.
struct HostKeyCheckTest : ::testing::Test {
    kdtest::TempDir dir;
    RecordingSink sink;
    kd::HostKeyState state;
    kd::HostKeyCheck check{sink, "srv", 2222, dir.path(), state};
    const std::string fp = "SHA256:NEWNEWNEWNEWNEWNEWNEWNEWNEWNEWNEWNEWNEWNEWN";

    // Runs a check on its own thread and answers its question as soon as it is asked.
    kd::Result<kd::HostKeyVerdict> run_answered(std::optional<bool> answer) {
        // The event count before the run lets the wait target this run's question only.
        auto before = sink.events.size();
        kd::Result<kd::HostKeyVerdict> out = kd::err("not run");
        // check_server_key blocks until it is answered or times out, so it runs on its own thread
        // while this thread answers.
        std::thread t([&] {
            out = kd::check_server_key(check, "ssh-ed25519", fp,
                                       std::chrono::steady_clock::now() + std::chrono::seconds(30));
        });
        // With no answer given, a check that did ask would wait up to its 30-second limit before
        // the join returns.
        if (answer) {
            // The answer goes out only after the event shows the question exists. If the wait
            // times out, the check ends at its own limit.
            if (sink.wait_count(before + 1)) state.respond("srv:2222", *answer, std::nullopt);
        }
        t.join();
        return out;
    }
};

TEST_F(HostKeyCheckTest, NewKeyIsAskedStoredAndThenKnown) {
    auto v = run_answered(true);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, kd::HostKeyVerdict::Accepted);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "host-key-verify");
    // For a new key the payload carries status "new" and null old fields, in this exact field
    // order.
    EXPECT_EQ(sink.events[0].second,
              "{\"host\":\"srv\",\"port\":2222,\"key_type\":\"ssh-ed25519\",\"fingerprint\":\"" +
                  fp + "\",\"status\":\"new\",\"old_fingerprint\":null,\"old_key_type\":null}");
    // first_seen must be a non-empty string of digits only.
    auto stored = kd::load_known_hosts(dir.path()).value().at("srv:2222");
    EXPECT_EQ(stored.fingerprint, fp);
    EXPECT_EQ(stored.key_type, "ssh-ed25519");
    EXPECT_FALSE(stored.first_seen.empty());
    EXPECT_EQ(stored.first_seen.find_first_not_of("0123456789"), std::string::npos);

    // Known now: no question, no write.
    auto again = run_answered(std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, kd::HostKeyVerdict::Accepted);
    EXPECT_EQ(sink.events.size(), 1u);
}

// Checks of one new key at machine speed, as a restored workspace makes them: one question,
// and its answer lets every check through, also those that read the file before the key was
// stored.
TEST_F(HostKeyCheckTest, AStormOfChecksAsksOnceAboutOneKey) {
    constexpr int kChecks = 60;
    std::atomic<int> accepted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> checks;
    for (int i = 0; i < kChecks; ++i) {
        checks.emplace_back([&] {
            while (!go) std::this_thread::yield();
            auto v =
                kd::check_server_key(check, "ssh-ed25519", fp,
                                     std::chrono::steady_clock::now() + std::chrono::seconds(20));
            // The bool adds 0 or 1.
            accepted += v && *v == kd::HostKeyVerdict::Accepted;
        });
    }
    go = true;
    // A single answer to the single question must release all 60 checks, including those that read
    // the file before the key was stored.
    if (sink.wait_count(1)) state.respond("srv:2222", true, std::nullopt);
    for (auto& t : checks) t.join();
    EXPECT_EQ(accepted, kChecks);
    EXPECT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(state.waiting("srv:2222"), 0u);
}

TEST_F(HostKeyCheckTest, ChangedKeyRejectedKeepsTheOldRecord) {
    // The stored record has a different type and fingerprint, so the question reports status
    // "changed" together with the old values.
    ASSERT_TRUE(kd::save_known_hosts(dir.path(), {{"srv:2222", {"ssh-rsa", "SHA256:OLD", "5"}}}));
    auto v = run_answered(false);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, kd::HostKeyVerdict::RefusedChanged);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_NE(sink.events[0].second.find("\"status\":\"changed\",\"old_fingerprint\":\"SHA256:"
                                         "OLD\",\"old_key_type\":\"ssh-rsa\"}"),
              std::string::npos)
        << sink.events[0].second;
    // A refused change leaves the old record in the file.
    EXPECT_EQ(kd::load_known_hosts(dir.path()).value().at("srv:2222").fingerprint, "SHA256:OLD");
}

TEST_F(HostKeyCheckTest, UnansweredQuestionEndsByTheEarlierLimit) {
    // The 50 ms answer limit is shorter than the connect deadline, so the question ends as a
    // refusal and its waiter is removed.
    check.answer_timeout = std::chrono::milliseconds(50);
    auto far = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto v = kd::check_server_key(check, "ssh-ed25519", fp, far);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, kd::HostKeyVerdict::Refused);
    EXPECT_EQ(state.waiting("srv:2222"), 0u);

    // Now the connect deadline is the earlier limit and gives its own verdict, and nothing is
    // stored.
    check.answer_timeout = std::chrono::seconds(30);
    auto t = kd::check_server_key(check, "ssh-ed25519", fp,
                                  std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, kd::HostKeyVerdict::ConnectTimedOut);
    EXPECT_FALSE(fs::exists(dir / "known_hosts.json"));
}

TEST_F(HostKeyCheckTest, UnparsableFileFailsWithoutAsking) {
    // A lone "{" cannot be parsed, and the check fails before any question goes to the sink.
    write_all(dir / "known_hosts.json", "{");
    auto v = kd::check_server_key(check, "ssh-ed25519", fp,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_FALSE(v);
    // What to do about it, and where the file is.
    EXPECT_EQ(v.error(),
              "known_hosts.json is present but could not be parsed: EOF while parsing an object at "
              "line 1 column 1. To go on, mend " +
                  (dir / "known_hosts.json").string() +
                  " or move it aside: without it, Keldarion asks about every server's key again "
                  "at its next connect");
    EXPECT_TRUE(sink.events.empty());
}

// ---- keep-alive bookkeeping ----

TEST(Liveness, KeepAlivesThenGivesUpAndTrafficResets) {
    using namespace std::chrono_literals;
    using A = kd::Liveness::Action;
    auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
    // Traced below: keep-alives go out at 30, 60 and 90 s without traffic, and the connection is
    // given up at 120 s, a whole interval after the third one.
    kd::Liveness l({30s, 3, 3600s}, t0);
    EXPECT_EQ(l.tick(t0 + 29s), A::None);
    EXPECT_EQ(l.next_deadline(), t0 + 30s);
    EXPECT_EQ(l.tick(t0 + 30s), A::SendKeepAlive);
    EXPECT_EQ(l.tick(t0 + 31s), A::None);
    EXPECT_EQ(l.tick(t0 + 60s), A::SendKeepAlive);
    EXPECT_EQ(l.tick(t0 + 90s), A::SendKeepAlive);
    EXPECT_EQ(l.tick(t0 + 119s), A::None);
    EXPECT_EQ(l.tick(t0 + 120s), A::GiveUp);

    kd::Liveness m({30s, 3, 3600s}, t0);
    EXPECT_EQ(m.tick(t0 + 30s), A::SendKeepAlive);
    // Traffic restarts the count, so the next keep-alive is due at 40 + 30 = 70 s.
    m.received(t0 + 40s);  // the answer came: counting starts again
    EXPECT_EQ(m.tick(t0 + 69s), A::None);
    EXPECT_EQ(m.tick(t0 + 70s), A::SendKeepAlive);

    // A first turn long after the last packet (the program was stopped, the machine stalled):
    // one keep-alive goes out and each one still gets its whole interval to be answered.
    kd::Liveness late({30s, 3, 3600s}, t0);
    // The late turn sends one keep-alive and sets the next deadline to 500 + 30. Giving up then
    // comes at 500 + 3 × 30 = 590 s.
    EXPECT_EQ(late.tick(t0 + 500s), A::SendKeepAlive);
    EXPECT_EQ(late.next_deadline(), t0 + 530s);
    EXPECT_EQ(late.tick(t0 + 501s), A::None);
    EXPECT_EQ(late.tick(t0 + 530s), A::SendKeepAlive);
    EXPECT_EQ(late.tick(t0 + 560s), A::SendKeepAlive);
    EXPECT_EQ(late.tick(t0 + 589s), A::None);
    EXPECT_EQ(late.tick(t0 + 590s), A::GiveUp);
    kd::Liveness answered({30s, 3, 3600s}, t0);
    EXPECT_EQ(answered.tick(t0 + 500s), A::SendKeepAlive);
    EXPECT_EQ(answered.tick(t0 + 500s), A::None);  // the same late turn counts it once
    answered.received(t0 + 501s);
    // The answer at 501 moves the next keep-alive to 531, so nothing is due at 530.
    EXPECT_EQ(answered.tick(t0 + 530s), A::None);

    // Answered keep-alives alone do not keep an idle connection past the inactivity limit.
    kd::Liveness idle({30s, 3, 3600s}, t0);
    // Received packets reset keep-alive counting but not inactivity, which runs from the activity
    // at 10 s: 10 + 3600 = 3610 gives up, and 3609 does not.
    idle.received(t0 + 3599s);
    idle.activity(t0 + 10s);
    EXPECT_EQ(idle.tick(t0 + 3609s), A::None);
    EXPECT_EQ(idle.tick(t0 + 3610s), A::GiveUp);
}

// ---- SFTP slots as connect and disconnect use them ----

class FakeSftp : public kd::SftpSessionBase {
  public:
    // Counts calls so the tests can see whether, and how often, a session was closed.
    void close() noexcept override { ++closed; }
    int closed = 0;
};

TEST(SftpSlots, CloseHonoursTheAttempt) {
    kd::SftpSlotMap slots;
    auto a = kd::Uuid::random_v4(), b = kd::Uuid::random_v4();
    // Creates the tab's slot stamped with attempt a, and the line below installs a session in it
    // directly.
    kd::register_sftp_connection(slots, "tab", a);
    auto s = std::make_shared<FakeSftp>();
    slots["tab"].session = kd::SftpOpenSession{kd::Uuid::random_v4(), s};

    kd::close_sftp_session(slots, "tab", b);  // another attempt: untouched
    EXPECT_EQ(slots.count("tab"), 1u);
    // A tab id differing only in case does not match.
    kd::close_sftp_session(slots, "TAB", std::nullopt);  // ids are exact
    EXPECT_EQ(slots.count("tab"), 1u);
    // Only the matching attempt removes the slot, closing its session once.
    kd::close_sftp_session(slots, "tab", a);
    EXPECT_EQ(slots.count("tab"), 0u);
    EXPECT_EQ(s->closed, 1);

    kd::register_sftp_connection(slots, "tab", a);
    // Registering again replaces the slot whole, so the new slot has attempt b and no open id.
    kd::register_sftp_connection(slots, "tab", b);  // replaced whole
    EXPECT_EQ(slots.at("tab").attempt_id, b);
    EXPECT_TRUE(slots.at("tab").open_id.is_nil());
    // With no attempt given the slot closes whatever its attempt, and a second close on the
    // missing slot does nothing.
    kd::close_sftp_session(slots, "tab");
    kd::close_sftp_session(slots, "tab");
    EXPECT_TRUE(slots.empty());
    EXPECT_EQ(kd::Uuid::random_v4().to_text().size(), 36u);
    // Text form is 36 characters with the version digit '4' at index 14.
    EXPECT_EQ(kd::Uuid::random_v4().to_text()[14], '4');
}

TEST(SftpSlots, OpensAreAdmittedAndInstalledOnlyForTheSlotsAttempt) {
    kd::SftpManager m;
    auto a = kd::Uuid::random_v4(), b = kd::Uuid::random_v4();
    const std::string lost = "SFTP_CONNECTION_LOST: No SFTP session for tab ";
    EXPECT_EQ(kd::get_sftp_session(m, "tab").error(), lost + "tab");
    // An open is admitted only for a registered tab.
    EXPECT_FALSE(m.begin_open("tab", a));

    m.register_connection("tab", a);
    EXPECT_EQ(kd::get_sftp_session_with_id(m, "tab").error(),
              lost + "tab");  // registered, never opened
    // Attempt b is not the slot's, so it can neither begin an open nor commit a session.
    EXPECT_FALSE(m.begin_open("tab", b));
    EXPECT_TRUE(m.slot("tab")->open_id.is_nil());
    EXPECT_FALSE(m.commit_session("tab", b, std::make_shared<FakeSftp>()));
    EXPECT_FALSE(m.slot("tab")->session);

    // begin_open returns the open's id, which get_sftp_session_with_id later reports as lowercase
    // hex text next to the session.
    auto o1 = m.begin_open("tab", a);
    ASSERT_TRUE(o1);
    auto first = std::make_shared<FakeSftp>();
    ASSERT_TRUE(m.commit_session("tab", a, first));
    auto got = kd::get_sftp_session_with_id(m, "tab");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, first);
    EXPECT_EQ(got->second, o1->to_text());
    EXPECT_EQ(got->second.size(), 36u);
    EXPECT_EQ(got->second.find_first_not_of("0123456789abcdef-"), std::string::npos);

    // A newer open admitted while one is open leaves the open one in use until it installs.
    auto o2 = m.begin_open("tab", a);
    ASSERT_TRUE(o2);
    EXPECT_NE(*o2, *o1);
    // Until the newer open commits, the session and id of the first open stay in use.
    EXPECT_EQ(kd::get_sftp_session_with_id(m, "tab")->second, o1->to_text());
    EXPECT_EQ(kd::get_sftp_session(m, "TAB").error(), lost + "TAB");
    auto second = std::make_shared<FakeSftp>();
    ASSERT_TRUE(m.commit_session("tab", a, second));
    EXPECT_EQ(kd::get_sftp_session(m, "tab").value(), second);
    EXPECT_EQ(kd::get_sftp_session_with_id(m, "tab")->second, o2->to_text());
    // Committing the second session does not close the first.
    EXPECT_EQ(first->closed, 0);  // released; closing it is the opener's business
}

}  // namespace

// The registry drives the SFTP slots through its observer: a connect attempt gets a fresh slot,
// closing the tab closes it, and an attempt that is no longer the tab's cannot install.
TEST(ConnectionRegistry, SlotsFollowAttemptsAndStaleAttemptsDoNotInstall) {
    // follow_connections makes the registry's attempts and tab closes drive the SFTP slots.
    auto registry = std::make_shared<kd::SshManager>();
    auto sftp = std::make_shared<kd::SftpManager>();
    kd::follow_connections(*registry, sftp);

    // begin_attempt gives the new attempt's id, and the observer creates a slot stamped with it.
    const kd::Uuid first = *registry->begin_attempt("tab", kd::ConnectCancel());
    ASSERT_TRUE(sftp->slot("tab"));
    // A connect still in progress counts as the tab's (a new page ends it too).
    EXPECT_EQ(registry->tab_ids(), std::vector<std::string>{"tab"});
    EXPECT_EQ(sftp->slot("tab")->attempt_id, first);
    auto open = std::make_shared<FakeSftp>();
    ASSERT_TRUE(sftp->begin_open("tab", first));
    ASSERT_TRUE(sftp->commit_session("tab", first, open));

    // A reconnect: the old attempt's session is closed and the slot belongs to the new one.
    const kd::Uuid second = *registry->begin_attempt("tab", kd::ConnectCancel());
    // The reconnect closes the session of the old attempt.
    EXPECT_EQ(open->closed, 1);
    EXPECT_EQ(sftp->slot("tab")->attempt_id, second);
    EXPECT_NE(first, second);

    kd::SshConnection stale;
    stale.attempt_id = first;
    // The shared abort flag is kept before the move so the refusal can be seen on it.
    auto aborted = stale.reader_task.aborted;
    // A connection from an attempt that is no longer the tab's is refused and its reader task
    // marked aborted.
    EXPECT_FALSE(registry->install_if_current("tab", std::move(stale)));
    EXPECT_TRUE(aborted->load());
    EXPECT_FALSE(registry->get_connection_handle("tab"));

    // Closing the tab (no connection yet) drops the slot, and the attempt can no longer install.
    EXPECT_FALSE(registry->take_tab("tab"));
    EXPECT_FALSE(sftp->slot("tab"));
    EXPECT_TRUE(registry->tab_ids().empty());
    kd::SshConnection late;
    late.attempt_id = second;
    EXPECT_FALSE(registry->install_if_current("tab", std::move(late)));
    // Another tab's attempt is its own.
    *registry->begin_attempt("other", kd::ConnectCancel());
    EXPECT_TRUE(sftp->slot("other"));
    // end_attempt with an id that is not the tab's attempt returns false without running the
    // callback.
    EXPECT_FALSE(registry->end_attempt("other", first,
                                       [] { ADD_FAILURE() << "not this attempt's connection"; }));
}
