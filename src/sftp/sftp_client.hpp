#pragma once

// Our SFTP version 3 client. The engine keeps the request-id table and the byte queues; a
// carrier (the reactor channel in production, a fake in tests) moves the bytes.
//
// Typed API, for command threads (any number at once, each waits only for its own requests):
//
//   stat / lstat / fstat      -> SftpAttrs
//   open(path, flags, attrs)  -> SftpHandle        opendir(path) -> SftpHandle
//   read(h, offset, len)      -> bytes, or none at end of file
//   readdir(h)                -> entries, or none at end of directory
//   write(h, offset, bytes)   -> ok               close(h) -> ok (release(h): close unawaited)
//   remove / rmdir / mkdir / rename / posix_rename / fsetstat / setstat -> ok
//   realpath(path)            -> the server's canonical path
//   statvfs(path)             -> the free space of its file system (an extension)
//   read_dir(path)            -> the whole directory (open, read to the end, close)
//
// Pipelined streaming over these requests is in sftp_stream.hpp.
//
// Every failure is an SftpError whose `text` is the SFTP error text the commands put behind
// their step name: "<status name>: <server message>", "Timeout", "I/O: {}",
// "Limit exceeded: {}", "Unexpected packet", or a protocol breach's description.
//
// Each request has its own deadline (the request time-out at the moment it is sent). A reply
// that comes after its request timed out is dropped by its id, and that id is not handed out
// again while its reply may still come. `close()` fails every pending request at once.
//
// Threads: the typed calls block their caller only (condition variable plus the request's
// deadline) and never touch libssh; the carrier runs on the connection's reactor. The channel
// is closed when the client is closed or its last shared handle goes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/runtime.hpp"
#include "sftp/sftp_codec.hpp"
#include "sftp/sftp_manager.hpp"

namespace kd {

using SftpClock = std::chrono::steady_clock;

// A read or write request carries 32 KiB, or what the server's limits extension allows (up to
// 256 KiB), and one stream keeps about 2 MiB of them outstanding; a reading stream keeps the
// channel's whole window asked for, so that the server never waits for a request.
inline constexpr std::size_t SFTP_BLOCK_BYTES = 32 * 1024;
inline constexpr std::size_t SFTP_MAX_BLOCK_BYTES = 256 * 1024;
inline constexpr std::size_t SFTP_BYTES_IN_FLIGHT = 64 * SFTP_BLOCK_BYTES;
inline constexpr std::size_t SFTP_READ_BYTES_IN_FLIGHT = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds SFTP_INIT_TIMEOUT{10};
inline constexpr std::chrono::seconds SFTP_REQUEST_TIMEOUT{30};
// A read lane is only a speed-up: a server slow to open one is read without it.
inline constexpr std::chrono::seconds SFTP_LANE_OPEN_TIMEOUT{2};
// The largest reply accepted: OpenSSH's own bound is 256 KiB.
inline constexpr std::size_t SFTP_MAX_INCOMING_PACKET = 1024 * 1024;

struct SftpError {
    std::string text;
    std::optional<std::uint32_t> status;  // set when the server answered with a status

    bool is_status(std::uint32_t code) const { return status && *status == code; }
};

template <class T>
using SftpResult = tl::expected<T, SftpError>;

inline tl::unexpected<SftpError> sftp_fail(std::string text,
                                           std::optional<std::uint32_t> status = std::nullopt) {
    return tl::unexpected<SftpError>(SftpError{std::move(text), status});
}

using SftpHandle = std::string;

// The failure a reply of the wrong kind stands for: the server's status when it sent one that
// is not OK, else "Unexpected packet".
tl::unexpected<SftpError> sftp_unexpected_reply(const SftpReply& r);

class SftpClient;

using SftpLaneStarted = std::function<bool(const std::shared_ptr<SftpClient>&)>;

// The carrier's side, as the engine sees it.
class SftpTransport {
  public:
    virtual ~SftpTransport() = default;
    // Bytes are waiting in `take_outgoing`.
    virtual void wake() noexcept = 0;
    // The client is closed: drop the stream.
    virtual void shutdown() noexcept = 0;
    // Another SFTP channel on the same connection, opened and initialised; none when it
    // cannot be had by `deadline`. `started` is shown the channel's client as soon as it
    // exists, before the server answered; closing it then ends the wait at once, and a false
    // answer gives it up.
    virtual std::shared_ptr<SftpClient> open_sibling(SftpClock::time_point,
                                                     const SftpLaneStarted&) {
        return nullptr;
    }
};

class SftpClient : public SftpSessionBase {
  public:
    explicit SftpClient(std::shared_ptr<SftpTransport> transport);
    ~SftpClient() override;

    // --- Carrier side -------------------------------------------------------------------
    // The stream is open and carries bytes.
    void stream_ready();
    // The stream could not be opened; `text` is what the opener reports.
    void open_failed(std::string text);
    // The stream broke: every request fails with "I/O: {cause}".
    void transport_failed(const std::string& cause);
    // Moves queued packets to `out` until about `max` bytes were taken; true when more are left.
    // A READ waits while the data asked for by READs already taken and not yet answered would
    // go over `read_budget` (one is always let through): replies queue at the server ahead of
    // everything else on the connection, so this bounds how far behind them a shell's echo is.
    bool take_outgoing(std::deque<std::string>& out, std::size_t max,
                       std::uint64_t read_budget = UINT64_MAX);
    // Bytes from the server.
    void receive(const char* data, std::size_t n);
    // The same without a copy: room for `n` bytes, filled by the carrier, then `received`.
    // Only the carrier's thread calls these three.
    char* receive_space(std::size_t n) { return framer_.space(n); }
    void received(std::size_t n);
    bool finished() const;
    // Why the client can send nothing more (its channel ended, it was closed, the stream broke);
    // none while it works.
    std::optional<SftpError> ended_with() const;

    // --- Opening --------------------------------------------------------------------------
    // Waits until the stream is ready; the opener's text on failure. Nothing on time-out.
    std::optional<Result<void>> wait_stream(SftpClock::time_point deadline);
    // Version exchange and the extension queries, each request within `each` (when given) and
    // `deadline`.
    SftpResult<void> init(SftpClock::time_point deadline,
                          std::optional<std::chrono::milliseconds> each = SFTP_INIT_TIMEOUT);
    void set_request_timeout(std::chrono::milliseconds t);
    // How long open_read_lane waits for the server (SFTP_LANE_OPEN_TIMEOUT unless set).
    void set_lane_open_timeout(std::chrono::milliseconds t);
    bool has_extension(std::string_view name) const;
    std::size_t read_block() const;
    std::size_t write_block() const;

    // Ends the stream and fails every pending request at once.
    void close() noexcept override;

    // A second channel of the connection for reading a large file beside this one: the
    // server answers each channel from a process of its own, and one such process alone does
    // not keep the connection busy. The caller closes it when done; closing this client closes
    // it too. None when it cannot be opened (the caller then reads through this client alone).
    // `started`: see SftpTransport::open_sibling.
    std::shared_ptr<SftpClient> open_read_lane(const SftpLaneStarted& started = {});

    // --- Requests -------------------------------------------------------------------------
    SftpResult<SftpAttrs> stat(std::string_view path);
    SftpResult<SftpAttrs> lstat(std::string_view path);
    SftpResult<SftpAttrs> fstat(const SftpHandle& h);
    SftpResult<SftpHandle> open(std::string_view path, std::uint32_t flags,
                                const SftpAttrs& attrs = {});
    SftpResult<SftpHandle> opendir(std::string_view path);
    SftpResult<std::optional<std::string>> read(const SftpHandle& h, std::uint64_t offset,
                                                std::uint32_t len);
    SftpResult<std::optional<std::vector<SftpName>>> readdir(const SftpHandle& h);
    SftpResult<void> write(const SftpHandle& h, std::uint64_t offset, std::string_view data);
    SftpResult<void> close(const SftpHandle& h);
    // Sends the close and does not wait for it.
    void release(const SftpHandle& h);
    SftpResult<void> remove(std::string_view path);
    SftpResult<void> rmdir(std::string_view path);
    SftpResult<void> mkdir(std::string_view path, const SftpAttrs& attrs = {});
    SftpResult<void> rename(std::string_view from, std::string_view to);
    // posix-rename@openssh.com: replaces an existing target. Only when `has_extension`.
    SftpResult<void> posix_rename(std::string_view from, std::string_view to);
    // statvfs@openssh.com of the file system holding `path`. Only when `has_extension`.
    SftpResult<SftpFsStats> statvfs(std::string_view path);
    SftpResult<void> setstat(std::string_view path, const SftpAttrs& attrs);
    SftpResult<void> fsetstat(const SftpHandle& h, const SftpAttrs& attrs);
    SftpResult<std::string> realpath(std::string_view path);
    // Every entry of a directory, in the server's order; the handle is closed on every path.
    SftpResult<std::vector<SftpName>> read_dir(std::string_view path);

    // Asks the server to remove each path without waiting for the answers; false when the
    // client can send nothing more.
    bool remove_unawaited(const std::vector<std::string>& paths);
    // Removes `paths` in order with up to `window` requests in flight, sending no more after
    // the first failure: one outcome for each path sent (at least the first), in order.
    std::vector<SftpResult<void>> remove_each(const std::vector<std::string>& paths,
                                              std::size_t window);

    // --- Pipelining primitives -------------------------------------------------------------
    struct Call {
        std::uint32_t id = 0;
        std::shared_ptr<struct SftpPending> pending;
    };
    // Queues a request built with a zero id; fails at once when the client is closed or the
    // packet is over the server's limit.
    SftpResult<Call> submit(std::string packet);
    // Waits for the reply until the request's deadline (or `cap`, when sooner). With `stop`,
    // also until it is set: then the reply is dropped and the wait fails with "Cancelled".
    SftpResult<SftpReply> await(Call& call,
                                SftpClock::time_point cap = SftpClock::time_point::max(),
                                const CancelFlag* stop = nullptr);
    // The reply will be dropped when it comes.
    void abandon(Call& call);
    // The reply (or the failure) is in: await() returns at once.
    bool ready(const Call& call) const;
    SftpResult<SftpReply> request(std::string packet);
    // await() of an ATTRS or a HANDLE reply.
    SftpResult<SftpAttrs> await_attrs(Call& call);
    SftpResult<SftpHandle> await_handle(Call& call);

    std::string write_packet(const SftpHandle& h, std::uint64_t offset,
                             std::string_view data) const;
    std::string read_packet(const SftpHandle& h, std::uint64_t offset, std::uint32_t len) const;
    std::string open_packet(std::string_view path, std::uint32_t flags,
                            const SftpAttrs& attrs = {}) const;

  private:
    void fail_all(const SftpError& e);  // with mu_ held
    // With mu_ held, on the carrier's thread: fails the stream with the text that came instead
    // of SFTP once its first line is there (or `ended`); false when it looks like no text.
    bool take_text_instead(bool ended);
    std::uint32_t next_id();             // with mu_ held
    void forget_read(std::uint32_t id);  // with mu_ held
    void dispatch(std::string_view packet);
    SftpResult<void> status_request(std::string packet);
    SftpResult<SftpAttrs> attrs_request(std::string packet);
    SftpResult<SftpHandle> handle_request(std::string packet);
    SftpResult<std::optional<std::vector<SftpName>>> readdir_reply(Call& call);

    std::shared_ptr<SftpTransport> transport_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    enum class Stream { Opening, Ready, Failed } stream_ = Stream::Opening;
    std::string open_error_;
    std::optional<SftpError> broken_;  // set once the client can send nothing more
    std::deque<std::string> out_;
    SftpFramer framer_{SFTP_MAX_INCOMING_PACKET};  // the carrier's thread only
    std::unordered_map<std::uint32_t, std::shared_ptr<SftpPending>> pending_;
    std::unordered_set<std::uint32_t> abandoned_;
    // READs taken by the carrier and not yet answered: their ids and lengths.
    std::unordered_map<std::uint32_t, std::uint32_t> reads_out_;
    std::uint64_t read_bytes_out_ = 0;
    std::uint32_t next_id_ = 1;
    std::optional<SftpVersion> version_;
    // The stream began with text instead of a packet (a login shell's greeting): collected
    // until its first line is complete, then the stream fails with it.
    bool text_instead_ = false;
    std::string text_seen_;
    std::chrono::milliseconds timeout_ = SFTP_INIT_TIMEOUT;
    std::chrono::milliseconds lane_open_timeout_ = SFTP_LANE_OPEN_TIMEOUT;
    SftpServerLimits limits_;
    std::vector<std::weak_ptr<SftpClient>> lanes_;  // opened by open_read_lane
};

}  // namespace kd
