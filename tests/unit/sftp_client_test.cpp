// The SFTP packet codec, the listing helpers and the client engine over a scripted server.
#include "sftp/sftp_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "files/sftp_ops.hpp"
#include "sftp/sftp_codec.hpp"
#include "sftp/sftp_stream.hpp"

namespace {

using namespace std::chrono_literals;
using kd::SftpPacketWriter;
using kd::SftpType;

// Packets from finish() start with the four-byte length; sftp_decode_reply, sftp_reply_id,
// sftp_is_version and the limits and statvfs decoders take the body that begins at the type byte.
std::string body_of(std::string packet) { return packet.substr(4); }  // without the length

// A STATUS reply as SFTP v3 lays it out: id, code, message, then a language tag, left empty here.
std::string status(std::uint32_t id, std::uint32_t code, const std::string& msg) {
    return SftpPacketWriter(SftpType::Status).u32(id).u32(code).str(msg).str("").finish();
}

TEST(SftpCodec, DecodesRepliesAndRejectsBrokenOnes) {
    // Mode 040755 has the directory type bits set, which is what is_dir() is checked against on
    // the first entry.
    kd::SftpAttrs full;
    full.size = 5;
    full.permissions = 040755;
    full.atime = 1;
    full.mtime = 1700000000;
    // A NAME reply with id 9 and a count of 2: each entry is a filename, a long name and
    // attributes, and the second entry's attributes carry no flags at all.
    std::string name_reply = SftpPacketWriter(SftpType::Name)
                                 .u32(9)
                                 .u32(2)
                                 .str("dir")
                                 .str("drwxr-xr-x dir")
                                 .attrs(full)
                                 .str("bare")
                                 .str("")
                                 .attrs({})
                                 .finish();
    auto names = kd::sftp_decode_reply(body_of(name_reply));
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(names->id, 9u);
    ASSERT_EQ(names->names.size(), 2u);
    EXPECT_TRUE(names->names[0].attrs.is_dir());
    EXPECT_EQ(names->names[0].attrs.mtime, 1700000000u);
    EXPECT_EQ(names->names[0].attrs.size, 5u);
    // An entry whose attribute flags are zero leaves every attribute field at zero, not at stale
    // values from the entry before.
    EXPECT_FALSE(names->names[1].attrs.permissions || names->names[1].attrs.size ||
                 names->names[1].attrs.mtime);

    // Extended attributes are skipped over, not misread as the next field.
    std::string ext_attrs = SftpPacketWriter(SftpType::Attrs)
                                .u32(3)
                                .u32(0x80000004)
                                .u32(0100644)
                                .u32(1)
                                .str("k")
                                .str("v")
                                .finish();
    // Flags 0x80000004 are SFTP v3's permissions bit plus its extended bit, so the permissions
    // come first, then a count of one and one name/value pair that the decoder must step past.
    auto attrs = kd::sftp_decode_reply(body_of(ext_attrs));
    ASSERT_TRUE(attrs) << attrs.error();
    EXPECT_EQ(attrs->attrs.permissions, 0100644u);

    // A status of the oldest drafts ends after its code.
    auto bare_status =
        kd::sftp_decode_reply(body_of(SftpPacketWriter(SftpType::Status).u32(4).u32(2).finish()));
    // The packet stops right after the code, with no message or language, and still decodes,
    // giving an empty message.
    ASSERT_TRUE(bare_status);
    EXPECT_EQ(bare_status->status, 2u);
    EXPECT_EQ(bare_status->message, "");

    // Each packet below must fail with this exact text: a handle string that claims 10 bytes with
    // none present, a name count far larger than the bytes there, a request type that is not a
    // reply, and a single byte with no id after it.
    struct Broken {
        std::string packet;
        std::string error;
    } broken[] = {
        {body_of(SftpPacketWriter(SftpType::Handle).u32(1).u32(10).finish()),
         "Bad message: truncated reply"},
        {body_of(SftpPacketWriter(SftpType::Name).u32(1).u32(1000000).finish()),
         "Bad message: truncated reply"},
        {body_of(SftpPacketWriter(SftpType::Open).u32(1).finish()), "Unexpected packet"},
        {std::string(1, '\x65'), "Bad message: truncated reply"},
    };
    // A failure must come back as an error; no case may decode to a partial reply.
    for (const auto& b : broken) {
        auto r = kd::sftp_decode_reply(b.packet);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), b.error);
    }
}

TEST(SftpCodec, FramerJoinsSplitPacketsAndRefusesAnOversizedLength) {
    // Two STATUS packets back to back in one stream, with ids 1 and 2.
    std::string two = status(1, 0, "a") + status(2, 1, "b");
    kd::SftpFramer f(1024);
    std::vector<std::uint32_t> ids;
    // One byte at a time: every split point is crossed.
    for (char ch : two) {
        // next() yields an error for a bad length, an empty optional while a packet is still
        // incomplete, and a packet body once all its bytes are in.
        f.feed(&ch, 1);
        for (;;) {
            auto p = f.next();
            ASSERT_TRUE(p);
            if (!*p) break;
            ids.push_back(kd::sftp_decode_reply(**p)->id);
        }
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2}));

    // The framer's cap is 16 bytes. This STATUS body is 1 + 4 + 4 + (4 + 100) + 4 = 117 bytes, so
    // 121 bytes are fed, and the error names the length field, 117, which is big.size() - 4.
    kd::SftpFramer small(16);
    std::string big = status(3, 4, std::string(100, 'x'));
    small.feed(big.data(), big.size());
    auto p = small.next();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "Bad packet length " + std::to_string(big.size() - 4));
}

TEST(SftpCodec, FramerKeepsPacketsWholeWhateverTheReadSizes) {
    // Packets of assorted sizes, cut at assorted points: a packet left partial when others were
    // framed is moved or carried into a larger buffer without a byte changing.
    std::string stream;
    std::vector<std::string> bodies;
    for (std::size_t size : {0, 5, 300, 70'000, 1, 4096, 200'000, 17}) {
        std::string body(size, '\0');
        // A pattern that varies with both position and size, so a shifted or overwritten byte
        // shows up as a mismatch.
        for (std::size_t k = 0; k < size; ++k) body[k] = static_cast<char>(k * 7 + size);
        bodies.push_back(body);
        // Ids run from 1 to 8 in the order of the sizes, and each body is carried as the status
        // message.
        stream += status(static_cast<std::uint32_t>(bodies.size()), 0, body);
    }
    // The chunk sizes run from 3 bytes, which cuts every packet many times, up to the whole stream
    // in one feed.
    for (std::size_t chunk : {std::size_t{3}, std::size_t{1000}, std::size_t{65'536},
                              std::size_t{150'000}, stream.size()}) {
        // The 1 MiB cap sits above the largest body, 200,000 bytes, so no case is refused for its
        // length.
        kd::SftpFramer f(1 << 20);
        std::vector<std::string> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const std::size_t n = std::min(chunk, stream.size() - at);
            // Room asked for beyond what comes, as the carrier does.
            std::memcpy(f.space(n + 512), stream.data() + at, n);
            // space() hands out writable room at the end of the buffer; commit(n) counts only the
            // n bytes actually copied in as received.
            f.commit(n);
            for (;;) {
                auto p = f.next();
                ASSERT_TRUE(p);
                if (!*p) break;
                // The status message is the body that was sent, so comparing messages checks every
                // byte of every packet.
                got.push_back(kd::sftp_decode_reply(**p)->message);
            }
        }
        EXPECT_EQ(got, bodies) << "chunk " << chunk;
    }
}

// The few fields the client reads off packets itself: a READ's id and length as it leaves, a
// reply's id, and the limits reply.
TEST(SftpCodec, ReadsReadRequestsReplyIdsAndLimits) {
    // A READ with a placeholder id of 0, handle "h", offset 7 and length 4096. This is the whole
    // packet, length prefix included, as it sits in the outgoing queue.
    std::string read = SftpPacketWriter(SftpType::Read).u32(0).str("h").u64(7).u32(4096).finish();
    // sftp_put_id overwrites the id inside the finished packet in place, and sftp_read_request
    // then reads it back.
    kd::sftp_put_id(read, 42);
    auto ask = kd::sftp_read_request(read);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->id, 42u);
    EXPECT_EQ(ask->len, 4096u);
    EXPECT_FALSE(kd::sftp_read_request(
        SftpPacketWriter(SftpType::Write).u32(1).str("h").u64(0).str("data").finish()));
    // A full READ here is 4 + 1 + 4 + 5 + 8 + 4 = 26 bytes, so 20 bytes cut off inside the offset
    // and the request is not recognised.
    EXPECT_FALSE(kd::sftp_read_request(read.substr(0, 20)));

    EXPECT_EQ(kd::sftp_reply_id(body_of(status(7, 0, ""))).value(), 7u);
    // Four bytes hold the type and only three bytes of id, so the id cannot be read.
    EXPECT_EQ(kd::sftp_reply_id(std::string("\x65\0\0\0", 4)).error(), "Bad message: short packet");
    EXPECT_TRUE(kd::sftp_is_version(body_of(SftpPacketWriter(SftpType::Version).u32(3).finish())));
    EXPECT_FALSE(kd::sftp_is_version(body_of(status(1, 0, ""))));

    // The limits reply body is four big-endian 64-bit values: max packet, max read, max write and
    // max open handles.
    std::string limits;
    for (std::uint64_t v : {34000u, 32768u, 0u, 64u}) {
        // Big-endian: the most significant byte is pushed first.
        for (int i = 7; i >= 0; --i) limits.push_back(static_cast<char>(v >> (8 * i)));
    }
    auto l = kd::sftp_decode_limits(limits);
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->max_packet, 34000u);
    EXPECT_EQ(l->max_read, 32768u);
    EXPECT_EQ(l->max_write, 0u);
    EXPECT_EQ(l->max_open_handles, 64u);
    // Thirty-one bytes is one short of the 32 that four values need.
    EXPECT_EQ(kd::sftp_decode_limits(limits.substr(0, 31)).error(),
              "Bad message: short limits reply");

    // Free space counts in fragments (the block size only where no fragment size is given),
    // and a count too large to multiply is taken as unlimited.
    auto fs_stats = [](std::initializer_list<std::uint64_t> values) {
        std::string out;
        for (std::uint64_t v : values)
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
        return out;
    };
    // Worked cases: 4096 × 3 = 12288 with a fragment size given; a fragment size of 0 falls back
    // to bsize, giving 4096 × 3 = 12288; UINT64_MAX/2 × 4096 overflows and so reads as UINT64_MAX.
    const struct {
        std::uint64_t bsize, frsize, bavail, bytes;
    } free_cases[] = {
        {65536, 4096, 3, 12288},
        {4096, 0, 3, 12288},
        {4096, 4096, UINT64_MAX / 2, UINT64_MAX},
    };
    for (const auto& c : free_cases) {
        // bsize, frsize, blocks, bfree, bavail, files, ffree, favail, fsid, flag, namemax
        auto st = kd::sftp_decode_fs_stats(
            fs_stats({c.bsize, c.frsize, 100, 9, c.bavail, 50, 7, 5, 1, 0, 255}));
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(st->bytes_available(), c.bytes);
        // files_available comes from the eighth value (favail, 5), not from the seventh (ffree,
        // 7).
        EXPECT_EQ(st->files_available, 5u);
    }
    // Seven values stop before favail, fsid, flag and namemax, so the reply is too short.
    EXPECT_EQ(kd::sftp_decode_fs_stats(fs_stats({4096, 4096, 100, 9, 3, 50, 7})).error(),
              "Bad message: short statvfs reply");
}

TEST(SftpListing, PermissionTextJoinsAndOrder) {
    EXPECT_EQ(kd::format_permissions(0100644), "rw-r--r--");
    EXPECT_EQ(kd::format_permissions(0040755), "rwxr-xr-x");
    // The setuid bit, 04000, does not show in the nine-character text; only the rwx bits do.
    EXPECT_EQ(kd::format_permissions(0104755), "rwxr-xr-x");
    EXPECT_EQ(kd::format_permissions(0), "---------");
    EXPECT_EQ(kd::format_permissions(0777), "rwxrwxrwx");

    EXPECT_EQ(kd::join_remote_path("/", "etc"), "/etc");
    EXPECT_EQ(kd::join_remote_path("/home", "alice"), "/home/alice");
    EXPECT_EQ(kd::join_remote_path("/home/", "alice"), "/home/alice");
    // An empty base is taken as the root, so the result is still an absolute path.
    EXPECT_EQ(kd::join_remote_path("", "x"), "/x");

    auto entry = [](std::string name, bool dir) {
        kd::SftpEntry e;
        e.name = std::move(name);
        e.is_dir = dir;
        return e;
    };
    // Full lower-casing: "Éa" sorts with "éa", before "f"; "ÄB" and "äb" keep their order.
    std::vector<kd::SftpEntry> v = {entry("b", false),  entry("A", false),     entry("a", false),
                                    entry("B", false),  entry("alpha", false), entry("zeta", true),
                                    entry("f", false),  entry("Éa", false),    entry("äb", false),
                                    entry("ÄB", false), entry("Zed", true)};
    // Directories come first. Names are then compared lower-cased, equal names keep their input
    // order, and the non-ASCII names sort after every ASCII one, with "äb" ahead of "Éa".
    kd::sort_sftp_entries(v);
    std::vector<std::string> names;
    for (auto& e : v) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Zed", "zeta", "A", "a", "alpha", "b", "B", "f",
                                               "äb", "ÄB", "Éa"}));
}

// The server side of a client: the test reads each request and answers when it likes.
class ScriptedServer : public kd::SftpTransport {
  public:
    // A request as the server receives it: the packet body without its length, and the type and id
    // read from that body.
    struct Request {
        SftpType type;
        std::uint32_t id;
        std::string packet;
    };

    // The client calls this when it has queued output, so a next() that is waiting wakes up and
    // drains the queue.
    void wake() noexcept override {
        std::lock_guard lk(mu_);
        cv_.notify_all();
    }
    // Records that the client closed its transport; shut() reports this to the tests.
    void shutdown() noexcept override {
        std::lock_guard lk(mu_);
        shut_ = true;
        cv_.notify_all();
    }
    bool shut() {
        std::lock_guard lk(mu_);
        return shut_;
    }

    // Loops in three steps: frame a packet out of bytes already fed; otherwise pull the client's
    // queued packets into the framer and try again; otherwise sleep until wake() or the deadline.
    // Returns nullopt on timeout.
    std::optional<Request> next(std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto p = framer_.next();
            if (p && *p) {
                std::string packet(**p);
                std::uint32_t id = 0;
                // Bytes 1 to 4 after the type are read big-endian. For INIT these four bytes are
                // its version, not a request id.
                if (packet.size() >= 5) {
                    for (int i = 1; i < 5; ++i)
                        id = (id << 8) | static_cast<unsigned char>(packet[i]);
                }
                return Request{static_cast<SftpType>(packet[0]), id, packet};
            }
            std::deque<std::string> out;
            // Takes every packet the client has queued, with no cap on their size; the queued
            // packets carry their length prefixes, which the framer strips.
            client->take_outgoing(out, SIZE_MAX);
            for (auto& s : out) framer_.feed(s.data(), s.size());
            // New bytes arrived, so framing is retried before the loop sleeps.
            if (!out.empty()) continue;
            std::unique_lock lk(mu_);
            // A wake that came before the deadline simply loops back to re-check the framer and
            // the queue.
            if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
        }
    }
    // Delivers the bytes straight into the client on the caller's thread, as if they had been read
    // from the network; the bytes need not be a whole packet.
    void send(const std::string& packet) { client->receive(packet.data(), packet.size()); }

    // A raw pointer set by start_on; the client must outlive any next() or send() call that uses
    // it.
    kd::SftpClient* client = nullptr;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool shut_ = false;
    kd::SftpFramer framer_{1 << 20};
};

struct SftpEngine : ::testing::Test {
    std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
    // The client holds the server as its transport, and the server reaches back through its raw
    // client pointer.
    std::shared_ptr<kd::SftpClient> client = std::make_shared<kd::SftpClient>(server);

    void start(std::vector<std::pair<std::string, std::string>> extensions = {},
               std::function<void(const ScriptedServer::Request&)> answer_extension = {}) {
        start_on(server, client, std::move(extensions), std::move(answer_extension));
    }
    static void start_on(
        const std::shared_ptr<ScriptedServer>& server,
        const std::shared_ptr<kd::SftpClient>& client,
        std::vector<std::pair<std::string, std::string>> extensions = {},
        std::function<void(const ScriptedServer::Request&)> answer_extension = {}) {
        // The server must know its client before init runs, because next() drains that client's
        // queue.
        server->client = client.get();
        client->stream_ready();
        // init() blocks until VERSION arrives, so it runs on another thread while this one plays
        // the server.
        auto init =
            std::async(std::launch::async, [&] { return client->init(kd::SftpClock::now() + 5s); });
        auto hello = server->next();
        ASSERT_TRUE(hello);
        ASSERT_EQ(hello->type, SftpType::Init);
        SftpPacketWriter v(SftpType::Version);
        v.u32(3);
        // Each advertised extension is appended to VERSION as a name/data pair.
        for (auto& [n, d] : extensions) v.str(n).str(d);
        server->send(v.finish());
        // When an extension is advertised, the client sends one more request during init and waits
        // for its answer before init returns.
        if (answer_extension) {
            auto q = server->next();
            ASSERT_TRUE(q);
            answer_extension(*q);
        }
        auto r = init.get();
        ASSERT_TRUE(r) << r.error().text;
        // Resets the timeout used by the later calls, which some tests shorten.
        client->set_request_timeout(5s);
    }
};

TEST_F(SftpEngine, RepliesReachTheirOwnRequestsInAnyOrder) {
    start();
    auto a = std::async(std::launch::async, [&] { return client->stat("/a"); });
    auto b = std::async(std::launch::async, [&] { return client->stat("/b"); });
    auto c = std::async(std::launch::async, [&] { return client->stat("/c"); });
    std::vector<ScriptedServer::Request> reqs;
    // All three stats are in flight at once before any of them is answered.
    for (int i = 0; i < 3; ++i) reqs.push_back(*server->next());
    // Answered last to first; each carries its path's length in its size, /c gets a handle.
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
        // After the type (1 byte), the id (4) and the path length (4), the rest of a STAT body is
        // the path.
        std::string path = it->packet.substr(9);
        if (path == "/c") {
            // A HANDLE is not a valid answer to STAT, so that call fails as "Unexpected packet".
            server->send(SftpPacketWriter(SftpType::Handle).u32(it->id).str("h").finish());
            continue;
        }
        kd::SftpAttrs at;
        at.size = path == "/a" ? 1 : 2;
        server->send(SftpPacketWriter(SftpType::Attrs).u32(it->id).attrs(at).finish());
    }
    EXPECT_EQ(a.get()->size, 1u);
    EXPECT_EQ(b.get()->size, 2u);
    auto wrong = c.get();
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text, "Unexpected packet");

    // The status name is said once when the server's message only repeats it.
    const std::tuple<std::uint32_t, std::string, std::string> statuses[] = {
        {2, "No such file", "No such file"},
        {3, "Permission denied", "Permission denied"},
        {4, "Failure", "Failure"},
        {4, "quota exceeded", "Failure: quota exceeded"},
        {3, "permission denied", "Permission denied: permission denied"},
    };
    // Each row gives a code, the server's message and the expected text. A message identical to
    // the code's name is not repeated, but a lower-cased "permission denied" is treated as
    // different and is appended.
    for (const auto& [code, message, text] : statuses) {
        auto missing = std::async(std::launch::async, [&] { return client->stat("/gone"); });
        server->send(status(server->next()->id, code, message));
        auto m = missing.get();
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().text, text);
        EXPECT_TRUE(m.error().is_status(code));
    }
}

TEST_F(SftpEngine, LateReplyIsDroppedByIdAndTheIdIsNotReused) {
    start();
    // A short timeout makes the first stat fail on its own while its request is still queued for
    // the server.
    client->set_request_timeout(100ms);
    auto first = client->stat("/slow");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text, "Timeout");
    // The timed-out request was still sent, and its id is kept here so the late reply can use it.
    auto slow = server->next();

    client->set_request_timeout(5s);
    auto second = std::async(std::launch::async, [&] { return client->stat("/next"); });
    auto next = server->next();
    ASSERT_TRUE(next);
    EXPECT_NE(next->id, slow->id);
    // The late answer of the first request must not complete the second.
    kd::SftpAttrs late;
    late.size = 111;
    server->send(SftpPacketWriter(SftpType::Attrs).u32(slow->id).attrs(late).finish());
    // The reply under the old id is dropped, so the second call is still waiting 100 ms later.
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    kd::SftpAttrs own;
    own.size = 222;
    server->send(SftpPacketWriter(SftpType::Attrs).u32(next->id).attrs(own).finish());
    EXPECT_EQ(second.get()->size, 222u);
}

TEST_F(SftpEngine, CloseFailsEveryPendingRequestAtOnce) {
    start();
    auto a = std::async(std::launch::async, [&] { return client->stat("/a"); });
    auto b = std::async(std::launch::async, [&] { return client->mkdir("/b"); });
    // Waiting until both requests reach the server ensures both are pending when close() runs.
    server->next();
    server->next();
    auto t0 = std::chrono::steady_clock::now();
    client->close();
    EXPECT_EQ(a.get().error().text, "I/O: connection closed");
    EXPECT_EQ(b.get().error().text, "I/O: connection closed");
    // The requests end well under the 5 s request timeout, so close() failed them itself rather
    // than letting them time out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(server->shut());
    // After close(), a new call fails at once without reaching the server.
    EXPECT_EQ(client->stat("/c").error().text, "I/O: connection closed");
}

TEST_F(SftpEngine, BrokenStreamFailsPendingWithTheTransportCause) {
    start();
    auto a = std::async(std::launch::async, [&] { return client->stat("/a"); });
    server->next();
    // The transport's cause is carried into each pending error after the "I/O: " prefix.
    client->transport_failed("connection lost");
    EXPECT_EQ(a.get().error().text, "I/O: connection lost");

    // A reply the framer cannot cut breaks the stream as well.
    auto other = std::make_shared<ScriptedServer>();
    kd::SftpClient c2(other);
    other->client = &c2;
    c2.stream_ready();
    auto r = std::async(std::launch::async, [&] { return c2.stat("/x"); });
    other->next();
    // Read as a length prefix, four 0x7f bytes give 0x7f7f7f7f = 2139062143, far above the
    // client's framer cap.
    std::string huge(4, '\x7f');
    other->send(huge);
    EXPECT_EQ(r.get().error().text, "Bad packet length 2139062143");
}

// Text where the server's first packet belongs (a login shell's greeting, in pieces, alone or
// with SFTP's own answer in the same read) fails the start with the text's first line; bytes
// that are no text stay a bad packet length.
TEST_F(SftpEngine, TextInsteadOfTheFirstPacketIsSaidInItsWords) {
    const std::string version = SftpPacketWriter(SftpType::Version).u32(3).finish();
    struct Case {
        std::vector<std::string> pieces;
        bool close;
        std::string error;
    };
    // Each case gives the pieces sent where VERSION was expected, whether the channel then closes,
    // and the expected error. The first line is used with a CR stripped and a leading empty line
    // skipped; text cut off by a close is quoted whole.
    const Case cases[] = {
        {{"Welc", "ome to build-host\r\n", version},
         false,
         "the account's shell or forced command printed text where SFTP was expected: "
         "'Welcome to build-host'"},
        {{"\nWelcome to build-host\n" + version},
         false,
         "the account's shell or forced command printed text where SFTP was expected: "
         "'Welcome to build-host'"},
        {{"\n"},
         true,
         "the account's shell or forced command printed an empty line where SFTP was expected"},
        {{"no line end"},
         true,
         "the account's shell or forced command printed text where SFTP was expected: "
         "'no line end'"},
        {{std::string("\x7f\x7f\x7f\x7f")}, false, "Bad packet length 2139062143"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto server = std::make_shared<ScriptedServer>();
        auto client = std::make_shared<kd::SftpClient>(server);
        server->client = client.get();
        client->stream_ready();
        auto init =
            std::async(std::launch::async, [&] { return client->init(kd::SftpClock::now() + 5s); });
        // The client's INIT must go out first, before any of the case's bytes are sent.
        ASSERT_TRUE(server->next());
        for (const auto& piece : c.pieces) server->send(piece);
        // Without a close, the cases without a line end would never complete, so the channel's end
        // is simulated here.
        if (c.close) client->transport_failed("channel closed");
        auto r = init.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
    }
}

TEST_F(SftpEngine, ServerLimitsShapeBlocksAndRefuseOversizedRequests) {
    // The server advertises the limits extension and answers with max packet 300, max read 100,
    // max write 50 and 0 handles.
    start({{"limits@openssh.com", "1"}}, [&](const ScriptedServer::Request& q) {
        EXPECT_EQ(q.type, SftpType::Extended);
        server->send(SftpPacketWriter(SftpType::ExtendedReply)
                         .u32(q.id)
                         .u64(300)
                         .u64(100)
                         .u64(50)
                         .u64(0)
                         .finish());
    });
    // The block sizes follow the server's read and write limits instead of the 32768 used
    // elsewhere.
    EXPECT_EQ(client->read_block(), 100u);
    EXPECT_EQ(client->write_block(), 50u);
    // A 400-byte path cannot fit in a 300-byte packet. The call fails with no reply ever sent, so
    // the check happens in the client.
    auto r = client->mkdir(std::string(400, 'd'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("Limit exceeded: ", 0), 0u) << r.error().text;
}

// Offset and length of a READ request with the handle "h".
std::pair<std::uint64_t, std::uint32_t> read_span(const ScriptedServer::Request& q) {
    constexpr std::size_t at = 1 + 4 + 4 + 1;  // type, id, handle length and "h"
    // The offset is eight big-endian bytes, and the length is the four bytes after it.
    std::uint64_t off = 0;
    for (std::size_t i = 0; i < 8; ++i)
        off = (off << 8) | static_cast<unsigned char>(q.packet[at + i]);
    std::uint32_t len = 0;
    for (std::size_t i = 8; i < 12; ++i)
        len = (len << 8) | static_cast<unsigned char>(q.packet[at + i]);
    return {off, len};
}

// The reader's bytes up to `limit` ("ERR " and the text if it fails).
std::string read_all(kd::SftpFileReader& reader, std::uint64_t limit = UINT64_MAX) {
    std::string all;
    for (;;) {
        // next() gives an error, an empty optional at the end, or the next run of bytes in file
        // order.
        auto b = reader.next(limit);
        if (!b) return "ERR " + b.error().text;
        if (!*b) return all;
        all += **b;
    }
}

TEST_F(SftpEngine, PipelinedReaderAsksAgainAfterAShortReadAndStopsAtTheLimit) {
    start();
    std::string file(100 * 1024, 'x');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
    auto got = std::async(std::launch::async, [&] {
        kd::SftpFileReader reader(*client, "h", 0, 4);
        // The limit stops the reader at 70000 bytes even though the file is longer.
        return read_all(reader, 70000);
    });
    bool shortened = false;
    std::uint64_t highest = 0;
    // Answers requests until none arrives for 300 ms, which happens once the reader has stopped
    // asking.
    while (auto q = server->next(300ms)) {
        ASSERT_EQ(q->type, SftpType::Read);
        auto [off, len] = read_span(*q);
        highest = std::max<std::uint64_t>(highest, off + len);
        // The read at 32768 gets only 1000 bytes back, so the reader must ask again from 33768.
        if (!shortened && off == 32768) {
            shortened = true;
            len = 1000;
        }
        server->send(
            SftpPacketWriter(SftpType::Data).u32(q->id).str(file.substr(off, len)).finish());
    }
    EXPECT_EQ(got.get(), file.substr(0, 70000));
    EXPECT_TRUE(shortened);
    // The highest end requested is exactly 70000, so the last request was clipped to the limit.
    EXPECT_EQ(highest, 70000u);
}

TEST_F(SftpEngine, ReaderWithAnExpectedSizeAsksForTheEndInTheSameRoundTrip) {
    start();
    struct Case {
        const char* name;
        std::size_t actual;
        std::size_t expected;
    };
    const Case cases[] = {{"as expected", 40000, 40000},
                          {"empty", 0, 0},
                          {"shorter", 30000, 40000},
                          {"longer", 80000, 40000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file(c.actual, '\0');
        for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
        auto got = std::async(std::launch::async, [&] {
            // The fifth argument is the size the file is expected to have; prefetch() sends the
            // first requests before next() is called.
            kd::SftpFileReader reader(*client, "h", 0, 0, c.expected);
            reader.prefetch();
            return read_all(reader);
        });
        // The first requests, all sent before any answer.
        std::vector<std::pair<std::uint64_t, std::uint32_t>> first;
        std::deque<ScriptedServer::Request> queue;
        while (auto q = server->next(200ms)) {
            first.push_back(read_span(*q));
            queue.push_back(*q);
        }
        // With 40000 expected, the requests 0+32768 and 32768+7232 (40000 − 32768) reach the
        // expected end, and 40000+32768 checks for more, all in one round trip. With 0 expected, a
        // single request goes.
        if (c.expected == 40000) {
            EXPECT_EQ(first, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{
                                 {0, 32768}, {32768, 7232}, {40000, 32768}}));
        } else {
            EXPECT_EQ(first, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{0, 32768}}));
        }
        for (;;) {
            if (queue.empty()) {
                auto q = server->next(200ms);
                if (!q) break;
                queue.push_back(*q);
            }
            auto q = queue.front();
            queue.pop_front();
            auto [off, len] = read_span(q);
            // Offsets at or past the end get an EOF status, as a server answers a read beyond the
            // file.
            if (off >= file.size()) {
                server->send(status(q.id, 1, "EOF"));
            } else {
                server->send(
                    SftpPacketWriter(SftpType::Data).u32(q.id).str(file.substr(off, len)).finish());
            }
        }
        // Whatever size was expected, the bytes read match the actual file: a shorter file ends
        // early and a longer one keeps being read.
        EXPECT_EQ(got.get(), file);
    }
}

TEST_F(SftpEngine, ReaderOverTwoChannelsKeepsTheOrderAndEachChannelsShortReadsAndFailures) {
    start();
    auto lane_server = std::make_shared<ScriptedServer>();
    auto lane = std::make_shared<kd::SftpClient>(lane_server);
    // A second channel set up the same way, standing for another connection that reads the same
    // file under handle "g".
    start_on(lane_server, lane);
    // ASSERT failures inside start_on only return from start_on, so the test checks for them here
    // before going on.
    ASSERT_FALSE(HasFatalFailure());
    // Forty full blocks and 123 bytes, so the last request is short.
    std::string file(40 * 32768 + 123, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 7919) >> 5);
    // Requests are handed out in runs of this many bytes, alternating between the channels.
    constexpr std::uint64_t stripe = kd::SFTP_LANE_STRIPE_BLOCKS * 32768;
    struct Case {
        const char* name;
        std::uint64_t fail_at;  // the lane's READ at this offset answers a failure
        bool lost;              // ... or the lane's channel is lost there
        std::string bytes, error;
    };
    // A failure the server answers is the read's; a lost channel only ends that channel, and
    // the first one reads the rest. The lost lane stays lost, so that case comes last.
    const Case cases[] = {
        {"whole file", UINT64_MAX, false, file, ""},
        {"lane fails", 3 * stripe, false, file.substr(0, 3 * stripe), "Permission denied: denied"},
        {"lane lost", 3 * stripe, true, file, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = std::async(std::launch::async, [&] {
            kd::SftpFileReader reader(*client, "h", 0, 8);
            reader.add_lane(*lane, "g");
            std::pair<std::string, std::string> out;
            for (;;) {
                auto b = reader.next();
                if (!b) {
                    out.second = b.error().text;
                    return out;
                }
                if (!*b) return out;
                out.first += **b;
            }
        });
        bool shortened = false, lost = false;
        auto serve = [&](ScriptedServer& s, char handle, std::uint64_t parity) {
            // Answers at most one request from s; returns false when none arrives within 50 ms.
            auto q = s.next(50ms);
            if (!q) return false;
            EXPECT_EQ(q->type, SftpType::Read);
            // Byte 9 of the body is the one-byte handle, after the type, the id and the handle
            // length.
            EXPECT_EQ(q->packet[9], handle);
            auto [off, len] = read_span(*q);
            // Each channel gets every other run of requests; the rest of a short read goes
            // back to the channel that was short.
            if (!lost) {
                EXPECT_EQ(off / stripe % 2, parity) << off;
            }
            if (&s == lane_server.get() && off == c.fail_at && c.lost) {
                lost = true;
                // No reply is sent: the lane's channel ends instead, and the first channel must
                // read what was left.
                lane->transport_failed("channel closed");
            } else if (&s == lane_server.get() && off == c.fail_at) {
                s.send(status(q->id, kd::sftp_status::PERMISSION_DENIED, "denied"));
            } else if (off >= file.size()) {
                s.send(status(q->id, kd::sftp_status::END_OF_FILE, "EOF"));
            } else {
                // Only the lane's first data reply is cut short, to 1000 bytes.
                if (&s == lane_server.get() && !shortened) {
                    shortened = true;
                    len = 1000;
                }
                s.send(SftpPacketWriter(SftpType::Data)
                           .u32(q->id)
                           .str(file.substr(off, len))
                           .finish());
            }
            return true;
        };
        for (;;) {
            bool asked = serve(*server, 'h', 0);
            asked = serve(*lane_server, 'g', 1) || asked;
            // The loop stops only when neither channel had a request and the reader has finished.
            if (!asked && got.wait_for(0s) == std::future_status::ready) break;
        }
        auto [bytes, error] = got.get();
        // EXPECT_TRUE with == is used here because EXPECT_EQ would print the two large strings on
        // failure.
        EXPECT_TRUE(bytes == c.bytes) << bytes.size();
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(shortened);
    }
}

TEST_F(SftpEngine, ReadBudgetHoldsBackReadsUntilEarlierOnesAreAnswered) {
    start();
    std::vector<kd::SftpClient::Call> calls;
    for (std::uint64_t off : {0, 32768, 65536})
        calls.push_back(*client->submit(client->read_packet("h", off, 32768)));
    auto mkdir = client->submit(kd::sftp_path_request(SftpType::Mkdir, "/d"));
    auto take = [&](std::uint64_t budget) {
        std::deque<std::string> out;
        // The third argument is a byte budget for reads in flight; requests that are not reads
        // wait behind the queued reads.
        client->take_outgoing(out, SIZE_MAX, budget);
        return out.size();
    };
    EXPECT_EQ(take(1000), 1u);  // one read always goes, even over the budget
    EXPECT_EQ(take(1000), 0u);
    // The first read is already out (32768 bytes); a second makes 65536, which fits in 70000,
    // while a third would make 98304.
    EXPECT_EQ(take(70000), 1u);  // 64 KiB out of 70,000
    server->send(SftpPacketWriter(SftpType::Data).u32(calls[0].id).str("x").finish());
    // The answered read frees its share; the request behind the reads follows them.
    EXPECT_EQ(take(70000), 2u);
    // Abandoning the calls leaves no request pending on the client when the test ends.
    for (auto& c : calls) client->abandon(c);
    client->abandon(*mkdir);
}

}  // namespace
