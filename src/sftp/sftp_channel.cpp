#include "sftp/sftp_channel.hpp"

#include <atomic>
#include <deque>
#include <string>

#include "sftp/sftp_manager.hpp"
#include "ssh/channel_refusal.hpp"

namespace kd {

namespace {

// What the engine holds of the carrier: a way to wake the reactor and a stop sign. The
// channel itself belongs to the reactor alone, so it is always freed before the session.
class SftpLink : public SftpTransport {
  public:
    explicit SftpLink(std::weak_ptr<SshReactor> reactor) : reactor_(std::move(reactor)) {}

    void wake() noexcept override {
        if (auto r = reactor_.lock()) r->wake();
    }
    void shutdown() noexcept override {
        stopped_ = true;
        wake();
    }
    bool stopped() const { return stopped_; }

    std::shared_ptr<SftpClient> open_sibling(SftpClock::time_point deadline,
                                             const SftpLaneStarted& started) override {
        auto reactor = reactor_.lock();
        if (!reactor || stopped_) return nullptr;
        auto made = reactor->call<std::shared_ptr<SftpClient>>(
            [](SshReactor* r) { return r ? start_sftp_channel(*r) : nullptr; }, deadline);
        reactor.reset();
        if (!made || !*made) return nullptr;
        auto client = std::move(*made);
        if (started && !started(client)) {
            client->close();
            return nullptr;
        }
        // A lane's whole open is bounded by its own deadline alone.
        auto ready = client->wait_stream(deadline);
        if (!ready || !*ready || !client->init(deadline, std::nullopt)) {
            client->close();
            return nullptr;
        }
        return client;
    }

  private:
    std::weak_ptr<SshReactor> reactor_;
    std::atomic<bool> stopped_{false};
};

std::string channel_open_failed(const std::string& cause) {
    return std::string(SFTP_CONNECTION_LOST) + "Channel open failed: " + cause;
}

// A server that refuses the channel is up and said no: not a lost connection, so the page
// offers no reconnect that would be refused the same way.
std::string channel_open_failed(ssh_session s) {
    if (channel_refused(s)) return "Channel open failed: " + channel_open_error(s);
    return channel_open_failed(channel_open_error(s));
}

class SftpCarrier : public ReactorClient {
  public:
    SftpCarrier(std::shared_ptr<SftpLink> link, std::weak_ptr<SftpClient> client,
                SshChannelPtr channel)
        : link_(std::move(link)), client_(std::move(client)), channel_(std::move(channel)) {}

    ~SftpCarrier() override {
        if (auto c = client_.lock()) c->transport_failed("connection closed");
    }

    bool pump(SshReactor& reactor) override {
        const std::uint64_t seen = reactor.socket_bytes_in();
        const bool alive = turn(reactor);
        // Opening, writing and closing go through libssh's packet loop, which reads the socket
        // too: packets it took there for any channel wait in that channel's buffer, and no
        // poll reports them again.
        if (reactor.socket_bytes_in() != seen) reactor.wake();
        return alive;
    }

    void connection_lost(SshReactor&) override {
        lost_ = true;
        if (auto c = client_.lock()) c->transport_failed("connection lost");
    }

  private:
    bool turn(SshReactor& reactor) {
        auto client = client_.lock();
        if (!client || link_->stopped() || lost_) return finish();
        if (opening_ && !open(reactor, *client)) return finish();
        if (opening_) return true;
        if (!move_incoming(reactor, *client)) return finish();
        if (!move_outgoing(reactor, *client)) return finish();
        return true;
    }

    bool open(SshReactor& reactor, SftpClient& client) {
        if (!channel_open_) {
            int rc = ssh_channel_open_session(channel_.get());
            if (rc == SSH_AGAIN) return true;
            if (rc != SSH_OK) {
                client.open_failed(channel_open_failed(reactor.session()));
                return false;
            }
            channel_open_ = true;
        }
        // The answer is awaited: a server without the subsystem refuses it at once, and the
        // version exchange would only time out.
        int rc = ssh_channel_request_subsystem(channel_.get(), "sftp");
        if (rc == SSH_AGAIN) return true;
        if (rc != SSH_OK) {
            if (ssh_get_error_code(reactor.session()) == SSH_REQUEST_DENIED)
                client.open_failed(std::string(SFTP_NOT_OFFERED));
            else
                client.open_failed(std::string("SFTP subsystem request failed: ") +
                                   ssh_get_error(reactor.session()));
            return false;
        }
        opening_ = false;
        client.stream_ready();
        return true;
    }

    bool move_incoming(SshReactor& reactor, SftpClient& client) {
        std::size_t got = 0;
        const std::uint64_t socket_start = reactor.socket_bytes_in();
        std::uint64_t socket_seen = socket_start;
        while (got < SFTP_TURN_READ_BYTES && socket_seen - socket_start < SFTP_TURN_READ_BYTES) {
            int n = read_some(client);
            if (n == SSH_ERROR) {
                client.transport_failed(ssh_get_error(reactor.session()));
                return false;
            }
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            // No whole packet yet. libssh takes a few KiB from the socket per call: go on
            // while it still finds bytes there, rather than waiting for the next turn.
            const std::uint64_t now = reactor.socket_bytes_in();
            if (n < 0 || now == socket_seen) break;
            socket_seen = now;
        }
        if (got > 0) reactor.note_activity();
        // More may be buffered: come back at once rather than after the next packet. Reading
        // the socket here may also have taken another channel's packets (a shell's echo) off
        // it, which no poll reports again: the next turn pumps them.
        if (got >= SFTP_TURN_READ_BYTES || reactor.socket_bytes_in() != socket_start)
            reactor.wake();
        if (ssh_channel_is_eof(channel_.get()) || ssh_channel_is_closed(channel_.get())) {
            client.transport_failed("channel closed");
            return false;
        }
        return true;
    }

    // Hands what the channel has buffered to the client. libssh opens the receive window
    // only as far as it is read, and never past 1.28 MB on its own, which stalls the server
    // on every hiccup of this thread; a read that asks for more than the window grants the
    // difference. So once half of SFTP_CHANNEL_WINDOW was taken, one read asks for all of
    // it, into a buffer that large.
    int read_some(SftpClient& client) {
        ssh_channel ch = channel_.get();
        if (taken_since_grant_ < SFTP_CHANNEL_WINDOW / 2) {
            int n = ssh_channel_read_nonblocking(ch, client.receive_space(SFTP_TURN_READ_BYTES),
                                                 SFTP_TURN_READ_BYTES, 0);
            if (n <= 0) return n;
            client.received(static_cast<std::size_t>(n));
            taken_since_grant_ += static_cast<std::uint32_t>(n);
            return n;
        }
        // The session does not block: with bytes buffered the read returns at once.
        int avail = ssh_channel_poll(ch, 0);
        if (avail <= 0) return avail == SSH_ERROR ? SSH_ERROR : 0;
        if (!grant_) grant_.reset(new char[SFTP_CHANNEL_WINDOW]);
        int n = ssh_channel_read(ch, grant_.get(), SFTP_CHANNEL_WINDOW, 0);
        if (n <= 0) return n;
        client.receive(grant_.get(), static_cast<std::size_t>(n));
        taken_since_grant_ = static_cast<std::uint32_t>(n);
        return n;
    }

    bool move_outgoing(SshReactor& reactor, SftpClient& client) {
        // What libssh still holds goes to the socket first; the shell's next keystroke must not
        // queue behind more than one turn's worth.
        if (ssh_get_poll_flags(reactor.session()) & SSH_WRITE_PENDING) return true;
        std::size_t sent = 0;
        bool more = true;
        while (sent < SFTP_TURN_WRITE_BYTES) {
            if (out_.empty()) {
                more = client.take_outgoing(out_, SFTP_TURN_WRITE_BYTES,
                                            reactor.typing() ? SFTP_TYPING_READ_BYTES : UINT64_MAX);
                if (out_.empty()) break;
            }
            std::uint32_t window = ssh_channel_window_size(channel_.get());
            if (window == 0) return true;  // the window adjust wakes the loop
            const std::string& front = out_.front();
            std::size_t n = std::min(
                {front.size() - out_pos_, std::size_t{window}, SFTP_TURN_WRITE_BYTES - sent});
            int w = ssh_channel_write(channel_.get(), front.data() + out_pos_,
                                      static_cast<std::uint32_t>(n));
            if (w == SSH_ERROR) {
                client.transport_failed(ssh_get_error(reactor.session()));
                return false;
            }
            if (w == 0) break;
            out_pos_ += static_cast<std::size_t>(w);
            sent += static_cast<std::size_t>(w);
            if (out_pos_ == front.size()) {
                out_.pop_front();
                out_pos_ = 0;
            }
        }
        if (sent > 0) reactor.note_activity();
        if (sent >= SFTP_TURN_WRITE_BYTES && (more || !out_.empty())) reactor.wake();
        return true;
    }

    bool finish() {
        if (channel_) {
            if (!lost_ && channel_open_) ssh_channel_close(channel_.get());
            channel_.reset();
        }
        return false;
    }

    std::shared_ptr<SftpLink> link_;
    std::weak_ptr<SftpClient> client_;
    SshChannelPtr channel_;
    bool opening_ = true;        // until the subsystem was granted
    bool channel_open_ = false;  // the server confirmed the channel
    bool lost_ = false;
    std::deque<std::string> out_;
    std::size_t out_pos_ = 0;
    // Where a read that opens the window puts its bytes; only what it fills is touched.
    std::unique_ptr<char[]> grant_;
    // Bytes read since the window was last opened to SFTP_CHANNEL_WINDOW; the first read
    // opens it.
    std::uint32_t taken_since_grant_ = SFTP_CHANNEL_WINDOW;
};

}  // namespace

std::shared_ptr<SftpClient> start_sftp_channel(SshReactor& reactor) {
    auto link = std::make_shared<SftpLink>(reactor.weak_from_this());
    auto client = std::make_shared<SftpClient>(link);
    SshChannelPtr channel(ssh_channel_new(reactor.session()));
    if (!channel || !reactor.connected()) {
        client->open_failed(
            channel_open_failed(channel ? "connection lost" : ssh_get_error(reactor.session())));
        return client;
    }
    reactor.add_client(std::make_shared<SftpCarrier>(std::move(link), client, std::move(channel)));
    return client;
}

}  // namespace kd
