// Connects that wait on a dead host, busy servers, what a server says before its version, name
// look-ups, and closing a tab while its connect is under way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "session_store/session_store.hpp"
#include "ssh/host_key.hpp"
#include "ssh/server_greeting.hpp"
#include "ssh/ssh_manager.hpp"
#include "support/driver_client.hpp"
#include "support/fixture_gate.hpp"
#include "support/in_process_app.hpp"
#include "support/server_variants.hpp"
#include "support/silent_port.hpp"
#include "support/ssh_proxy.hpp"
#include "support/ssh_setup.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kd::Json;

const std::string kCancelled = "ERR: SSH connection attempt was superseded or disconnected";

// The answers of calls made with `dispatch`, by a name the test gives each call.
struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> got;

    kd::Responder to(std::string name) {
        return [this, name](kd::Result<std::string> r) {
            std::lock_guard lk(mu);
            got[name] = r ? *r : "ERR: " + r.error();
            cv.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return got.size();
    }
    // The answer, or "<no answer>" when none came within a bound only a fault reaches.
    std::string wait(const std::string& name,
                     std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, bound, [&] { return got.contains(name); })) return "<no answer>";
        return got[name];
    }
};

void connect(kdtest::InProcessApp& a, Answers& answers, const std::string& session,
             const std::string& tab) {
    a.d.dispatch("connect_ssh",
                 Json{{"sessionId", session}, {"tabId", tab}, {"cols", 80}, {"rows", 24}},
                 answers.to(tab));
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// What the front of a connection says, as its bytes come.
TEST(ServerGreeting, LinesBeforeTheVersionTheirLimitsAndTheEnd) {
    using Kind = kd::GreetingStep::Kind;
    struct Case {
        std::string front;
        bool at_end;
        Kind kind;
        std::size_t length;  // of a line to skip
        std::string line;
    };
    const std::string longest(kd::GREETING_MAX_LINE, 'x');
    const Case cases[] = {
        {"SSH-2.0-OpenSSH_9.2\r\n", false, Kind::Version, 0, ""},
        {"SS", false, Kind::NeedMore, 0, ""},
        {"Authorized use only\nSSH-", false, Kind::SkipLine, 20, "Authorized use only"},
        {"Welcome\r\n", false, Kind::SkipLine, 9, "Welcome"},
        {"Zugriff nur für Befugte\n", false, Kind::SkipLine, 25, "Zugriff nur für Befugte"},
        // Any bytes are read past; only text is quoted.
        {"\x1b[1mHi\x1b[0m\n", false, Kind::SkipLine, 11, ""},
        {longest + "\r\n", false, Kind::SkipLine, kd::GREETING_MAX_LINE + 2, ""},
        {longest + "\r", false, Kind::NeedMore, 0, ""},
        {longest + "x", false, Kind::TooLong, 0, ""},
        {longest + "x\n", false, Kind::TooLong, 0, ""},
        {"Too busy", false, Kind::NeedMore, 0, "Too busy"},
        {"Too busy", true, Kind::Refused, 0, "Too busy"},
        {"Too busy\r", true, Kind::Refused, 0, "Too busy"},
        {"", true, Kind::Closed, 0, ""},
        {"", false, Kind::NeedMore, 0, ""},
        {std::string("a\0b\n", 4), false, Kind::NotSsh, 0, ""},
        {"HTTP/1.1 400 Bad Request\r\n", false, Kind::NotSsh, 0, "HTTP/1.1 400 Bad Request"},
        {"\x15\x03\x01", true, Kind::NotSsh, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.front.substr(0, 30)) + " at_end " +
                     std::to_string(c.at_end));
        const auto step = kd::scan_greeting(c.front, c.at_end);
        EXPECT_EQ(step.kind, c.kind);
        if (c.kind == Kind::SkipLine) {
            EXPECT_EQ(step.length, c.length);
        }
        if (!c.line.empty()) {
            EXPECT_EQ(step.line, c.line);
        }
    }
}

// A server that refuses for being busy keeps as many turns at once as it was logging in
// besides the refused one (one at least); a run of logins widens it again by one at a time, up
// to the usual number. Turns given back without a word change nothing.
TEST(HandshakeGate, ABusyServerNarrowsAndARunOfLoginsWidensIt) {
    kd::HandshakeGate gate(4);
    kd::ConnectCancel cancel;
    const std::string srv = "127.0.0.1:22";
    const auto since = gate.mark();
    std::vector<kd::HandshakeGate::Turn> held;
    const auto take = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            auto t = gate.wait_turn(srv, std::chrono::steady_clock::now() + 5s, cancel);
            ASSERT_TRUE(t);
            held.push_back(std::move(*t));
        }
    };
    take(4);
    held.back().refused(since);  // 3 others in flight
    held.pop_back();
    EXPECT_EQ(gate.width(srv), 3u);
    held.back().refused(since);
    held.pop_back();
    EXPECT_EQ(gate.width(srv), 2u);
    held.back().release();
    held.pop_back();
    held.back().refused(since);  // alone: one turn at a time
    held.pop_back();
    EXPECT_EQ(gate.width(srv), 1u);
    // A turn beyond the width waits (here until its deadline).
    take(1);
    EXPECT_FALSE(gate.wait_turn(srv, std::chrono::steady_clock::now() + 10ms, cancel));
    for (std::size_t width = 1; width < 4; ++width) {
        for (int login = 0; login < 4; ++login) {
            EXPECT_EQ(gate.width(srv), width);
            if (held.empty()) take(1);
            held.back().logged_in();
            held.pop_back();
        }
    }
    EXPECT_EQ(gate.width(srv), 4u);
    EXPECT_EQ(gate.in_flight(srv), 0u);
}

// A server refuses for good once it has refused REFUSALS_FOR_GOOD connections that were alone
// there, since the connect began and with no login between; refusals while others from here
// were logging in there are this program's own crowding and do not count.
TEST(HandshakeGate, LoneRefusalsSinceAConnectBeganTellAServerThatRefusesForGood) {
    kd::HandshakeGate gate(4);
    kd::ConnectCancel cancel;
    const std::string srv = "127.0.0.1:22";
    const auto turn = [&] {
        auto t = gate.wait_turn(srv, std::chrono::steady_clock::now() + 5s, cancel);
        EXPECT_TRUE(t);
        return std::move(*t);
    };
    const auto early = gate.mark();
    {
        auto a = turn();
        auto b = turn();
        EXPECT_FALSE(a.refused(early));  // b was logging in too
        EXPECT_FALSE(b.refused(early));  // alone: 1
    }
    for (int i = 2; i < static_cast<int>(kd::REFUSALS_FOR_GOOD); ++i) {
        auto t = turn();
        EXPECT_FALSE(t.refused(early)) << i;
    }
    // A connect that began after some of them has more tries of its own.
    const auto late = gate.mark();
    {
        auto t = turn();
        EXPECT_TRUE(t.refused(early));
    }
    {
        auto t = turn();
        EXPECT_FALSE(t.refused(late));
    }
    // A login between: the count starts again, also for the connect that began first.
    turn().logged_in();
    for (std::size_t i = 1; i < kd::REFUSALS_FOR_GOOD; ++i) EXPECT_FALSE(turn().refused(early));
    EXPECT_TRUE(turn().refused(early));
    // A turn given back (it heard nothing for a while) and then refused still counts.
    const auto after = gate.mark();
    for (std::size_t i = 1; i < kd::REFUSALS_FOR_GOOD; ++i) {
        auto t = turn();
        t.release();
        EXPECT_FALSE(t.refused(after));
    }
    auto last = turn();
    last.release();
    EXPECT_TRUE(last.refused(after));
    EXPECT_EQ(gate.in_flight(srv), 0u);
}

// More connects than any pool of workers hang on a silent port (a few waiting for its greeting,
// the others for their turn at that server); a connect to a healthy server still answers while
// every one of them waits, and closing their tabs ends them at once, with their sockets closed.
TEST(Connects, AHealthyConnectAnswersWhileManyHangAndClosingTheirTabsEndsThem) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    auto& sshd = *kdtest::SshdFixture::shared();
    kdtest::SilentPort silent;
    ASSERT_NE(silent.port, 0);

    Answers answers;
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    sshd.trust_in(a.dir);
    Json quiet = kdtest::key_session(sshd, "quiet");
    quiet["port"] = silent.port;
    ASSERT_EQ(a.call("save_session_cmd", {{"session", kdtest::key_session(sshd, "up")}}), "null");
    ASSERT_EQ(a.call("save_session_cmd", {{"session", quiet}}), "null");

    constexpr int kHanging = 3 * static_cast<int>(kd::Runtime::kMaxWorkers);
    for (int i = 0; i < kHanging; ++i) connect(a, answers, "quiet", "q" + std::to_string(i));
    connect(a, answers, "up", "healthy");
    EXPECT_EQ(answers.wait("healthy"), "null");
    // Every hanging connect waits for a greeting that never comes (90 s), or for its turn.
    EXPECT_EQ(answers.count(), 1u);

    for (int i = 0; i < kHanging; ++i)
        EXPECT_EQ(a.call("disconnect_ssh", {{"tabId", "q" + std::to_string(i)}}), "null");
    for (int i = 0; i < kHanging; ++i) {
        const std::string tab = "q" + std::to_string(i);
        EXPECT_EQ(answers.wait(tab), kCancelled) << tab;
        EXPECT_EQ(a.call("ssh_write", {{"tabId", tab}, {"data", "eA=="}}),
                  "ERR: No connection for tab " + tab);
    }
    // Only a few of them had their turn to connect to that one server.
    for (std::size_t i = 0; i < kd::MAX_HANDSHAKES_PER_SERVER; ++i)
        EXPECT_TRUE(silent.next_connection_closed()) << i;
    EXPECT_EQ(a.call("ssh_write", {{"tabId", "healthy"}, {"data", "eA=="}}), "null");
    a.call("disconnect_ssh", {{"tabId", "healthy"}});
}

// Closing the tab while its connect waits for its turn or for the user's word on the host key:
// the connect answers the cancel, nothing logs in on the server, even when the key is accepted
// afterwards, and the tab takes no input.
TEST(Connects, ClosingTheTabCancelsItsConnectAndNothingLogsIn) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    auto& sshd = *kdtest::SshdFixture::shared();
    const std::string host_id = kd::host_id(sshd.host(), sshd.port());
    enum class Phase { Queued, HostKeyQuestion };
    for (Phase phase : {Phase::Queued, Phase::HostKeyQuestion}) {
        SCOPED_TRACE(phase == Phase::Queued ? "queued" : "host-key question");
        Answers answers;
        kdtest::AppInFreshHome a;
        ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
        if (phase == Phase::Queued) sshd.trust_in(a.dir);
        ASSERT_EQ(a.call("save_session_cmd", {{"session", kdtest::key_session(sshd, "s")}}),
                  "null");
        const std::size_t mark = sshd.log_mark();

        if (phase == Phase::Queued) {
            // The vault is busy: the connect cannot start its work.
            std::unique_lock busy(a.app->store->mu);
            connect(a, answers, "s", "tab");
            // Still waiting for its turn; the cancel may answer it before the close returns.
            EXPECT_EQ(answers.count(), 0u);
            EXPECT_EQ(a.call("disconnect_ssh", {{"tabId", "tab"}}), "null");
        } else {
            connect(a, answers, "s", "tab");
            while (a.app->host_keys->waiting(host_id) == 0 && answers.count() == 0)
                std::this_thread::sleep_for(2ms);
            ASSERT_EQ(answers.count(), 0u) << answers.wait("tab");
            EXPECT_EQ(a.call("disconnect_ssh", {{"tabId", "tab"}}), "null");
        }
        EXPECT_EQ(answers.wait("tab"), kCancelled);
        // An answer that comes too late finds no question and stores no key.
        EXPECT_EQ(a.call("respond_host_key",
                         {{"host", sshd.host()}, {"port", sshd.port()}, {"accepted", true}}),
                  "null");
        EXPECT_EQ(a.app->host_keys->waiting(host_id), 0u);
        EXPECT_EQ(a.call("ssh_write", {{"tabId", "tab"}, {"data", "eA=="}}),
                  "ERR: No connection for tab tab");
        if (phase == Phase::HostKeyQuestion) {
            // The server saw the connection end before anyone logged in.
            EXPECT_TRUE(sshd.wait_log("Connection closed by", mark)) << sshd.log_since(mark);
            EXPECT_FALSE(std::filesystem::exists(a.dir / "known_hosts.json"));
        }

        // A connect of another tab logs in; it is the only login since the mark.
        sshd.trust_in(a.dir);
        connect(a, answers, "s", "after");
        EXPECT_EQ(answers.wait("after"), "null");
        EXPECT_TRUE(sshd.wait_log("Accepted publickey", mark));
        a.call("disconnect_ssh", {{"tabId", "after"}});
        EXPECT_EQ(count_of(sshd.log_since(mark), "Accepted publickey"), 1u) << sshd.log_since(mark);
    }
}

// A close cancels only the connects that came before it: a connect of the same tab that comes
// after it, while all of them still wait for their turn, logs in.
TEST(Connects, AConnectAfterTheCloseIsNotCancelled) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    auto& sshd = *kdtest::SshdFixture::shared();
    Answers answers;
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    sshd.trust_in(a.dir);
    ASSERT_EQ(a.call("save_session_cmd", {{"session", kdtest::key_session(sshd, "s")}}), "null");
    {
        std::unique_lock busy(a.app->store->mu);
        const Json args{{"sessionId", "s"}, {"tabId", "tab"}, {"cols", 80}, {"rows", 24}};
        a.d.dispatch("connect_ssh", args, answers.to("before"));
        a.d.dispatch("disconnect_ssh", Json{{"tabId", "tab"}}, answers.to("close"));
        a.d.dispatch("connect_ssh", args, answers.to("after"));
    }
    EXPECT_EQ(answers.wait("close"), "null");
    EXPECT_EQ(answers.wait("before"), kCancelled);
    EXPECT_EQ(answers.wait("after"), "null");
    EXPECT_EQ(a.call("ssh_write", {{"tabId", "tab"}, {"data", "eA=="}}), "null");
    a.call("disconnect_ssh", {{"tabId", "tab"}});
}

// A session that logs in to `sshd` through a relay on `port` (or to `sshd` itself), with the
// password or the key.
Json session_via(const kdtest::SshdFixture& sshd, const std::string& id, std::uint16_t port,
                 bool with_password = false) {
    Json s = kdtest::key_session(sshd, id);
    s["port"] = port;
    if (with_password) s["auth_method"] = {{"type", "Password"}};
    return s;
}

// A session that logs in with a password to a port of 127.0.0.1 (no SSH server behind it).
Json password_session(const std::string& id, std::uint16_t port) {
    return {{"id", id},
            {"name", id},
            {"host", "127.0.0.1"},
            {"port", port},
            {"username", "u"},
            {"auth_method", {{"type", "Password"}}},
            {"folder_id", nullptr},
            {"sort_order", 0}};
}

void save(kdtest::InProcessApp& a, const Json& session, const std::string& password = "") {
    Json args{{"session", session}};
    if (!password.empty()) args["password"] = password;
    ASSERT_EQ(a.call("save_session_cmd", args), "null");
}

// An app whose session "s" logs in to `sshd` through a relay, the server's key trusted there.
struct RelayedSession {
    kdtest::SshProxy proxy;
    kdtest::AppInFreshHome a;
    explicit RelayedSession(const kdtest::SshdFixture& sshd) : proxy(sshd.port()) {
        EXPECT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
        sshd.trust_in(a.dir, proxy.port());
        EXPECT_EQ(a.call("save_session_cmd", {{"session", session_via(sshd, "s", proxy.port())}}),
                  "null");
    }
};

// A server that stops answering at one step of the login: the connect ends at its limit with
// a text that names the step, never as a wrong password would.
TEST(Connects, AServerThatStallsSaysAtWhichStep) {
    kdtest::SshdFixture sshd("Ciphers aes128-gcm@openssh.com\n");
    kdtest::SshProxy proxy(sshd.port());
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    save(a, session_via(sshd, "key", proxy.port()));
    save(a, session_via(sshd, "pw", proxy.port(), true), sshd.password());
    auto limits = a.app->ssh->limits();
    limits.connect = 2s;
    a.app->ssh->set_limits(limits);

    struct Case {
        int hold_from;  // the client's packet the relay holds (see SshProxy)
        std::string session;
        bool trusted;
        std::string answer;
    };
    const Case cases[] = {
        {0, "key", true, "null"},
        {1, "key", true, "ERR: Connection timed out during the SSH handshake."},
        {0, "key", false,
         "ERR: Connection timed out waiting for an answer about the server's key."},
        {4, "key", true, "ERR: Key auth failed: timed out waiting for the server"},
        {5, "pw", true, "ERR: Auth failed: timed out waiting for the server"},
        {6, "pw", true, "ERR: Channel open failed: timed out waiting for the server"},
        {7, "pw", true, "ERR: PTY request failed: timed out waiting for the server"},
        {8, "key", true, "ERR: Shell request failed: timed out waiting for the server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hold_from);
        if (c.trusted)
            sshd.trust_in(a.dir, proxy.port());
        else
            fs::remove(a.dir / "known_hosts.json");
        proxy.hold_from(c.hold_from);
        const std::string tab = "t" + std::to_string(c.hold_from) + c.session;
        EXPECT_EQ(a.call("connect_ssh",
                         {{"sessionId", c.session}, {"tabId", tab}, {"cols", 80}, {"rows", 24}}),
                  c.answer);
        a.call("disconnect_ssh", {{"tabId", tab}});
    }
}

// Another kind of server on the port (a web server) is told at once, not after the limit.
TEST(Connects, APortThatIsNotSshIsToldAtOnce) {
    kdtest::WebLikeServer web;
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    save(a, password_session("web", web.port()), "pw");
    Answers answers;
    connect(a, answers, "web", "t");
    EXPECT_EQ(answers.wait("t"), "ERR: SSH connection failed: port " + std::to_string(web.port()) +
                                     " of 127.0.0.1 did not answer as an SSH server");
}

// A server that drops a few connections before their login (one over its limit of logins in
// progress: a reset, a close, or a line and a close, whatever ends the line) is tried again
// after a pause, and logs in once it has room.
TEST(Connects, AServerThatDropsAFewConnectionsIsTriedAgain) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    RelayedSession relayed(*kdtest::SshdFixture::shared());
    auto& [proxy, a] = relayed;
    int n = 0;
    for (const std::string words :
         {"<reset>", "", "Too busy, try later\n", "Too busy, try later\r\n", "Too busy"}) {
        SCOPED_TRACE(testing::PrintToString(words));
        if (words == "<reset>")
            proxy.reset_next(2);
        else
            proxy.refuse_next(2, words);
        const int before = proxy.accepted();
        const std::string tab = "t" + std::to_string(n++);
        EXPECT_EQ(
            a.call("connect_ssh", {{"sessionId", "s"}, {"tabId", tab}, {"cols", 80}, {"rows", 24}}),
            "null");
        EXPECT_EQ(proxy.accepted() - before, 3);
        a.call("disconnect_ssh", {{"tabId", tab}});
    }
}

// A server that refuses every connection, in any of its ways, is tried only a few times, with
// growing pauses; then its words are the answer, a reset said as one. The connect's own limit
// is the usual one here: the count of tries is what stops it.
TEST(Connects, AServerThatRefusesForGoodIsTriedAFewTimesThenQuoted) {
    using kdtest::ServerVariant;
    using Clock = std::chrono::steady_clock;
    const auto tries = static_cast<int>(kd::REFUSALS_FOR_GOOD);
    const auto figure = [](const std::string& name, Clock::time_point since, int connections) {
        testing::Test::RecordProperty(
            "ms_" + name, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - since)
                                               .count()));
        testing::Test::RecordProperty("connections_" + name, connections);
    };
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    {
        RelayedSession relayed(*kdtest::SshdFixture::shared());
        auto& [proxy, a] = relayed;
        const std::string kClosed =
            "ERR: SSH connection failed: The server closed the connection before the SSH handshake";
        const std::string kBusy =
            "ERR: SSH connection failed: The server refused the connection: Too busy, try later";
        struct Case {
            std::string name;
            std::string words;  // "<reset>": a reset at once
            std::string answer;
        };
        const Case cases[] = {
            {"reset", "<reset>",
             "ERR: SSH connection failed: The server reset the connection before the SSH "
             "handshake"},
            {"close", "", kClosed},
            {"line_lf", "Too busy, try later\n", kBusy},
            {"line_crlf", "Too busy, try later\r\n", kBusy},
            {"line_no_end", "Too busy, try later", kBusy},
            // After lines that a front says first, the last words before the close count.
            {"after_banner", "Authorized use only\nToo busy, try later\r\n", kBusy},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.words == "<reset>")
                proxy.reset_next(1000);
            else
                proxy.refuse_next(1000, c.words);
            const int before = proxy.accepted();
            const auto started = Clock::now();
            const std::string tab = "t" + std::to_string(n++);
            EXPECT_EQ(a.call("connect_ssh",
                             {{"sessionId", "s"}, {"tabId", tab}, {"cols", 80}, {"rows", 24}}),
                      c.answer);
            EXPECT_EQ(proxy.accepted() - before, tries);
            figure(c.name, started, proxy.accepted() - before);
            proxy.reset_next(0);
            proxy.refuse_next(0, "");
        }

        // A restore of 24 tabs: a few tries among them all once the server has refused
        // connections that were alone there, not a few for every tab.
        proxy.refuse_next(100000, "Too busy, try later\n");
        const int before = proxy.accepted();
        const auto started = Clock::now();
        Answers answers;
        constexpr int kTabs = 24;
        for (int i = 0; i < kTabs; ++i) connect(a, answers, "s", "r" + std::to_string(i));
        for (int i = 0; i < kTabs; ++i) EXPECT_EQ(answers.wait("r" + std::to_string(i)), kBusy);
        const int connections = proxy.accepted() - before;
        figure("restore_of_24", started, connections);
        EXPECT_LE(connections, kTabs + 2 * tries);
        proxy.refuse_next(0, "");
    }

    // OpenSSH past its MaxStartups: "Exceeded MaxStartups", then the end of the connection.
    auto* busy = kdtest::VariantServer::shared(ServerVariant::LowMaxStartups);
    if (!busy)
        KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(ServerVariant::LowMaxStartups));
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    busy->trust_in(a.dir);
    save(a, busy->session("busy"));
    kdtest::PendingLogin pending(busy->port());
    const auto started = Clock::now();
    EXPECT_EQ(
        a.call("connect_ssh", {{"sessionId", "busy"}, {"tabId", "t"}, {"cols", 80}, {"rows", 24}}),
        "ERR: SSH connection failed: The server refused the connection: Exceeded MaxStartups");
    figure("openssh_max_startups", started, -1);
}

// Text before the version is read as other clients read it: lines ending in LF or CR LF, of any
// bytes, up to 1024 lines of up to 8192 bytes each; past those limits, the error says which.
TEST(Connects, TextBeforeTheVersionIsReadPastWithinItsLimits) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    RelayedSession relayed(*kdtest::SshdFixture::shared());
    auto& [proxy, a] = relayed;
    const auto lines = [](int n, const std::string& end) {
        std::string text;
        for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + end;
        return text;
    };
    std::string utf8;
    while (utf8.size() < 300) utf8 += "Zugriff nur für Befugte — ";
    const std::string kPrefix = "ERR: SSH connection failed: The server sends ";
    const std::pair<std::string, std::string> cases[] = {
        {"Authorized use only\n", "null"},
        {"Welcome to the gateway\nAuthorized use only\n", "null"},
        {"\r\n", "null"},
        {lines(65, "\r\n"), "null"},
        {std::string(2000, 'x') + "\r\n", "null"},
        {utf8 + "\n", "null"},
        {"\x1b[1mColoured\x1b[0m\r\n", "null"},
        {lines(1024, "\n"), "null"},
        {std::string(8192, 'x') + "\r\n", "null"},
        {lines(1025, "\n"), kPrefix + "more than 1024 lines before its SSH version: line 1"},
        {std::string(8193, 'x') + "\n",
         kPrefix + "a line longer than 8192 bytes before its SSH version: " +
             std::string(200, 'x') + "…"},
    };
    int n = 0;
    for (const auto& [said, answer] : cases) {
        SCOPED_TRACE(said.substr(0, 40) + " (" + std::to_string(said.size()) + " bytes)");
        proxy.say_first(said);
        const std::string tab = "t" + std::to_string(n++);
        EXPECT_EQ(
            a.call("connect_ssh", {{"sessionId", "s"}, {"tabId", tab}, {"cols", 80}, {"rows", 24}}),
            answer);
        a.call("disconnect_ssh", {{"tabId", tab}});
    }
}

// Connects that get nothing from the server (a dead backend behind the address) hold their
// turns only for the stall time: a connect after them logs in while they still wait. One that
// spent its time in line says so when its time runs out.
TEST(Connects, StuckConnectsPassTheirTurnsOn) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    auto& sshd = *kdtest::SshdFixture::shared();
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    const int kStuck = static_cast<int>(kd::MAX_HANDSHAKES_PER_SERVER);
    const auto start_stuck = [&](kdtest::SshProxy& proxy, Answers& answers) {
        sshd.trust_in(a.dir, proxy.port());
        save(a, session_via(sshd, "s", proxy.port()));
        proxy.silence_next(kStuck);
        for (int i = 0; i < kStuck; ++i) connect(a, answers, "s", "stuck" + std::to_string(i));
        // Within a bound only a fault reaches.
        for (int i = 0; i < 3000 && proxy.accepted() < kStuck; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(proxy.accepted(), kStuck);
    };
    {
        kdtest::SshProxy proxy(sshd.port());
        Answers answers;
        auto limits = a.app->ssh->limits();
        limits.handshake_stall = 200ms;
        a.app->ssh->set_limits(limits);
        start_stuck(proxy, answers);
        connect(a, answers, "s", "after");
        EXPECT_EQ(answers.wait("after"), "null");
        EXPECT_EQ(answers.count(), 1u);
        for (int i = 0; i < kStuck; ++i) {
            const std::string tab = "stuck" + std::to_string(i);
            a.call("disconnect_ssh", {{"tabId", tab}});
            EXPECT_EQ(answers.wait(tab), kCancelled);
        }
        a.call("disconnect_ssh", {{"tabId", "after"}});
        answers.wait("after");
    }
    {
        kdtest::SshProxy proxy(sshd.port());
        Answers answers;
        auto limits = a.app->ssh->limits();
        limits.handshake_stall = 60s;
        limits.connect = 1s;
        a.app->ssh->set_limits(limits);
        start_stuck(proxy, answers);
        connect(a, answers, "s", "in-line");
        EXPECT_EQ(answers.wait("in-line"),
                  "ERR: Connection timed out waiting for other connections to the same server.");
        for (int i = 0; i < kStuck; ++i)
            EXPECT_EQ(answers.wait("stuck" + std::to_string(i)),
                      "ERR: Connection timed out during the SSH handshake.");
    }
}

// Turns count the address connected to: "localhost" and "127.0.0.1" are one server.
TEST(Connects, TurnsCountTheAddressNotTheNameTyped) {
    kdtest::SshdFixture busy("MaxStartups 10:30:100\n");
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    Json by_name = kdtest::key_session(busy, "name");
    by_name["host"] = "localhost";
    save(a, by_name);
    save(a, kdtest::key_session(busy, "address"));
    // The key is unknown: the connects that hold a turn stop at the question about it.
    const std::string name_id = kd::host_id("localhost", busy.port());
    const std::string address_id = kd::host_id(busy.host(), busy.port());
    Answers answers;
    constexpr int kEach = 6;
    for (int i = 0; i < kEach; ++i) {
        connect(a, answers, "name", "n" + std::to_string(i));
        connect(a, answers, "address", "a" + std::to_string(i));
    }
    const auto asking = [&] {
        return a.app->host_keys->waiting(name_id) + a.app->host_keys->waiting(address_id);
    };
    for (int i = 0; i < 3000 && (asking() < kd::MAX_HANDSHAKES_PER_SERVER ||
                                 a.app->ssh->handshakes.waiting(address_id) <
                                     2 * kEach - kd::MAX_HANDSHAKES_PER_SERVER);
         ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(a.app->ssh->handshakes.in_flight(address_id), kd::MAX_HANDSHAKES_PER_SERVER);
    EXPECT_EQ(a.app->ssh->handshakes.waiting(address_id),
              2 * kEach - kd::MAX_HANDSHAKES_PER_SERVER);
    EXPECT_EQ(asking(), kd::MAX_HANDSHAKES_PER_SERVER);

    // The connects in line ask when their turn comes: each question is answered as it comes.
    for (int i = 0; i < 3000 && answers.count() < 2 * kEach; ++i) {
        for (const auto& host : {std::string("localhost"), busy.host()})
            a.call("respond_host_key", {{"host", host}, {"port", busy.port()}, {"accepted", true}});
        std::this_thread::sleep_for(5ms);
    }
    for (int i = 0; i < kEach; ++i) {
        for (const auto& tab : {"n" + std::to_string(i), "a" + std::to_string(i)}) {
            EXPECT_EQ(answers.wait(tab), "null") << tab;
            a.call("disconnect_ssh", {{"tabId", tab}});
        }
    }
}

// On every kind of server: lines before its version are skipped, its key is asked about once,
// and the shell's end is told as it happened: a shell the user exits ends the tab, a shell
// the server ends at once (an account without one) leaves the connection to Files.
struct ConnectVariants : testing::TestWithParam<kdtest::ServerVariant> {};

TEST_P(ConnectVariants, LinesBeforeTheVersionTheKeyAndTheShellsEnd) {
    auto* server = kdtest::VariantServer::shared(GetParam());
    if (!server) KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(GetParam()));
    kdtest::SshProxy relay(server->port());
    relay.say_first("Welcome to the gateway\r\n\r\n");
    kdtest::TempDir home;
    kdtest::DriverClient d(home.path());
    ASSERT_TRUE(d.call("setup_master_password", {{"password", "master-Pw-1"}}).value("ok", false));
    Json session = server->session("s");
    session["port"] = relay.port();
    ASSERT_TRUE(d.call("save_session_cmd", {{"session", session}}).value("ok", false));
    const int id =
        d.send("connect_ssh", {{"sessionId", "s"}, {"tabId", "t"}, {"cols", 80}, {"rows", 24}});
    auto question = d.wait_event("host-key-verify");
    ASSERT_TRUE(question) << server->log();
    d.call("respond_host_key",
           {{"host", server->host()}, {"port", relay.port()}, {"accepted", true}});
    auto connected = d.wait_reply(id, 60s);
    ASSERT_TRUE(connected.value("ok", false)) << connected.dump() << server->log();

    if (!server->has_shell()) {
        EXPECT_NE(kdtest::terminal_until(d, "t", "The server ended the shell")
                      .find("The server ended the shell"),
                  std::string::npos);
        if (server->sftp_works()) {
            EXPECT_TRUE(d.call("sftp_open", {{"tabId", "t"}}).value("ok", false));
            EXPECT_TRUE(d.call("sftp_list_dir", {{"tabId", "t"}, {"path", server->remote_dir()}})
                            .value("ok", false));
            EXPECT_NE(kdtest::terminal_until(d, "t", "Files still works").find("Files still works"),
                      std::string::npos);
        }
    } else {
        // An empty line first: a startup file that reads a line takes that one.
        EXPECT_TRUE(d.call("ssh_write", {{"tabId", "t"}, {"data", kd::base64_encode("\nexit\n")}})
                        .value("ok", false));
        EXPECT_TRUE(d.wait_event("ssh-close-t", 15s)) << server->log();
    }
    std::size_t questions = 0;
    for (const auto& e : d.events()) questions += e["event"] == "host-key-verify";
    EXPECT_EQ(questions, 1u);
    d.call("disconnect_ssh", {{"tabId", "t"}});
}

INSTANTIATE_TEST_SUITE_P(Servers, ConnectVariants, testing::ValuesIn(kdtest::all_variants()),
                         kdtest::VariantName{});

// A server that has no method of one kind in common with Keldarion says which kind.
TEST(Connects, NoCommonMethodSaysWhichKind) {
    struct Case {
        std::string config;
        std::string host_key;
        std::string answer;
    };
    const Case cases[] = {
        {"KexAlgorithms diffie-hellman-group14-sha1\n", "",
         "ERR: SSH connection failed: The server offers only key exchange methods that "
         "Keldarion does not use (diffie-hellman-group14-sha1)"},
        {"HostKeyAlgorithms ssh-rsa\n", "rsa",
         "ERR: SSH connection failed: The server offers only host key types that Keldarion "
         "does not use (ssh-rsa)"},
        {"Ciphers aes128-cbc,3des-cbc\n", "",
         "ERR: SSH connection failed: The server offers only ciphers that Keldarion does not "
         "use (aes128-cbc, 3des-cbc)"},
    };
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        kdtest::SshdFixture old(c.config);
        if (!c.host_key.empty()) old.swap_host_key(c.host_key);
        save(a, kdtest::key_session(old, "old"));
        EXPECT_EQ(a.call("connect_ssh",
                         {{"sessionId", "old"}, {"tabId", "t"}, {"cols", 80}, {"rows", 24}}),
                  c.answer);
    }
}

// A dozen tabs to one server at once, as a restored workspace opens them, pass a server that
// keeps OpenSSH's default limit of 10 logins in progress: a few at a time go ahead, the others
// wait their turn; a tab closed while it waits leaves at once; another server is not held up.
TEST(Connects, ADozenTabsToOneServerTakeTurnsAndAllLogIn) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    auto& other = *kdtest::SshdFixture::shared();
    kdtest::SshdFixture busy("MaxStartups 10:30:100\n");
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    save(a, kdtest::key_session(busy, "busy"));
    save(a, kdtest::key_session(other, "other"));
    // Only the other server is known: the busy one's connects stop at the question about its
    // key, holding their turns, until the user answers.
    other.trust_in(a.dir);
    const std::string busy_id = kd::host_id(busy.host(), busy.port());

    Answers answers;
    constexpr int kTabs = 14;
    for (int i = 0; i < kTabs; ++i) connect(a, answers, "busy", "b" + std::to_string(i));
    // Within a bound only a fault reaches.
    for (int i = 0;
         i < 3000 &&
         (a.app->host_keys->waiting(busy_id) < kd::MAX_HANDSHAKES_PER_SERVER ||
          a.app->ssh->handshakes.waiting(busy_id) + kd::MAX_HANDSHAKES_PER_SERVER < kTabs);
         ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(a.app->ssh->handshakes.waiting(busy_id), kTabs - kd::MAX_HANDSHAKES_PER_SERVER);

    connect(a, answers, "other", "elsewhere");
    EXPECT_EQ(answers.wait("elsewhere"), "null");
    // Only the connects holding a turn asked.
    EXPECT_EQ(a.app->host_keys->waiting(busy_id), kd::MAX_HANDSHAKES_PER_SERVER);
    EXPECT_EQ(a.app->ssh->handshakes.in_flight(busy_id), kd::MAX_HANDSHAKES_PER_SERVER);

    // The last in line is closed: it answers while the others still wait.
    const std::string last = "b" + std::to_string(kTabs - 1);
    EXPECT_EQ(a.call("disconnect_ssh", {{"tabId", last}}), "null");
    EXPECT_EQ(answers.wait(last), kCancelled);
    // The answer can leave before the cancelled connect's thread has stepped out of the line.
    for (int i = 0;
         i < 3000 &&
         a.app->ssh->handshakes.waiting(busy_id) + 1 + kd::MAX_HANDSHAKES_PER_SERVER > kTabs;
         ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(a.app->ssh->handshakes.waiting(busy_id), kTabs - 1 - kd::MAX_HANDSHAKES_PER_SERVER);

    const std::size_t mark = busy.log_mark();
    EXPECT_EQ(a.call("respond_host_key",
                     {{"host", busy.host()}, {"port", busy.port()}, {"accepted", true}}),
              "null");
    for (int i = 0; i < kTabs - 1; ++i) {
        const std::string tab = "b" + std::to_string(i);
        EXPECT_EQ(answers.wait(tab), "null") << tab;
    }
    EXPECT_EQ(count_of(busy.log_since(mark), "past MaxStartups"), 0u) << busy.log_since(mark);
    for (int i = 0; i < kTabs - 1; ++i)
        a.call("disconnect_ssh", {{"tabId", "b" + std::to_string(i)}});
    a.call("disconnect_ssh", {{"tabId", "elsewhere"}});
}

// A restore of 24 tabs at once to a server that keeps only a few logins in progress: it
// refuses some connections, its turns narrow, the refused tabs come back after pauses of their
// own, and every tab comes up.
TEST(Connects, TwentyFourTabsAllComeUpOnAServerWithFewLoginsInProgress) {
    for (const std::string max_startups : {"2", "5:100:5", "1"}) {
        SCOPED_TRACE(max_startups);
        kdtest::SshdFixture busy("MaxStartups " + max_startups + "\n");
        kdtest::AppInFreshHome a;
        ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
        busy.trust_in(a.dir);
        save(a, kdtest::key_session(busy, "busy"));
        Answers answers;
        constexpr int kTabs = 24;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kTabs; ++i) connect(a, answers, "busy", "b" + std::to_string(i));
        for (int i = 0; i < kTabs; ++i) {
            const std::string tab = "b" + std::to_string(i);
            // Beyond the connect's own limit: only a fault reaches it.
            EXPECT_EQ(answers.wait(tab, 100s), "null") << tab;
        }
        // Figures for the record, not limits.
        const auto refused = count_of(busy.log(), "past MaxStartups");
        RecordProperty("refused_at_MaxStartups_" + max_startups, static_cast<int>(refused));
        RecordProperty("connections_at_MaxStartups_" + max_startups,
                       static_cast<int>(refused + count_of(busy.log(), "Connection from ")));
        RecordProperty("ms_at_MaxStartups_" + max_startups,
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count()));
        for (int i = 0; i < kTabs; ++i)
            a.call("disconnect_ssh", {{"tabId", "b" + std::to_string(i)}});
    }
}

// Twelve tabs to a server whose key is not the one remembered, or not known at all, as a
// restore opens them: one question, and its rejection fails every one of them at once with the
// rejection, also those that come to the key only after the answer. A connect made after the
// answer asks anew.
TEST(Connects, ARejectedKeyIsAskedAboutOnceForEveryTabWaitingOnIt) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    auto& sshd = *kdtest::SshdFixture::shared();
    struct Case {
        bool changed;
        std::string answer;
    };
    const Case cases[] = {
        {true, "SSH connection failed: The server's key has changed and was rejected"},
        {false, "SSH connection failed: Unknown server key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changed ? "changed" : "new");
        kdtest::TempDir home;
        kdtest::DriverClient d(home.path());
        ASSERT_TRUE(
            d.call("setup_master_password", {{"password", "master-Pw-1"}}).value("ok", false));
        if (c.changed)
            kdtest::write_text(home / ".keldarion" / "known_hosts.json",
                               Json{{kd::host_id(sshd.host(), sshd.port()),
                                     {{"key_type", "ssh-ed25519"},
                                      {"fingerprint", "SHA256:" + std::string(43, 'A')},
                                      {"first_seen", "1"}}}}
                                   .dump());
        ASSERT_TRUE(d.call("save_session_cmd", {{"session", kdtest::key_session(sshd, "s")}})
                        .value("ok", false));
        const auto questions = [&] {
            std::size_t n = 0;
            for (const auto& e : d.events()) n += e["event"] == "host-key-verify";
            return n;
        };
        const auto connect_tab = [&](const std::string& tab) {
            return d.send("connect_ssh",
                          {{"sessionId", "s"}, {"tabId", tab}, {"cols", 80}, {"rows", 24}});
        };
        const Json reject{{"host", sshd.host()}, {"port", sshd.port()}, {"accepted", false}};

        constexpr int kTabs = 12;
        std::vector<int> ids;
        for (int i = 0; i < kTabs; ++i) ids.push_back(connect_tab("t" + std::to_string(i)));
        auto question = d.wait_event("host-key-verify");
        ASSERT_TRUE(question);
        EXPECT_EQ((*question)["payload"]["status"], c.changed ? "changed" : "new");
        EXPECT_TRUE(d.call("respond_host_key", reject).value("ok", false));
        for (int i = 0; i < kTabs; ++i)
            EXPECT_EQ(kdtest::error_of(d.wait_reply(ids[i])), c.answer) << i;
        EXPECT_EQ(questions(), 1u);

        const int again = connect_tab("again");
        EXPECT_TRUE(d.wait_event("host-key-verify"));
        EXPECT_TRUE(d.call("respond_host_key", reject).value("ok", false));
        EXPECT_EQ(kdtest::error_of(d.wait_reply(again)), c.answer);
        EXPECT_EQ(questions(), 2u);
    }
}

// A name server on a loopback address of its own that takes every query and answers none: a
// look-up through it hangs until the resolver's time-out.
struct SilentNameServer {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string address;
    std::vector<std::string> asked;  // the name of each query taken so far

    SilentNameServer() {
        const auto pid = static_cast<unsigned>(::getpid());
        address =
            "127.53." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string((pid & 0xff) | 1);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~SilentNameServer() {
        if (fd >= 0) ::close(fd);
    }

    void take_queries() {
        unsigned char q[512];
        for (ssize_t n; (n = ::recv(fd, q, sizeof q, MSG_DONTWAIT)) >= 0;) {
            // The question's name follows the 12-byte header as length-prefixed labels.
            std::string name;
            for (ssize_t at = 12; at < n && q[at] != 0 && at + 1 + q[at] <= n; at += 1 + q[at])
                name += (name.empty() ? "" : ".") +
                        std::string(reinterpret_cast<char*>(q + at + 1), q[at]);
            asked.push_back(name);
        }
    }
    std::size_t queries_for(const std::string& name) const {
        return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), name));
    }
    std::size_t names() const { return std::set<std::string>(asked.begin(), asked.end()).size(); }

    // Why the driver cannot be given a name server of its own here, or "".
    static std::string unavailable_reason() {
        if (::getuid() != 0) return "needs root: a name server on port 53, a mount";
        int unshare_status = -1;
        kdtest::run_capture("unshare -m true", &unshare_status);
        if (unshare_status != 0) return "no mount namespaces here (unshare -m)";
        return "";
    }

    // The wrapper under which the driver sees this name server alone, in a mount namespace of
    // its own; its resolv.conf is written in `dir`.
    std::vector<std::string> driver_wrapper(const fs::path& dir) const {
        const fs::path resolv = dir / "resolv.conf";
        kdtest::write_text(resolv, "nameserver " + address + "\noptions timeout:30 attempts:1\n");
        return {"unshare",
                "-m",
                "sh",
                "-c",
                "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"",
                "sh",
                resolv.string()};
    }

    // Takes queries until `n` names were asked, within a bound only a fault reaches.
    void wait_names(std::size_t n) {
        for (int i = 0; i < 2000 && names() < n; ++i) {
            std::this_thread::sleep_for(5ms);
            take_queries();
        }
    }
};

std::size_t sockets_of(int pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        n += fs::read_symlink(e.path(), ec).string().starts_with("socket:");
    return n;
}

// Connects to names whose look-up hangs, closed while they wait: connects to one name share
// its look-up, only a few look-ups run at once, and a closed connect leaves no more behind
// than those; a connect by address goes on meanwhile.
TEST(Connects, LookUpsOfNamesThatHangAreSharedAndBounded) {
    if (auto why = SilentNameServer::unavailable_reason(); !why.empty()) KD_CANNOT_SET_UP(why);
    SilentNameServer dns;
    if (dns.fd < 0) KD_CANNOT_SET_UP("cannot listen on " << dns.address << ":53");
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    auto& sshd = *kdtest::SshdFixture::shared();

    kdtest::TempDir home;
    kdtest::DriverClient d(home.path(), {}, dns.driver_wrapper(home.path()));
    ASSERT_TRUE(d.call("setup_master_password", {{"password", "master-Pw-1"}}).value("ok", false));
    sshd.trust_in(home / ".keldarion");
    const auto save_host = [&](const std::string& id, const std::string& host) {
        Json s = kdtest::key_session(sshd, id);
        s["host"] = host;
        ASSERT_TRUE(d.call("save_session_cmd", {{"session", s}}).value("ok", false));
    };
    constexpr int kTabs = 30;
    save_host("same", "kd-hang.example");
    for (int i = 0; i < kTabs; ++i)
        save_host("n" + std::to_string(i), "kd-hang-" + std::to_string(i) + ".example");
    save_host("up", sshd.host());
    const std::size_t sockets_before = sockets_of(d.pid());

    std::vector<std::pair<std::string, int>> waiting;
    for (int i = 0; i < kTabs; ++i) {
        for (const auto& [tab, session] :
             {std::pair{"s" + std::to_string(i), std::string("same")},
              std::pair{"n" + std::to_string(i), "n" + std::to_string(i)}}) {
            waiting.emplace_back(
                tab, d.send("connect_ssh",
                            {{"sessionId", session}, {"tabId", tab}, {"cols", 80}, {"rows", 24}}));
        }
    }
    dns.wait_names(kd::MAX_NAME_LOOKUPS);
    EXPECT_EQ(d.call("connect_ssh",
                     {{"sessionId", "up"}, {"tabId", "up"}, {"cols", 80}, {"rows", 24}}, 60s)
                  .value("ok", false),
              true);
    d.call("disconnect_ssh", {{"tabId", "up"}});
    dns.take_queries();
    EXPECT_EQ(dns.names(), kd::MAX_NAME_LOOKUPS);
    // One look-up of a name asks for its IPv4 and IPv6 addresses.
    EXPECT_LE(dns.queries_for("kd-hang.example"), 2u);

    for (const auto& [tab, id] : waiting) {
        EXPECT_TRUE(d.call("disconnect_ssh", {{"tabId", tab}}).value("ok", false));
        EXPECT_EQ(kdtest::error_of(d.wait_reply(id)),
                  "SSH connection attempt was superseded or disconnected")
            << tab;
    }
    // What is left are the look-ups still running, each with its socket to the name server
    // (the closed connection's reactor lets go of its own just after the answer).
    const std::size_t bound = sockets_before + kd::MAX_NAME_LOOKUPS;
    for (int i = 0; i < 2000 && sockets_of(d.pid()) > bound; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_LE(sockets_of(d.pid()), bound);
}

// Connects to names whose look-ups hang, with a short limit: those whose look-up ran say only
// that they timed out; one whose name waited for a place behind them says so.
TEST(Connects, ANameThatWaitedBehindHungLookUpsSaysSo) {
    if (auto why = SilentNameServer::unavailable_reason(); !why.empty()) KD_CANNOT_SET_UP(why);
    SilentNameServer dns;
    if (dns.fd < 0) KD_CANNOT_SET_UP("cannot listen on " << dns.address << ":53");

    kdtest::TempDir home;
    kdtest::DriverClient d(home.path(), {{"KELDARION_DRIVER_CONNECT_LIMIT_MS", "1500"}},
                           dns.driver_wrapper(home.path()));
    ASSERT_TRUE(d.call("setup_master_password", {{"password", "master-Pw-1"}}).value("ok", false));
    const auto save_host = [&](const std::string& id, const std::string& host) {
        Json s = password_session(id, 22);
        s["host"] = host;
        ASSERT_TRUE(
            d.call("save_session_cmd", {{"session", s}, {"password", "pw"}}).value("ok", false));
    };
    const auto connect_tab = [&](const std::string& id) {
        return d.send("connect_ssh",
                      {{"sessionId", id}, {"tabId", id}, {"cols", 80}, {"rows", 24}});
    };
    std::vector<int> running;
    for (std::size_t i = 0; i < kd::MAX_NAME_LOOKUPS; ++i) {
        const std::string id = "n" + std::to_string(i);
        save_host(id, "kd-hang-" + std::to_string(i) + ".example");
        running.push_back(connect_tab(id));
    }
    save_host("late", "kd-late.example");
    dns.wait_names(kd::MAX_NAME_LOOKUPS);
    ASSERT_EQ(dns.names(), kd::MAX_NAME_LOOKUPS);
    EXPECT_EQ(kdtest::error_of(d.wait_reply(connect_tab("late"))),
              "Connection timed out waiting for other name look-ups to finish.");
    for (int id : running) EXPECT_EQ(kdtest::error_of(d.wait_reply(id)), "Connection timed out.");
    dns.take_queries();
    EXPECT_EQ(dns.queries_for("kd-late.example"), 0u);
}

// Sockets of this process, its threads outside the runtime's pools, and the server's
// connections (its side of them, not yet closed).
struct Footprint {
    std::size_t sockets = 0, threads = 0, server_sessions = 0;
    bool operator==(const Footprint&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Footprint& f) {
    return o << "{sockets " << f.sockets << ", threads " << f.threads << ", server sessions "
             << f.server_sessions << "}";
}

Footprint footprint(const kd::Runtime& rt, std::uint16_t server_port) {
    Footprint f;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        f.sockets += fs::read_symlink(e.path(), ec).string().starts_with("socket:");
    }
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++f.threads;
    f.threads -= rt.thread_count();
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, ":%04X", server_port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // Established or closed by the client and not yet by the server.
        if (local.ends_with(port_hex) && (state == "01" || state == "08")) ++f.server_sessions;
    }
    return f;
}

// Waits (within a bound only a fault reaches) until the footprint is `want` again.
Footprint settle_to(const Footprint& want, const kd::Runtime& rt, std::uint16_t port) {
    Footprint now = footprint(rt, port);
    for (int i = 0; i < 300 && !(now == want); ++i) {
        std::this_thread::sleep_for(100ms);
        now = footprint(rt, port);
    }
    return now;
}

// Tabs closed at random moments of their connects, in every phase from the name look-up to
// the shell, leave no socket, thread or server connection behind.
TEST(Connects, AStormOfConnectsClosedAtRandomMomentsLeavesNothingBehind) {
    if (!kdtest::SshdFixture::shared())
        KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
    auto& sshd = *kdtest::SshdFixture::shared();
    kdtest::AppInFreshHome a;
    ASSERT_EQ(a.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    sshd.trust_in(a.dir);
    save(a, kdtest::key_session(sshd, "s"));
    // One whole connect first: what stays for the process's life is in place, and the time it
    // takes spreads the closes over every phase of the storm's connects.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(
        a.call("connect_ssh", {{"sessionId", "s"}, {"tabId", "w"}, {"cols", 80}, {"rows", 24}}),
        "null");
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    a.call("disconnect_ssh", {{"tabId", "w"}});
    // Its reactor and the server's side end on their own just after: the count is taken once
    // it has stopped changing.
    Footprint before = footprint(a.rt, sshd.port());
    for (int same = 0, i = 0; (same < 5 || before.server_sessions != 0) && i < 300; ++i) {
        std::this_thread::sleep_for(50ms);
        const Footprint now = footprint(a.rt, sshd.port());
        same = now == before ? same + 1 : 0;
        before = now;
    }

    constexpr int kTabs = 8, kRounds = 25;
    Answers answers;
    std::vector<std::thread> tabs;
    for (int t = 0; t < kTabs; ++t) {
        tabs.emplace_back([&, t] {
            std::mt19937 rng(4800 + t);
            // From at once to longer than a whole connect takes.
            std::uniform_int_distribution<long> pause_us(0, whole.count() * 3);
            const std::string tab = "storm" + std::to_string(t);
            for (int r = 0; r < kRounds; ++r) {
                a.d.dispatch("connect_ssh",
                             Json{{"sessionId", "s"}, {"tabId", tab}, {"cols", 80}, {"rows", 24}},
                             answers.to(tab + "-" + std::to_string(r)));
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
                a.call("disconnect_ssh", {{"tabId", tab}});
            }
        });
    }
    for (auto& t : tabs) t.join();
    int cancelled = 0, connected = 0;
    for (int t = 0; t < kTabs; ++t) {
        for (int r = 0; r < kRounds; ++r) {
            const std::string got =
                answers.wait("storm" + std::to_string(t) + "-" + std::to_string(r));
            cancelled += got == kCancelled;
            connected += got == "null";
        }
    }
    EXPECT_EQ(cancelled + connected, kTabs * kRounds);
    // How the closes fell: most before the shell, some after.
    RecordProperty("cancelled", cancelled);
    RecordProperty("connected", connected);
    EXPECT_EQ(settle_to(before, a.rt, sshd.port()), before);
}

// The connect is cancelled right after its TCP connection is made, before the first step of
// the SSH handshake (strace holds the next system call open): the socket is closed all the
// same, so the server sees the connection end.
TEST(Connects, ACancelRightAfterTheTcpConnectClosesTheSocket) {
    kdtest::SilentPort server;
    ASSERT_NE(server.port, 0);
    kdtest::TempDir home;
    kdtest::DriverClient d(home.path(), {},
                           {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=setsockopt",
                            "-e", "inject=setsockopt:delay_enter=500000"});
    ASSERT_TRUE(d.call("setup_master_password", {{"password", "master-Pw-1"}}).value("ok", false));
    const Json s = password_session("s", server.port);
    ASSERT_TRUE(
        d.call("save_session_cmd", {{"session", s}, {"password", "pw"}}).value("ok", false));

    // The driver is strace's child; one of its threads enters the held setsockopt (the TCP
    // options set just after the connection is made).
    const auto in_setsockopt = [&] {
        std::ifstream children("/proc/" + std::to_string(d.pid()) + "/task/" +
                               std::to_string(d.pid()) + "/children");
        int child = 0;
        if (!(children >> child)) return false;
        std::error_code ec;
        for (const auto& t :
             fs::directory_iterator("/proc/" + std::to_string(child) + "/task", ec)) {
            std::ifstream sc(t.path() / "syscall");
            int nr = -1;
            if (sc >> nr && nr == SYS_setsockopt) return true;
        }
        return false;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string tab = "t" + std::to_string(round);
        int id =
            d.send("connect_ssh", {{"sessionId", "s"}, {"tabId", tab}, {"cols", 80}, {"rows", 24}});
        bool held = false;
        for (int i = 0; i < 2000 && !(held = in_setsockopt()); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(held);
        EXPECT_TRUE(d.call("disconnect_ssh", {{"tabId", tab}}).value("ok", false));
        EXPECT_EQ(kdtest::error_of(d.wait_reply(id)),
                  "SSH connection attempt was superseded or disconnected");
        EXPECT_TRUE(server.next_connection_closed());
    }
}

}  // namespace
