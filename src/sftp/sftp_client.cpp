/*
 * Runs an SFTP version 3 client between command threads and a carrier. Command threads queue
 * packets through submit and wait in await. The carrier drains them with take_outgoing and hands
 * server bytes back through receive or received, where the framer cuts them into packets and
 * dispatch matches each packet to its pending request by id. All shared state (the outgoing queue,
 * the pending and abandoned ids, the tally of outstanding reads, the version and the stream state)
 * sits under one mutex, and waiters sleep on one condition variable. The stream must be ready
 * before init, and init exchanges versions and reads the limits before other requests go out. Once
 * fail_all sets broken_, every pending and later request fails with that error, including text a
 * server printed where its first packet belonged.
 */
#include "sftp/sftp_client.hpp"

#include <algorithm>
#include <cstring>

#include "core/utf8.hpp"

namespace kd {

// One request's slot, shared by the caller's Call and pending_. dispatch or fail_all fills result
// under mu_, and await returns once it has a value.
struct SftpPending {
    std::optional<SftpResult<SftpReply>> result;
    // Set by submit to the queueing time plus the request time-out; await never waits past it.
    SftpClock::time_point deadline;
};

namespace {

// Servers often send the status name itself as the message: said once.
SftpError status_error(const SftpReply& r) {
    std::string name = sftp_status_name(r.status);
    // For example, a message equal to the status name gives just the name, and any other message
    // gives "name: message".
    if (r.message == name) return SftpError{std::move(name), r.status};
    return SftpError{name + ": " + r.message, r.status};
}

// Where the first line that is not blank ends ('\n'); npos while it has not ended.
std::size_t first_line_end(std::string_view s) {
    // The newline is searched for only from the first non-blank byte, so leading blank lines do
    // not end it. "\n\nhi\n" gives 4, and "  \n" gives npos.
    const auto words = s.find_first_not_of(" \t\r\n");
    return words == std::string_view::npos ? words : s.find('\n', words);
}

// What a server's startup files or forced command print reads as text: no control characters
// but tab, line ends and the escape of colours, up to the end of its first line that is not
// blank (SFTP's own first packet may follow in the same read).
bool looks_like_text(std::string_view bytes) {
    const auto line_end = first_line_end(bytes);
    // Only the bytes up to the line end, and at most 256 of them, are judged, because a binary
    // packet may follow the line. With line_end at npos, min picks 256.
    for (unsigned char c : bytes.substr(0, std::min<std::size_t>(line_end, 256)))
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x1b) || c == 0x7f)
            return false;
    // Empty input is not text, even though the loop found nothing wrong.
    return !bytes.empty();
}

// The longest line quoted in the error; a longer one is cut at a UTF-8 boundary and gets an
// ellipsis.
constexpr std::size_t kTextShown = 120;
// The most bytes of text kept; reaching this many fails the stream even without a line end.
constexpr std::size_t kTextCollected = 1024;

// Where SFTP's first packet was expected, the server printed `text`: its first line that is
// not blank, as it reads. What printed it cannot be told from here (a startup file, a shell
// that refuses logins, a forced command), so the text names them all and advises none.
std::string printed_instead(std::string_view text) {
    const char* const who = "the account's shell or forced command printed ";
    std::string line;
    // Each pass takes one line, trims it and drops it from text, until a non-blank line is found
    // or text runs out.
    while (!text.empty() && line.empty()) {
        auto nl = text.find('\n');
        line = std::string(trim_white_space(utf8_lossy(text.substr(0, nl))));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    // Reached when every line was whitespace.
    if (line.empty()) return std::string(who) + "an empty line where SFTP was expected";
    if (line.size() > kTextShown)
        line = std::string(utf8_prefix(line, kTextShown)) + "\xE2\x80\xA6";  // …
    return std::string(who) + "text where SFTP was expected: '" + line + "'";
}

std::size_t block_size(std::uint64_t server_limit) {
    // A zero limit takes the default block. Otherwise the server's limit is capped: 64 KiB gives
    // 64 KiB, and 1 MiB gives 256 KiB.
    if (server_limit == 0) return SFTP_BLOCK_BYTES;
    return static_cast<std::size_t>(std::min<std::uint64_t>(SFTP_MAX_BLOCK_BYTES, server_limit));
}

}  // namespace

tl::unexpected<SftpError> sftp_unexpected_reply(const SftpReply& r) {
    // A non-OK status keeps the server's message and code. Any other reply of the wrong type, an
    // OK status included, is "Unexpected packet".
    if (r.type == SftpType::Status && r.status != sftp_status::OK)
        return tl::unexpected<SftpError>(status_error(r));
    return sftp_fail("Unexpected packet");
}

SftpClient::SftpClient(std::shared_ptr<SftpTransport> transport)
    : transport_(std::move(transport)) {}

// Fails whatever is still pending and shuts the transport down while the members still exist.
SftpClient::~SftpClient() { close(); }

// --- Carrier side ---------------------------------------------------------------------------

void SftpClient::stream_ready() {
    std::lock_guard lk(mu_);
    // Only Opening moves to Ready: a stream already Failed, through close or open_failed, stays
    // Failed.
    if (stream_ == Stream::Opening) stream_ = Stream::Ready;
    cv_.notify_all();
}

void SftpClient::open_failed(std::string text) {
    std::lock_guard lk(mu_);
    if (stream_ == Stream::Opening) {
        stream_ = Stream::Failed;
        open_error_ = text;
    }
    // The client is failed only if it was not already broken, so the first cause is the one kept.
    if (!broken_) fail_all(SftpError{std::move(text), std::nullopt});
}

void SftpClient::transport_failed(const std::string& cause) {
    std::lock_guard lk(mu_);
    // A short text and the end of the stream: what the server said is the cause.
    if (!broken_ && !version_ && stream_ == Stream::Ready && take_text_instead(true)) return;
    // If the stream broke while still opening, wait_stream reports the cause through open_error_.
    if (stream_ == Stream::Opening) {
        stream_ = Stream::Failed;
        open_error_ = std::string(SFTP_CONNECTION_LOST) + "Channel open failed: " + cause;
    }
    if (!broken_) fail_all(SftpError{"I/O: " + cause, std::nullopt});
}

bool SftpClient::take_outgoing(std::deque<std::string>& out, std::size_t max,
                               std::uint64_t read_budget) {
    std::lock_guard lk(mu_);
    std::size_t taken = 0;
    // max is checked before each packet, so the last packet taken can carry the total past max.
    while (!out_.empty() && taken < max) {
        const std::string& p = out_.front();
        // Each READ is tallied by id and length, so that its reply in dispatch, or its time-out in
        // await, can give the bytes back.
        if (auto ask = sftp_read_request(p)) {
            // With nothing outstanding, a READ of any size goes. A later READ that would exceed
            // the budget stops the whole queue, which keeps packets in order. For example, with 8
            // MiB budget and 8 MiB − 16 KiB out, a 32 KiB READ waits for replies.
            if (read_bytes_out_ > 0 && read_bytes_out_ + ask->len > read_budget) break;
            read_bytes_out_ += ask->len;
            reads_out_[ask->id] = ask->len;
        }
        taken += p.size();
        out.push_back(std::move(out_.front()));
        out_.pop_front();
    }
    // True tells the carrier to call again once replies have freed budget or room.
    return !out_.empty();
}

void SftpClient::receive(const char* data, std::size_t n) {
    // Copies into the framer's own buffer, then commits as the zero-copy path does.
    std::memcpy(receive_space(n), data, n);
    received(n);
}

void SftpClient::received(std::size_t n) {
    std::lock_guard lk(mu_);
    // After the client broke, incoming bytes are not even committed.
    if (broken_) return;
    framer_.commit(n);
    // Once text was detected, every later byte adds to it and no packet is parsed.
    if (text_instead_) {
        take_text_instead(false);
        return;
    }
    // Waiters are woken only when a whole packet came: a large reply arrives in many pieces,
    // and waking every waiter for each of them costs a switch of threads per piece.
    bool changed = false;
    for (;;) {
        // next yields an error for a bad frame, an empty optional while a packet is incomplete, or
        // a whole packet.
        auto packet = framer_.next();
        // Text where the first packet should be reads as a length far too large.
        if (!packet && !version_ && take_text_instead(false)) break;
        if (!packet) {
            // Any framing error after the version, or one that does not read as text, ends the
            // client.
            fail_all(SftpError{packet.error(), std::nullopt});
            changed = true;
            break;
        }
        // The packet is incomplete; the bytes wait for the next call.
        if (!*packet) break;
        dispatch(**packet);
        changed = true;
    }
    if (changed) cv_.notify_all();
}

bool SftpClient::take_text_instead(bool ended) {
    const std::string_view seen = framer_.unframed();
    // Once text_instead_ is set the bytes are not judged again, so later bytes cannot undo the
    // detection.
    if (!text_instead_ && !looks_like_text(seen)) return false;
    text_instead_ = true;
    // Re-copied on each call as more bytes arrive, up to kTextCollected.
    text_seen_.assign(seen.substr(0, kTextCollected));
    const bool whole = first_line_end(text_seen_) != std::string_view::npos;
    // Fails once the stream ended, the first non-blank line is complete, or the cap is reached;
    // otherwise it keeps collecting. It returns true in every case, so callers parse nothing as
    // packets.
    if (ended || whole || seen.size() >= kTextCollected)
        fail_all(SftpError{printed_instead(text_seen_), std::nullopt});
    return true;
}

bool SftpClient::finished() const {
    std::lock_guard lk(mu_);
    return broken_.has_value();
}

std::optional<SftpError> SftpClient::ended_with() const {
    std::lock_guard lk(mu_);
    return broken_;
}

void SftpClient::dispatch(std::string_view packet) {
    // The version reply carries no request id. It is stored for init, which waits on version_.
    if (sftp_is_version(packet)) {
        auto v = sftp_decode_version(packet);
        if (!v) {
            // A version packet that does not decode ends the client.
            fail_all(SftpError{v.error(), std::nullopt});
            return;
        }
        version_ = std::move(*v);
        return;
    }
    auto reply_id = sftp_reply_id(packet);
    if (!reply_id) {
        fail_all(SftpError{reply_id.error(), std::nullopt});
        return;
    }
    const std::uint32_t id = *reply_id;
    // The read tally is released for every reply, even one whose caller has gone, so
    // take_outgoing's budget frees up.
    forget_read(id);
    // A late reply of a request that timed out: its id is free again from now on.
    if (abandoned_.erase(id)) return;
    auto it = pending_.find(id);
    // An id that is neither pending nor abandoned is ignored.
    if (it == pending_.end()) return;
    auto reply = sftp_decode_reply(packet);
    if (reply) {
        it->second->result = std::move(*reply);
    } else {
        // A reply that does not decode fails only its own request.
        it->second->result = sftp_fail(reply.error());
    }
    // The waiter holds its own shared pointer, so the slot outlives this erase.
    pending_.erase(it);
}

void SftpClient::forget_read(std::uint32_t id) {
    if (auto r = reads_out_.find(id); r != reads_out_.end()) {
        read_bytes_out_ -= r->second;
        reads_out_.erase(r);
    }
}

void SftpClient::fail_all(const SftpError& e) {
    // broken_ is set first. received, submit, init and open_read_lane all check it.
    broken_ = e;
    // Every waiter gets the same error, and the notify below wakes them.
    for (auto& [id, p] : pending_) p->result = tl::unexpected<SftpError>(e);
    pending_.clear();
    // No reply can come on a stream that is over.
    abandoned_.clear();
    reads_out_.clear();
    read_bytes_out_ = 0;
    // Packets the carrier has not yet taken are dropped as well.
    out_.clear();
    cv_.notify_all();
}

std::uint32_t SftpClient::next_id() {
    // Ids wrap after 2^32 requests; one that may still be answered is skipped.
    while (next_id_ == 0 || pending_.count(next_id_) || abandoned_.count(next_id_)) ++next_id_;
    return next_id_++;
}

// --- Opening --------------------------------------------------------------------------------

std::optional<Result<void>> SftpClient::wait_stream(SftpClock::time_point deadline) {
    std::unique_lock lk(mu_);
    // False means the deadline passed with the stream still opening. nullopt lets the caller tell
    // a time-out from a failure.
    if (!cv_.wait_until(lk, deadline, [&] { return stream_ != Stream::Opening; }))
        return std::nullopt;
    if (stream_ == Stream::Failed) return Result<void>(err(open_error_));
    return Result<void>();
}

SftpResult<void> SftpClient::init(SftpClock::time_point deadline,
                                  std::optional<std::chrono::milliseconds> each) {
    const auto within = [&] {
        // Recomputed for each request, so each gets its own `each` span from its start, never past
        // deadline.
        return each ? std::min(deadline, SftpClock::now() + *each) : deadline;
    };
    auto cap = within();
    {
        std::unique_lock lk(mu_);
        if (broken_) return tl::unexpected<SftpError>(*broken_);
        // INIT carries the client's version, 3, and the carrier sends it after wake.
        out_.push_back(SftpPacketWriter(SftpType::Init).u32(3).finish());
    }
    transport_->wake();
    {
        std::unique_lock lk(mu_);
        // broken_ also covers text that was detected and failed the stream.
        cv_.wait_until(lk, cap, [&] { return version_ || broken_; });
        if (broken_) return tl::unexpected<SftpError>(*broken_);
        // Text came, but its first line was not complete by the cap, so the error quotes what
        // came.
        if (!version_ && text_instead_) return sftp_fail(printed_instead(text_seen_));
        if (!version_) return sftp_fail("Timeout");
        // Versions below 3 are refused; a higher version is accepted as it stands.
        if (version_->version < 3)
            return sftp_fail("Unsupported SFTP version " + std::to_string(version_->version));
    }
    // Without the extension, limits_ stays as it is and block_size gives the default blocks.
    if (!has_extension(SFTP_EXT_LIMITS)) return {};
    // The zero id is replaced by submit. The wait is bounded by both within() and the request's
    // own deadline.
    auto call = submit(SftpPacketWriter(SftpType::Extended).u32(0).str(SFTP_EXT_LIMITS).finish());
    if (!call) return tl::unexpected<SftpError>(call.error());
    auto reply = await(*call, within());
    // A server that refuses the query keeps the default sizes.
    if (!reply && reply.error().status) return {};
    if (!reply) return tl::unexpected<SftpError>(reply.error());
    // Any other reply type that is not a failure counts as no limits.
    if (reply->type != SftpType::ExtendedReply) return {};
    auto limits = sftp_decode_limits(reply->bytes);
    // Limits that do not decode fail init.
    if (!limits) return sftp_fail(limits.error());
    std::lock_guard lk(mu_);
    limits_ = *limits;
    return {};
}

void SftpClient::set_request_timeout(std::chrono::milliseconds t) {
    std::lock_guard lk(mu_);
    // Applies only to requests submitted later; pending ones keep their deadlines. Until it is
    // set, requests use SFTP_INIT_TIMEOUT.
    timeout_ = t;
}

void SftpClient::set_lane_open_timeout(std::chrono::milliseconds t) {
    std::lock_guard lk(mu_);
    lane_open_timeout_ = t;
}

bool SftpClient::has_extension(std::string_view name) const {
    std::lock_guard lk(mu_);
    // Before init receives a version, no extension is reported.
    if (!version_) return false;
    return std::any_of(version_->extensions.begin(), version_->extensions.end(),
                       [&](const auto& e) { return e.first == name; });
}

std::size_t SftpClient::read_block() const {
    std::lock_guard lk(mu_);
    return block_size(limits_.max_read);
}

std::size_t SftpClient::write_block() const {
    std::lock_guard lk(mu_);
    return block_size(limits_.max_write);
}

void SftpClient::close() noexcept {
    // Lanes are swapped out under the lock and closed after it is released, since each lane's
    // close takes its own mutex and shuts its own transport.
    std::vector<std::weak_ptr<SftpClient>> lanes;
    {
        std::lock_guard lk(mu_);
        // A close while opening makes wait_stream return this error.
        if (stream_ == Stream::Opening) {
            stream_ = Stream::Failed;
            open_error_ = "I/O: connection closed";
        }
        // As in the carrier callbacks, an earlier cause in broken_ is kept.
        if (!broken_) fail_all(SftpError{"I/O: connection closed", std::nullopt});
        lanes.swap(lanes_);
    }
    for (auto& l : lanes)
        if (auto lane = l.lock()) lane->close();
    // The transport is shut down on each close, the destructor's included.
    if (transport_) transport_->shutdown();
}

std::shared_ptr<SftpClient> SftpClient::open_read_lane(const SftpLaneStarted& started) {
    std::chrono::milliseconds wait;
    {
        std::lock_guard lk(mu_);
        // Refused when the client is broken or its stream is not yet ready.
        if (broken_ || stream_ != Stream::Ready) return nullptr;
        wait = lane_open_timeout_;
    }
    // Opened without mu_, since it can wait up to the lane time-out.
    auto lane = transport_->open_sibling(SftpClock::now() + wait, started);
    if (!lane) return nullptr;
    std::unique_lock lk(mu_);
    // The client may have been closed while the lane opened, and close already swapped lanes_
    // away. The lane is closed here, outside the lock, so none is left open.
    if (broken_) {
        lk.unlock();
        lane->close();
        return nullptr;
    }
    // The lane gets this client's request time-out.
    lane->set_request_timeout(timeout_);
    // Lanes the callers have already dropped are pruned before adding.
    std::erase_if(lanes_, [](const auto& l) { return l.expired(); });
    lanes_.push_back(lane);
    return lane;
}

// --- Requests -------------------------------------------------------------------------------

SftpResult<SftpClient::Call> SftpClient::submit(std::string packet) {
    auto p = std::make_shared<SftpPending>();
    std::uint32_t id;
    {
        std::lock_guard lk(mu_);
        if (broken_) return tl::unexpected<SftpError>(*broken_);
        // The size minus 4 leaves out the length prefix; a zero max_packet skips the check. For
        // example, a 300 KiB request against a 256 KiB limit fails here without being sent.
        if (limits_.max_packet && packet.size() - 4 > limits_.max_packet) {
            return sftp_fail("Limit exceeded: a request of " + std::to_string(packet.size() - 4) +
                             " bytes is over the server's packet limit of " +
                             std::to_string(limits_.max_packet));
        }
        id = next_id();
        // The id is taken and written under the same lock, so two threads never get the same id.
        sftp_put_id(packet, id);
        // The deadline counts from queueing, not from when the carrier sends the packet.
        p->deadline = SftpClock::now() + timeout_;
        pending_.emplace(id, p);
        out_.push_back(std::move(packet));
    }
    // The carrier is woken after the lock is released.
    transport_->wake();
    return Call{id, std::move(p)};
}

SftpResult<SftpReply> SftpClient::await(Call& call, SftpClock::time_point cap,
                                        const CancelFlag* stop) {
    std::unique_lock lk(mu_);
    auto& p = *call.pending;
    // Whichever comes first: cap or the request's own deadline.
    const auto until = std::min(cap, p.deadline);
    const auto answered = [&] { return p.result.has_value(); };
    if (!stop) {
        cv_.wait_until(lk, until, answered);
    } else {
        // A cancel sets its own flag and wakes no one here: it is looked at every so often,
        // so a server that stopped answering cannot hold a cancelled transfer.
        constexpr auto kLook = std::chrono::milliseconds(50);
        // Each slice lasts at most 50 ms, so a cancel set 10 ms into a slice is seen about 40 ms
        // later.
        while (!answered() && !stop->cancelled() && SftpClock::now() < until)
            cv_.wait_until(lk, std::min(until, SftpClock::now() + kLook), answered);
    }
    if (!p.result) {
        // Only an id still pending moves to abandoned_, so a late reply is dropped and its id is
        // not reused before it comes. An id already answered or failed is not recorded.
        if (pending_.erase(call.id)) abandoned_.insert(call.id);
        // A reply this late may never come: it no longer holds other reads back.
        forget_read(call.id);
        if (stop && stop->cancelled()) return sftp_fail("Cancelled");
        return sftp_fail("Timeout");
    }
    // The result may also be a failure left by fail_all or by a reply that did not decode.
    return std::move(*p.result);
}

void SftpClient::abandon(Call& call) {
    std::lock_guard lk(mu_);
    // If the reply already came, nothing is recorded; otherwise dispatch drops it when it comes.
    if (pending_.erase(call.id)) abandoned_.insert(call.id);
}

bool SftpClient::ready(const Call& call) const {
    std::lock_guard lk(mu_);
    return call.pending->result.has_value();
}

SftpResult<SftpReply> SftpClient::request(std::string packet) {
    auto call = submit(std::move(packet));
    if (!call) return tl::unexpected<SftpError>(call.error());
    return await(*call);
}

SftpResult<void> SftpClient::status_request(std::string packet) {
    auto r = request(std::move(packet));
    if (!r) return tl::unexpected<SftpError>(r.error());
    // Only an OK status is success; any other reply becomes its error.
    if (r->type != SftpType::Status || r->status != sftp_status::OK)
        return sftp_unexpected_reply(*r);
    return {};
}

SftpResult<SftpAttrs> SftpClient::await_attrs(Call& call) {
    auto r = await(call);
    if (!r) return tl::unexpected<SftpError>(r.error());
    if (r->type != SftpType::Attrs) return sftp_unexpected_reply(*r);
    return r->attrs;
}

SftpResult<SftpHandle> SftpClient::await_handle(Call& call) {
    auto r = await(call);
    if (!r) return tl::unexpected<SftpError>(r.error());
    if (r->type != SftpType::Handle) return sftp_unexpected_reply(*r);
    return std::move(r->bytes);
}

SftpResult<SftpAttrs> SftpClient::attrs_request(std::string packet) {
    auto call = submit(std::move(packet));
    if (!call) return tl::unexpected<SftpError>(call.error());
    return await_attrs(*call);
}

SftpResult<SftpHandle> SftpClient::handle_request(std::string packet) {
    auto call = submit(std::move(packet));
    if (!call) return tl::unexpected<SftpError>(call.error());
    return await_handle(*call);
}

SftpResult<SftpAttrs> SftpClient::stat(std::string_view path) {
    return attrs_request(sftp_path_request(SftpType::Stat, path));
}

SftpResult<SftpAttrs> SftpClient::lstat(std::string_view path) {
    return attrs_request(sftp_path_request(SftpType::Lstat, path));
}

SftpResult<SftpAttrs> SftpClient::fstat(const SftpHandle& h) {
    return attrs_request(sftp_path_request(SftpType::Fstat, h));
}

std::string SftpClient::open_packet(std::string_view path, std::uint32_t flags,
                                    const SftpAttrs& attrs) const {
    return SftpPacketWriter(SftpType::Open, path.size() + 32)
        .u32(0)
        .str(path)
        .u32(flags)
        .attrs(attrs)
        .finish();
}

SftpResult<SftpHandle> SftpClient::open(std::string_view path, std::uint32_t flags,
                                        const SftpAttrs& attrs) {
    return handle_request(open_packet(path, flags, attrs));
}

SftpResult<SftpHandle> SftpClient::opendir(std::string_view path) {
    return handle_request(sftp_path_request(SftpType::Opendir, path));
}

std::string SftpClient::read_packet(const SftpHandle& h, std::uint64_t offset,
                                    std::uint32_t len) const {
    return SftpPacketWriter(SftpType::Read, h.size() + 24)
        .u32(0)
        .str(h)
        .u64(offset)
        .u32(len)
        .finish();
}

std::string SftpClient::write_packet(const SftpHandle& h, std::uint64_t offset,
                                     std::string_view data) const {
    return SftpPacketWriter(SftpType::Write, h.size() + data.size() + 24)
        .u32(0)
        .str(h)
        .u64(offset)
        .str(data)
        .finish();
}

SftpResult<std::optional<std::string>> SftpClient::read(const SftpHandle& h, std::uint64_t offset,
                                                        std::uint32_t len) {
    auto r = request(read_packet(h, offset, len));
    if (!r) return tl::unexpected<SftpError>(r.error());
    // The data may be shorter than len. An end-of-file status gives nullopt, and any other reply
    // fails.
    if (r->type == SftpType::Data) return std::optional<std::string>(std::move(r->bytes));
    if (r->type == SftpType::Status && r->status == sftp_status::END_OF_FILE) return std::nullopt;
    return sftp_unexpected_reply(*r);
}

SftpResult<std::optional<std::vector<SftpName>>> SftpClient::readdir(const SftpHandle& h) {
    auto call = submit(sftp_path_request(SftpType::Readdir, h));
    if (!call) return tl::unexpected<SftpError>(call.error());
    return readdir_reply(*call);
}

SftpResult<void> SftpClient::write(const SftpHandle& h, std::uint64_t offset,
                                   std::string_view data) {
    return status_request(write_packet(h, offset, data));
}

SftpResult<void> SftpClient::close(const SftpHandle& h) {
    return status_request(sftp_path_request(SftpType::Close, h));
}

void SftpClient::release(const SftpHandle& h) {
    // When submit fails, because the client broke or the packet is over the limit, nothing is sent
    // and no error is reported.
    if (auto call = submit(sftp_path_request(SftpType::Close, h))) abandon(*call);
}

SftpResult<void> SftpClient::remove(std::string_view path) {
    return status_request(sftp_path_request(SftpType::Remove, path));
}

bool SftpClient::remove_unawaited(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        auto call = submit(sftp_path_request(SftpType::Remove, p));
        // A path that cannot be submitted stops the loop there, and the paths after it are not
        // sent.
        if (!call) return false;
        abandon(*call);
    }
    return true;
}

std::vector<SftpResult<void>> SftpClient::remove_each(const std::vector<std::string>& paths,
                                                      std::size_t window) {
    std::vector<SftpResult<void>> done;
    std::deque<Call> in_flight;
    std::size_t next = 0;
    bool failed = false;
    std::optional<SftpError> unsent;  // why the last request could not be sent
    // Runs while replies are awaited or more paths may go; after a failure, only the requests in
    // flight drain.
    while (!in_flight.empty() || (!failed && next < paths.size())) {
        while (!failed && next < paths.size() &&
               in_flight.size() < std::max<std::size_t>(window, 1)) {
            auto call = submit(sftp_path_request(SftpType::Remove, paths[next]));
            if (!call) {
                // Its outcome stands after those already sent.
                failed = true;
                unsent = call.error();
                // The empty Call, with no pending slot, marks the unsent path, and it is popped at
                // its turn below.
                in_flight.push_back(Call{});
                break;
            }
            in_flight.push_back(std::move(*call));
            ++next;
        }
        Call call = std::move(in_flight.front());
        in_flight.pop_front();
        if (!call.pending) {
            done.push_back(tl::unexpected<SftpError>(*unsent));
            continue;
        }
        auto r = await(call);
        if (!r) {
            done.push_back(tl::unexpected<SftpError>(r.error()));
        } else if (r->type != SftpType::Status || r->status != sftp_status::OK) {
            done.push_back(sftp_unexpected_reply(*r));
        } else {
            done.emplace_back();
        }
        // Requests already in flight are still awaited and reported. For example, with window 3
        // and paths a to e, if c fails to send, the results are a, b and c's error, and d and e
        // never go.
        if (!done.back()) failed = true;
    }
    return done;
}

SftpResult<void> SftpClient::rmdir(std::string_view path) {
    return status_request(sftp_path_request(SftpType::Rmdir, path));
}

SftpResult<void> SftpClient::mkdir(std::string_view path, const SftpAttrs& attrs) {
    return status_request(
        SftpPacketWriter(SftpType::Mkdir, path.size() + 16).u32(0).str(path).attrs(attrs).finish());
}

SftpResult<void> SftpClient::rename(std::string_view from, std::string_view to) {
    return status_request(SftpPacketWriter(SftpType::Rename, from.size() + to.size() + 16)
                              .u32(0)
                              .str(from)
                              .str(to)
                              .finish());
}

SftpResult<void> SftpClient::posix_rename(std::string_view from, std::string_view to) {
    return status_request(SftpPacketWriter(SftpType::Extended, from.size() + to.size() + 48)
                              .u32(0)
                              .str(SFTP_EXT_POSIX_RENAME)
                              .str(from)
                              .str(to)
                              .finish());
}

SftpResult<SftpFsStats> SftpClient::statvfs(std::string_view path) {
    auto r = request(SftpPacketWriter(SftpType::Extended, path.size() + 40)
                         .u32(0)
                         .str(SFTP_EXT_STATVFS)
                         .str(path)
                         .finish());
    if (!r) return tl::unexpected<SftpError>(r.error());
    if (r->type != SftpType::ExtendedReply) return sftp_unexpected_reply(*r);
    auto st = sftp_decode_fs_stats(r->bytes);
    if (!st) return sftp_fail(st.error());
    return *st;
}

SftpResult<void> SftpClient::setstat(std::string_view path, const SftpAttrs& attrs) {
    return status_request(SftpPacketWriter(SftpType::Setstat, path.size() + 32)
                              .u32(0)
                              .str(path)
                              .attrs(attrs)
                              .finish());
}

SftpResult<void> SftpClient::fsetstat(const SftpHandle& h, const SftpAttrs& attrs) {
    return status_request(
        SftpPacketWriter(SftpType::Fsetstat, h.size() + 32).u32(0).str(h).attrs(attrs).finish());
}

SftpResult<std::string> SftpClient::realpath(std::string_view path) {
    auto r = request(sftp_path_request(SftpType::Realpath, path));
    if (!r) return tl::unexpected<SftpError>(r.error());
    // Exactly one name is accepted as the answer.
    if (r->type != SftpType::Name || r->names.size() != 1) return sftp_unexpected_reply(*r);
    return std::move(r->names[0].name);
}

SftpResult<std::optional<std::vector<SftpName>>> SftpClient::readdir_reply(Call& call) {
    auto r = await(call);
    if (!r) return tl::unexpected<SftpError>(r.error());
    if (r->type == SftpType::Name) return std::optional<std::vector<SftpName>>(std::move(r->names));
    if (r->type == SftpType::Status && r->status == sftp_status::END_OF_FILE) return std::nullopt;
    return sftp_unexpected_reply(*r);
}

SftpResult<std::vector<SftpName>> SftpClient::read_dir(std::string_view path) {
    // A few batches are asked for ahead: the server answers the requests of one handle in
    // order, and those past the end answer end of file.
    constexpr std::size_t kAhead = 4;
    auto h = opendir(path);
    if (!h) return tl::unexpected<SftpError>(h.error());
    std::vector<SftpName> all;
    std::deque<Call> calls;
    std::optional<SftpError> failed;
    bool done = false;
    while (!done && !failed) {
        // Keeps up to kAhead READDIRs queued on one handle.
        while (calls.size() < kAhead) {
            auto call = submit(sftp_path_request(SftpType::Readdir, *h));
            if (!call) {
                failed = call.error();
                break;
            }
            calls.push_back(std::move(*call));
        }
        if (failed || calls.empty()) break;
        auto batch = readdir_reply(calls.front());
        calls.pop_front();
        if (!batch) {
            failed = batch.error();
        } else if (!*batch) {
            done = true;
        } else {
            for (auto& n : **batch) all.push_back(std::move(n));
        }
    }
    if (failed) {
        // The outstanding reads are abandoned and the handle released without waiting, so the
        // error returns at once.
        for (auto& call : calls) abandon(call);
        release(*h);
        return tl::unexpected<SftpError>(std::move(*failed));
    }
    // The requests still out answer end of file; the close goes after them.
    for (auto& call : calls) (void)await(call);
    // A failing close fails the whole listing, even after every entry was read.
    if (auto c = close(*h); !c) return tl::unexpected<SftpError>(c.error());
    return all;
}

}  // namespace kd
