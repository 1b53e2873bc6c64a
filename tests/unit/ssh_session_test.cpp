// Terminal sessions against a real sshd on 127.0.0.1, through keldarion-driver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/base64.hpp"
#include "support/driver_client.hpp"
#include "support/fixture_gate.hpp"
#include "support/server_variants.hpp"
#include "support/ssh_proxy.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kdtest::Json;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string decode(const Json& payload) {
    return kd::base64_decode(payload.get<std::string>()).value();
}

struct SshSession : ::testing::Test {
    kdtest::SshdFixture* sshd = nullptr;
    kdtest::TempDir home;
    std::unique_ptr<kdtest::DriverClient> d;

    void SetUp() override {
        sshd = kdtest::SshdFixture::shared();
        if (!sshd) KD_CANNOT_SET_UP("no sshd: " << kdtest::SshdFixture::unavailable_reason());
        start_driver();
    }

    void start_driver(kdtest::SshdFixture* server = nullptr) {
        d = std::make_unique<kdtest::DriverClient>(home.path());
        auto r = d->call("setup_master_password", {{"password", "master-Pw-1"}});
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
        (void)server;
    }

    fs::path data_dir() const { return home / ".keldarion"; }

    // Stores the server's current key as already accepted.
    void trust(kdtest::SshdFixture& s) { s.trust_in(data_dir()); }

    void save_session(const std::string& id, kdtest::SshdFixture& s, const Json& auth,
                      const std::optional<std::string>& password = std::nullopt,
                      const std::string& user = "") {
        Json session{{"id", id},
                     {"name", id},
                     {"host", s.host()},
                     {"port", s.port()},
                     {"username", user.empty() ? s.user() : user},
                     {"auth_method", auth},
                     {"folder_id", nullptr},
                     {"sort_order", 0}};
        Json args{{"session", session}};
        if (password) args["password"] = *password;
        auto r = d->call("save_session_cmd", args);
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
    }

    Json connect(const std::string& session_id, const std::string& tab,
                 Json extra = Json::object()) {
        Json args{{"sessionId", session_id}, {"tabId", tab}, {"cols", 80}, {"rows", 24}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return d->call("connect_ssh", args, 120s);
    }

    void write(const std::string& tab, const std::string& text) {
        auto r = d->call("ssh_write", {{"tabId", tab}, {"data", kd::base64_encode(text)}});
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
    }

    // Terminal output of `tab` until it contains `needle`; the whole text seen so far.
    std::string read_until(const std::string& tab, const std::string& needle) {
        std::string seen;
        while (seen.find(needle) == std::string::npos) {
            auto e = d->wait_event("ssh-data-" + tab, 15s);
            if (!e) break;
            seen += decode((*e)["payload"]);
        }
        return seen;
    }

    std::size_t count_events(const std::string& name) {
        std::size_t n = 0;
        for (const auto& e : d->events()) n += e["event"] == name;
        return n;
    }
};

const Json kPasswordAuth = {{"type", "Password"}};
Json key_auth(const std::string& path) { return {{"type", "PrivateKey"}, {"path", path}}; }

TEST_F(SshSession, FirstConnectAsksBeforeAuthenticatingAndStoresTheAcceptedKey) {
    save_session("s1", *sshd, kPasswordAuth, sshd->password());
    auto mark = sshd->log_mark();
    int id =
        d->send("connect_ssh", {{"sessionId", "s1"}, {"tabId", "t1"}, {"cols", 80}, {"rows", 24}});
    auto q = d->wait_event("host-key-verify");
    ASSERT_TRUE(q);
    const std::string host_id = sshd->host() + ":" + std::to_string(sshd->port());
    EXPECT_EQ((*q)["payload"].dump(),
              Json::parse("{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(sshd->port()) +
                          ",\"key_type\":\"ssh-ed25519\",\"fingerprint\":\"" +
                          sshd->host_key_fingerprint() +
                          "\",\"status\":\"new\",\"old_fingerprint\":null,\"old_key_type\":null}")
                  .dump());
    EXPECT_EQ(sshd->host_key_fingerprint().size(), 7u + 43u);
    // No password has gone to a server whose key nobody accepted yet.
    std::string before = sshd->log_since(mark);
    EXPECT_EQ(before.find("userauth"), std::string::npos) << before;
    EXPECT_EQ(before.find("Accepted"), std::string::npos) << before;

    auto answer = d->call("respond_host_key",
                          {{"host", "127.0.0.1"}, {"port", sshd->port()}, {"accepted", true}});
    EXPECT_TRUE(answer.value("ok", false));
    auto r = d->wait_reply(id, 60s);
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_TRUE(r["value"].is_null());
    EXPECT_EQ(count_events("host-key-verify"), 1u);

    std::string file = read_all(data_dir() / "known_hosts.json");
    std::regex form("\\{\n  \"" + std::regex_replace(host_id, std::regex("\\."), "\\.") +
                    "\": \\{\n    \"key_type\": \"ssh-ed25519\",\n    \"fingerprint\": \"" +
                    std::regex_replace(sshd->host_key_fingerprint(), std::regex("[+/]"), "\\$&") +
                    "\",\n    \"first_seen\": \"[0-9]+\"\n  \\}\n\\}");
    EXPECT_TRUE(std::regex_match(file, form)) << file;

    // The key is known now: a reconnect of the tab asks nothing.
    auto again = connect("s1", "t1");
    EXPECT_TRUE(again.value("ok", false)) << again.dump();
    EXPECT_EQ(count_events("host-key-verify"), 1u);
}

TEST_F(SshSession, RejectedKeyEndsTheConnectAndStoresNothing) {
    save_session("s1", *sshd, kPasswordAuth, sshd->password());
    int id =
        d->send("connect_ssh", {{"sessionId", "s1"}, {"tabId", "t1"}, {"cols", 80}, {"rows", 24}});
    ASSERT_TRUE(d->wait_event("host-key-verify"));
    d->call("respond_host_key",
            {{"host", "127.0.0.1"}, {"port", sshd->port()}, {"accepted", false}});
    EXPECT_EQ(kdtest::error_of(d->wait_reply(id, 60s)),
              "SSH connection failed: Unknown server key");
    EXPECT_FALSE(fs::exists(data_dir() / "known_hosts.json"));
}

TEST_F(SshSession, ChangedServerKeyShowsTheOldOne) {
    kdtest::SshdFixture own;
    trust(own);
    std::string old_fp = own.host_key_fingerprint();
    own.swap_host_key("ecdsa");
    save_session("s1", own, kPasswordAuth, own.password());
    int id =
        d->send("connect_ssh", {{"sessionId", "s1"}, {"tabId", "t1"}, {"cols", 80}, {"rows", 24}});
    auto q = d->wait_event("host-key-verify");
    ASSERT_TRUE(q);
    const Json& p = (*q)["payload"];
    EXPECT_EQ(p["status"], "changed");
    EXPECT_EQ(p["key_type"], "ecdsa-sha2-nistp256");
    EXPECT_EQ(p["fingerprint"], own.host_key_fingerprint());
    EXPECT_EQ(p["old_fingerprint"], old_fp);
    EXPECT_EQ(p["old_key_type"], "ssh-ed25519");
    d->call("respond_host_key", {{"host", "127.0.0.1"}, {"port", own.port()}, {"accepted", false}});
    EXPECT_EQ(kdtest::error_of(d->wait_reply(id, 60s)),
              "SSH connection failed: The server's key has changed and was rejected");
    EXPECT_NE(read_all(data_dir() / "known_hosts.json").find(old_fp), std::string::npos);
}

TEST_F(SshSession, Authentication) {
    trust(*sshd);
    fs::create_directories(home / "keys");
    fs::copy_file(sshd->key_path(), home / "keys" / "mine");
    save_session("pw", *sshd, kPasswordAuth, sshd->password());
    save_session("nopw", *sshd, kPasswordAuth);
    save_session("ed", *sshd, key_auth(sshd->key_path().string()), "ignored");
    save_session("home", *sshd, key_auth("~/keys/mine"));
    save_session("rsa", *sshd, key_auth(sshd->rsa_key_path().string()));
    save_session("other", *sshd, key_auth(sshd->unauthorised_key_path().string()));
    save_session("locked", *sshd, key_auth(sshd->passphrase_key_path().string()));
    save_session("missing", *sshd, key_auth((home / "nope").string()));
    std::ofstream(home / "keys" / "junk") << "not a key\n";
    save_session("junk", *sshd, key_auth((home / "keys" / "junk").string()));
    // A FIFO blocks whoever opens it for reading until a writer comes; so does a hung mount.
    const std::string fifo = (home / "keys" / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    save_session("fifo", *sshd, key_auth(fifo));
    const std::string unreadable =
        "Failed to load private key. Check the file exists and is readable.";
    struct Case {
        std::string session;
        Json extra;
        std::string error;  // "" for success
    };
    const Case cases[] = {
        {"pw", Json::object(), ""},
        {"pw", {{"passwordOverride", "wrong"}}, "Password authentication rejected"},
        {"pw", {{"passwordOverride", ""}}, "Password authentication rejected"},
        {"nopw", Json::object(), "No password stored for this session"},
        {"nopw", {{"passwordOverride", sshd->password()}}, ""},
        {"ed", {{"passwordOverride", "typed but unused"}}, ""},
        {"home", Json::object(), ""},
        {"rsa", Json::object(), ""},
        {"other", Json::object(), "Public key authentication rejected"},
        {"locked", Json::object(),
         "This private key is protected by a passphrase, which Keldarion does not support"},
        {"missing", Json::object(),
         unreadable + " (Key file not found: " + (home / "nope").string() + ")"},
        {"junk", Json::object(), unreadable},
        {"fifo", Json::object(), unreadable + " (Not a key file: " + fifo + ")"},
        {"absent-id", Json::object(), "Session absent-id not found"},
    };
    for (const auto& c : cases) {
        auto r = connect(c.session, "tab-" + c.session, c.extra);
        EXPECT_EQ(kdtest::error_of(r), c.error) << c.session << " " << c.extra.dump();
    }
    EXPECT_TRUE(sshd->log().find("publickey") != std::string::npos);
    EXPECT_EQ(count_events("host-key-verify"), 0u);
}

// The session dialog's warning: what a connect would find at the key path, without reading it.
TEST_F(SshSession, KeyFileCheck) {
    fs::create_directories(home / "keys");
    std::ofstream(home / "keys" / "k") << "any content\n";
    const std::string base = (home / "keys").string();
    // A key is a few kilobytes; a file past 1 MiB is something else.
    std::ofstream(home / "keys" / "big") << std::string((1 << 20) + 1, 'k');
    ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0600), 0);
    const std::pair<std::string, Json> cases[] = {
        {base + "/k", nullptr},
        {"~/keys/k", nullptr},
        {base + "/nope", "Key file not found: " + base + "/nope"},
        {"~/keys/nope", "Key file not found: " + base + "/nope"},
        {base + "/k/below", "Key file not found: " + base + "/k/below"},
        {base, "Not a key file: " + base},
        {base + "/fifo", "Not a key file: " + base + "/fifo"},
        {base + "/big", "Too large for a key file: " + base + "/big"},
    };
    for (const auto& [path, want] : cases) {
        auto r = d->call("check_key_file", {{"path", path}});
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
        EXPECT_EQ(r["value"], want) << path;
    }
}

TEST_F(SshSession, ShellRunsWithInputOutputResizeAndExit) {
    trust(*sshd);
    save_session("s1", *sshd, kPasswordAuth, sshd->password());
    ASSERT_TRUE(connect("s1", "t1").value("ok", false));

    // Standard output and standard error arrive in the one stream.
    write("t1", "echo out-$((6*7)); echo err-$((6*7)) 1>&2\n");
    std::string seen = read_until("t1", "err-42\r\n");
    EXPECT_NE(seen.find("out-42\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("err-42\r\n"), std::string::npos) << seen;

    write("t1", "stty size | sed 's/^/SZ:/'\n");
    EXPECT_NE(read_until("t1", "SZ:24 80").find("SZ:24 80"), std::string::npos);
    auto r = d->call("ssh_resize", {{"tabId", "t1"}, {"cols", 132}, {"rows", 43}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    write("t1", "stty size | sed 's/^/SZ:/'\n");
    EXPECT_NE(read_until("t1", "SZ:43 132").find("SZ:43 132"), std::string::npos);
    d->call("ssh_resize", {{"tabId", "t1"}, {"cols", 0}, {"rows", 0}});
    write("t1", "stty size | sed 's/^/SZ:/'\n");
    EXPECT_NE(read_until("t1", "SZ:1 2").find("SZ:1 2"), std::string::npos);
    // Beyond what a pseudo-terminal holds (and beyond int): the largest size, not a wrap. Bash's
    // line editor can corrupt its heap redrawing at that width, so a shell without one reads it.
    write("t1", "exec sh\necho sh-$((6*7))\n");
    EXPECT_NE(read_until("t1", "sh-42\r\n").find("sh-42\r\n"), std::string::npos);
    d->call("ssh_resize", {{"tabId", "t1"}, {"cols", 2147483648u}, {"rows", 4294967295u}});
    write("t1", "stty size | sed 's/^/SZ:/'\n");
    EXPECT_NE(read_until("t1", "SZ:65535 65535").find("SZ:65535 65535"), std::string::npos);

    write("t1", "exit\n");
    auto closed = d->wait_event("ssh-close-t1", 15s);
    ASSERT_TRUE(closed);
    EXPECT_TRUE((*closed)["payload"].is_null());
    EXPECT_EQ(kdtest::error_of(d->call("ssh_write", {{"tabId", "t1"}, {"data", "eA=="}})),
              "No connection for tab t1");
    EXPECT_EQ(kdtest::error_of(d->call("ssh_resize", {{"tabId", "t1"}, {"cols", 1}, {"rows", 1}})),
              "No connection for tab t1");
    EXPECT_EQ(count_events("ssh-close-t1"), 1u);
    EXPECT_EQ(count_events("ssh-error-t1"), 0u);
}

TEST_F(SshSession, InputErrorsAndDisconnect) {
    trust(*sshd);
    save_session("s1", *sshd, kPasswordAuth, sshd->password());
    ASSERT_TRUE(connect("s1", "t1").value("ok", false));
    auto bad = kdtest::error_of(d->call("ssh_write", {{"tabId", "t1"}, {"data", "eA="}}));
    EXPECT_EQ(bad.rfind("Base64 decode: ", 0), 0u) << bad;
    EXPECT_EQ(kdtest::error_of(d->call("ssh_write", {{"tabId", "T1"}, {"data", ""}})),
              "No connection for tab T1");
    EXPECT_EQ(kdtest::error_of(d->call("ssh_write", {{"tabId", "t1"}, {"data", ""}})), "");
    // A large paste goes as one write.
    std::string big(300000, 'x');
    write("t1", "cat > /dev/null\n");
    write("t1", big + "\n\x04");
    write("t1", "echo after-big\n");
    EXPECT_NE(read_until("t1", "after-big\r\n").find("after-big\r\n"), std::string::npos);

    auto mark = sshd->log_mark();
    auto r = d->call("disconnect_ssh", {{"tabId", "t1"}});
    EXPECT_TRUE(r.value("ok", false));
    EXPECT_TRUE(sshd->wait_log(":11: user closed tab", mark)) << sshd->log_since(mark);
    EXPECT_TRUE(d->call("disconnect_ssh", {{"tabId", "t1"}}).value("ok", false));
    EXPECT_EQ(kdtest::error_of(d->call("ssh_write", {{"tabId", "t1"}, {"data", "eA=="}})),
              "No connection for tab t1");
    EXPECT_EQ(count_events("ssh-close-t1") + count_events("ssh-error-t1"), 0u);
}

// Closing a tab mid-flood still says goodbye: the server hears the disconnect instead of a
// reset from a socket closed with unread bytes in it.
TEST_F(SshSession, DisconnectMidFloodReachesTheServer) {
    trust(*sshd);
    save_session("s1", *sshd, kPasswordAuth, sshd->password());
    for (int round = 0; round < 3; ++round) {
        const std::string tab = "f" + std::to_string(round);
        ASSERT_TRUE(connect("s1", tab).value("ok", false));
        write(tab, "yes\n");
        read_until(tab, "y\r\ny\r\ny\r\n");
        // Nobody reads the output now: the window fills and the socket's buffers with it.
        std::this_thread::sleep_for(500ms);
        auto mark = sshd->log_mark();
        ASSERT_TRUE(d->call("disconnect_ssh", {{"tabId", tab}}).value("ok", false));
        EXPECT_TRUE(sshd->wait_log(":11: user closed tab", mark)) << sshd->log_since(mark);
    }
}

// Closing tabs gives back every descriptor: a long day of tabs must not run out of them.
TEST_F(SshSession, ConnectDisconnectCyclesLeaveNoDescriptorBehind) {
    trust(*sshd);
    save_session("s1", *sshd, kPasswordAuth, sshd->password());
    const fs::path fds = "/proc/" + std::to_string(d->pid()) + "/fd";
    auto open_fds = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(fds)) ++n;
        return n;
    };
    // The first cycle warms up what stays for the process's life; its reactor ends on its own
    // thread just after the answer, so the count is taken once it has stopped changing.
    ASSERT_TRUE(connect("s1", "t0").value("ok", false));
    ASSERT_TRUE(d->call("disconnect_ssh", {{"tabId", "t0"}}).value("ok", false));
    std::size_t before = open_fds();
    for (int same = 0, i = 0; same < 4 && i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        const std::size_t now = open_fds();
        same = now == before ? same + 1 : 0;
        before = now;
    }
    for (int i = 0; i < 10; ++i) {
        const std::string tab = "t" + std::to_string(i + 1);
        ASSERT_TRUE(connect("s1", tab).value("ok", false));
        ASSERT_TRUE(d->call("disconnect_ssh", {{"tabId", tab}}).value("ok", false));
    }
    // The reactors end on their own threads just after the answer.
    for (int i = 0; i < 100 && open_fds() > before; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(open_fds(), before);
}

TEST_F(SshSession, LaterConnectOrDisconnectSupersedesAnOpenAttempt) {
    save_session("s1", *sshd, kPasswordAuth, sshd->password());
    Json args{{"sessionId", "s1"}, {"tabId", "t1"}, {"cols", 80}, {"rows", 24}};
    int first = d->send("connect_ssh", args);
    ASSERT_TRUE(d->wait_event("host-key-verify"));
    int second = d->send("connect_ssh", args);
    // One answer serves both connects; only the later attempt keeps the tab.
    d->call("respond_host_key",
            {{"host", "127.0.0.1"}, {"port", sshd->port()}, {"accepted", true}});
    EXPECT_EQ(kdtest::error_of(d->wait_reply(first, 60s)),
              "SSH connection attempt was superseded or disconnected");
    EXPECT_EQ(kdtest::error_of(d->wait_reply(second, 60s)), "");
    write("t1", "echo still-$((2+3))\n");
    EXPECT_NE(read_until("t1", "still-5").find("still-5"), std::string::npos);
    EXPECT_EQ(count_events("host-key-verify"), 1u);

    // A disconnect while a connect waits makes that connect fail even when all else succeeds.
    fs::remove(data_dir() / "known_hosts.json");
    int third =
        d->send("connect_ssh", {{"sessionId", "s1"}, {"tabId", "t2"}, {"cols", 80}, {"rows", 24}});
    ASSERT_TRUE(d->wait_event("host-key-verify"));
    EXPECT_TRUE(d->call("disconnect_ssh", {{"tabId", "t2"}}).value("ok", false));
    d->call("respond_host_key",
            {{"host", "127.0.0.1"}, {"port", sshd->port()}, {"accepted", true}});
    EXPECT_EQ(kdtest::error_of(d->wait_reply(third, 60s)),
              "SSH connection attempt was superseded or disconnected");
    EXPECT_EQ(kdtest::error_of(d->call("ssh_write", {{"tabId", "t2"}, {"data", ""}})),
              "No connection for tab t2");
}

// A server that ends things early: the shell ends before anything is typed (the server ended
// it: the connection stays, and the terminal says so, until the connection itself ends; Files
// is not promised, since SFTP never opened), and a
// refused password ends the connection instead of being answered.
TEST_F(SshSession, ServerThatEndsEarly) {
    kdtest::SshdFixture own("MaxAuthTries 1\nForceCommand echo early-bye\n");
    kdtest::SshProxy relay(own.port());
    own.trust_in(data_dir(), relay.port());
    Json session{{"id", "s1"},           {"name", "s1"},           {"host", own.host()},
                 {"port", relay.port()}, {"username", own.user()}, {"auth_method", kPasswordAuth},
                 {"folder_id", nullptr}, {"sort_order", 0}};
    ASSERT_TRUE(d->call("save_session_cmd", {{"session", session}, {"password", own.password()}})
                    .value("ok", false));
    ASSERT_TRUE(connect("s1", "early").value("ok", false));
    const std::string seen = read_until("early", "The server ended the shell");
    EXPECT_NE(seen.find("early-bye"), std::string::npos) << seen;
    // No SFTP has opened on the connection: nothing is said of Files.
    EXPECT_NE(seen.find("\x1b[33m--- The server ended the shell ---\x1b[0m\r\n"), std::string::npos)
        << seen;
    EXPECT_EQ(kdtest::error_of(d->call("ssh_write", {{"tabId", "early"}, {"data", "eA=="}})),
              "Write channel closed: channel closed");
    EXPECT_EQ(count_events("ssh-close-early"), 0u);
    // The end of the connection ends the tab.
    relay.cut_all();
    ASSERT_TRUE(d->wait_event("ssh-close-early", 15s));
    EXPECT_EQ(kdtest::error_of(d->call("ssh_write", {{"tabId", "early"}, {"data", "eA=="}})),
              "No connection for tab early");
    // The front end offers the password prompt on this text.
    EXPECT_EQ(kdtest::error_of(connect("s1", "wrong", {{"passwordOverride", "wrong"}})),
              "Password authentication rejected");
}

// A refusal says why when the server's own list of login methods shows it: it does not take
// the method at all, or it wants another method as well.
TEST_F(SshSession, RefusalsSayWhatTheServerTakes) {
    const std::string kKeysOnly =
        "The server takes keys only, not passwords: use a session that logs in with a key";
    struct Case {
        std::string config;
        bool with_key;
        std::string error;
    };
    const Case cases[] = {
        // A server that takes keys only and one that wants a key and then a password name the
        // key alone to a password; the key session then hears of the password.
        {"PasswordAuthentication no\n", false, kKeysOnly},
        {"AuthenticationMethods publickey,password\n", false, kKeysOnly},
        {"PubkeyAuthentication no\n", true,
         "The server does not accept keys; it accepts: password"},
        {"UsePAM yes\nKbdInteractiveAuthentication yes\nPasswordAuthentication no\n", false,
         "The server takes no passwords; it accepts: publickey, keyboard-interactive. Of these "
         "Keldarion logs in with a key: use a session that logs in with a key"},
        // No other try of the user's can help: the text says so.
        {"UsePAM yes\nKbdInteractiveAuthentication yes\nAuthenticationMethods "
         "keyboard-interactive\n",
         false,
         "The server does not accept passwords; it accepts: keyboard-interactive. Keldarion logs "
         "in by password or key only"},
        {"AuthenticationMethods publickey,password\n", true,
         "The server also requires another login after the key; it asks for: password. "
         "Keldarion logs in by password or key only, in one step"},
        {"AuthenticationMethods password,publickey\n", false,
         "The server also requires another login after the password; it asks for: publickey. "
         "Keldarion logs in by password or key only, in one step"},
        // The method is taken, the secret is wrong: the refusal the password prompt opens on.
        {"", false, "Password authentication rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        kdtest::SshdFixture own(c.config);
        trust(own);
        save_session("s", own, c.with_key ? key_auth(own.key_path().string()) : kPasswordAuth,
                     c.error == "Password authentication rejected" ? "wrong" : own.password());
        EXPECT_EQ(kdtest::error_of(connect("s", "t")), c.error);
    }

    // tinysshd takes keys alone.
    using kdtest::ServerVariant;
    auto* tiny = kdtest::VariantServer::shared(ServerVariant::Tinyssh);
    if (!tiny) KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(ServerVariant::Tinyssh));
    tiny->trust_in(data_dir());
    auto r = d->call("save_session_cmd",
                     {{"session", tiny->session("tiny", true)}, {"password", "any"}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_EQ(kdtest::error_of(connect("tiny", "t")), kKeysOnly);
}

// An account without a shell (a chroot with ForceCommand internal-sftp): the server ends the
// shell at once, the connection stays while the tab is open and Files works on it, also when
// it is opened right after the connect, before the shell's end is seen.
TEST(ShellLessAccount, KeepsItsConnectionForFiles) {
    using kdtest::ServerVariant;
    auto* s = kdtest::VariantServer::shared(ServerVariant::ChrootSftpOnly);
    if (!s)
        KD_CANNOT_SET_UP(kdtest::VariantServer::unavailable_reason(ServerVariant::ChrootSftpOnly));
    kdtest::TempDir home;
    kdtest::DriverClient d(home.path());
    ASSERT_TRUE(d.call("setup_master_password", {{"password", "master-Pw-1"}}).value("ok", false));
    s->trust_in(home / ".keldarion");
    ASSERT_TRUE(d.call("save_session_cmd", {{"session", s->session("s")}}).value("ok", false));
    for (int round = 0; round < 4; ++round) {
        const std::string tab = "t" + std::to_string(round);
        SCOPED_TRACE(tab);
        ASSERT_TRUE(d.call("connect_ssh",
                           {{"sessionId", "s"}, {"tabId", tab}, {"cols", 80}, {"rows", 24}}, 60s)
                        .value("ok", false));
        auto opened = d.call("sftp_open", {{"tabId", tab}});
        ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
        auto listed = d.call("sftp_list_dir", {{"tabId", tab}, {"path", s->remote_dir()}});
        EXPECT_TRUE(listed.value("ok", false)) << listed.dump();
        // The tools ask for a command the server does not run: said, never an empty success.
        if (round == 0) {
            for (const char* cmd : {"process_list", "monitor_collect", "crontab_list"}) {
                EXPECT_EQ(kdtest::error_of(d.call(cmd, {{"tabId", tab}}, 60s)),
                          "The server did not run the command: This service allows sftp "
                          "connections only.")
                    << cmd;
            }
        }

        const std::string seen = kdtest::terminal_until(d, tab, "Files still works");
        EXPECT_NE(seen.find("This service allows sftp connections only."), std::string::npos)
            << seen;
        // Said with the shell's end, or on a line of its own when SFTP opened after it.
        EXPECT_NE(seen.find("Files still works on this connection ---"), std::string::npos) << seen;
        listed = d.call("sftp_list_dir", {{"tabId", tab}, {"path", s->remote_dir()}});
        EXPECT_TRUE(listed.value("ok", false)) << listed.dump();
        EXPECT_EQ(kdtest::error_of(d.call("ssh_write", {{"tabId", tab}, {"data", "eA=="}})),
                  "Write channel closed: channel closed");

        EXPECT_TRUE(d.call("disconnect_ssh", {{"tabId", tab}}).value("ok", false));
        EXPECT_EQ(kdtest::error_of(d.call("sftp_list_dir", {{"tabId", tab}, {"path", "/"}})),
                  "SFTP_CONNECTION_LOST: No SFTP session for tab " + tab);
        for (const auto& e : d.events()) {
            EXPECT_NE(e["event"], "ssh-close-" + tab);
            EXPECT_NE(e["event"], "ssh-error-" + tab);
        }
    }
}

TEST(SshCommands, LockedVaultRefusesAllButDisconnectAndTheHostKeyAnswer) {
    kdtest::TempDir home;
    kdtest::DriverClient locked(home.path());
    EXPECT_EQ(kdtest::error_of(locked.call(
                  "connect_ssh", {{"sessionId", "x"}, {"tabId", "t"}, {"cols", 1}, {"rows", 1}})),
              "vault is locked");
    EXPECT_EQ(kdtest::error_of(locked.call("ssh_write", {{"tabId", "t"}, {"data", "not base64!"}})),
              "vault is locked");
    EXPECT_EQ(
        kdtest::error_of(locked.call("ssh_resize", {{"tabId", "t"}, {"cols", 1}, {"rows", 1}})),
        "vault is locked");
    EXPECT_EQ(kdtest::error_of(locked.call("check_key_file", {{"path", "/etc/hostname"}})),
              "vault is locked");
    EXPECT_TRUE(locked.call("disconnect_ssh", {{"tabId", "t"}}).value("ok", false));
    EXPECT_TRUE(locked.call("respond_host_key", {{"host", "h"}, {"port", 22}, {"accepted", true}})
                    .value("ok", false));
}

}  // namespace
