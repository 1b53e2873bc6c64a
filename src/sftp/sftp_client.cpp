#include "sftp/sftp_client.hpp"

#include <algorithm>

#include "core/uuid.hpp"

namespace kd {

struct SftpPending {
    std::optional<SftpResult<SftpReply>> result;
    SftpClock::time_point deadline;
};

namespace {

constexpr const char* kLimitsExtension = "limits@openssh.com";
constexpr const char* kPosixRename = "posix-rename@openssh.com";

// Servers often send the status name itself as the message: said once.
SftpError status_error(const SftpReply& r) {
    std::string name = sftp_status_name(r.status);
    if (r.message == name) return SftpError{std::move(name), r.status};
    return SftpError{name + ": " + r.message, r.status};
}

tl::unexpected<SftpError> unexpected_reply(const SftpReply& r) {
    if (r.type == SftpType::Status && r.status != sftp_status::OK)
        return tl::unexpected<SftpError>(status_error(r));
    return sftp_fail("Unexpected packet");
}

std::uint64_t read_u64(std::string_view s, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::uint32_t read_u32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::size_t block_size(std::uint64_t server_limit) {
    if (server_limit == 0) return SFTP_BLOCK_BYTES;
    return static_cast<std::size_t>(std::min<std::uint64_t>(SFTP_MAX_BLOCK_BYTES, server_limit));
}

std::size_t requests_in_flight(std::size_t asked, std::size_t block) {
    if (asked > 0) return asked;
    return std::max<std::size_t>(1, SFTP_BYTES_IN_FLIGHT / block);
}

}  // namespace

SftpClient::SftpClient(std::shared_ptr<SftpTransport> transport)
    : transport_(std::move(transport)) {}

SftpClient::~SftpClient() { close(); }

// --- Carrier side ---------------------------------------------------------------------------

void SftpClient::stream_ready() {
    std::lock_guard lk(mu_);
    if (stream_ == Stream::Opening) stream_ = Stream::Ready;
    cv_.notify_all();
}

void SftpClient::open_failed(std::string text) {
    std::lock_guard lk(mu_);
    if (stream_ == Stream::Opening) {
        stream_ = Stream::Failed;
        open_error_ = text;
    }
    if (!broken_) fail_all(SftpError{std::move(text), std::nullopt});
}

void SftpClient::transport_failed(const std::string& cause) {
    std::lock_guard lk(mu_);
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
    while (!out_.empty() && taken < max) {
        const std::string& p = out_.front();
        // Length, type, id, handle, offset, length: a READ is at least 21 bytes.
        if (p.size() >= 21 && static_cast<SftpType>(p[4]) == SftpType::Read) {
            const std::uint32_t len = read_u32(p, p.size() - 4);
            if (read_bytes_out_ > 0 && read_bytes_out_ + len > read_budget) break;
            read_bytes_out_ += len;
            reads_out_[read_u32(p, SFTP_ID_OFFSET)] = len;
        }
        taken += p.size();
        out.push_back(std::move(out_.front()));
        out_.pop_front();
    }
    return !out_.empty();
}

void SftpClient::receive(const char* data, std::size_t n) {
    std::lock_guard lk(mu_);
    if (broken_) return;
    framer_.feed(data, n);
    for (;;) {
        auto packet = framer_.next();
        if (!packet) {
            fail_all(SftpError{packet.error(), std::nullopt});
            break;
        }
        if (!*packet) break;
        dispatch(**packet);
    }
    cv_.notify_all();
}

bool SftpClient::finished() const {
    std::lock_guard lk(mu_);
    return broken_.has_value();
}

void SftpClient::dispatch(std::string_view packet) {
    if (static_cast<SftpType>(packet[0]) == SftpType::Version) {
        auto v = sftp_decode_version(packet);
        if (!v) {
            fail_all(SftpError{v.error(), std::nullopt});
            return;
        }
        version_ = std::move(*v);
        return;
    }
    if (packet.size() < 5) {
        fail_all(SftpError{"Bad message: short packet", std::nullopt});
        return;
    }
    std::uint32_t id = read_u32(packet, 1);
    forget_read(id);
    // A late reply of a request that timed out: its id is free again from now on.
    if (abandoned_.erase(id)) return;
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    auto reply = sftp_decode_reply(packet);
    if (reply) {
        it->second->result = std::move(*reply);
    } else {
        it->second->result = sftp_fail(reply.error());
    }
    pending_.erase(it);
}

void SftpClient::forget_read(std::uint32_t id) {
    if (auto r = reads_out_.find(id); r != reads_out_.end()) {
        read_bytes_out_ -= r->second;
        reads_out_.erase(r);
    }
}

void SftpClient::fail_all(const SftpError& e) {
    broken_ = e;
    for (auto& [id, p] : pending_) p->result = tl::unexpected<SftpError>(e);
    pending_.clear();
    // No reply can come on a stream that is over.
    abandoned_.clear();
    reads_out_.clear();
    read_bytes_out_ = 0;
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
    if (!cv_.wait_until(lk, deadline, [&] { return stream_ != Stream::Opening; }))
        return std::nullopt;
    if (stream_ == Stream::Failed) return Result<void>(err(open_error_));
    return Result<void>();
}

SftpResult<void> SftpClient::init(SftpClock::time_point deadline) {
    auto cap = std::min(deadline, SftpClock::now() + SFTP_INIT_TIMEOUT);
    {
        std::unique_lock lk(mu_);
        if (broken_) return tl::unexpected<SftpError>(*broken_);
        out_.push_back(SftpPacketWriter(SftpType::Init).u32(3).finish());
    }
    transport_->wake();
    {
        std::unique_lock lk(mu_);
        cv_.wait_until(lk, cap, [&] { return version_ || broken_; });
        if (broken_) return tl::unexpected<SftpError>(*broken_);
        if (!version_) return sftp_fail("Timeout");
        if (version_->version < 3)
            return sftp_fail("Unsupported SFTP version " + std::to_string(version_->version));
    }
    if (!has_extension(kLimitsExtension)) return {};
    auto call = submit(SftpPacketWriter(SftpType::Extended).u32(0).str(kLimitsExtension).finish());
    if (!call) return tl::unexpected<SftpError>(call.error());
    auto reply = await(*call, std::min(deadline, SftpClock::now() + SFTP_INIT_TIMEOUT));
    // A server that refuses the query keeps the default sizes.
    if (!reply && reply.error().status) return {};
    if (!reply) return tl::unexpected<SftpError>(reply.error());
    if (reply->type != SftpType::ExtendedReply) return {};
    if (reply->bytes.size() < 32) return sftp_fail("Bad message: short limits reply");
    std::lock_guard lk(mu_);
    limits_ = SftpServerLimits{read_u64(reply->bytes, 0), read_u64(reply->bytes, 8),
                               read_u64(reply->bytes, 16), read_u64(reply->bytes, 24)};
    return {};
}

void SftpClient::set_request_timeout(std::chrono::milliseconds t) {
    std::lock_guard lk(mu_);
    timeout_ = t;
}

bool SftpClient::has_extension(std::string_view name) const {
    std::lock_guard lk(mu_);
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
    {
        std::lock_guard lk(mu_);
        if (stream_ == Stream::Opening) {
            stream_ = Stream::Failed;
            open_error_ = "I/O: connection closed";
        }
        if (!broken_) fail_all(SftpError{"I/O: connection closed", std::nullopt});
    }
    if (transport_) transport_->shutdown();
}

// --- Requests -------------------------------------------------------------------------------

SftpResult<SftpClient::Call> SftpClient::submit(std::string packet) {
    auto p = std::make_shared<SftpPending>();
    std::uint32_t id;
    {
        std::lock_guard lk(mu_);
        if (broken_) return tl::unexpected<SftpError>(*broken_);
        if (limits_.max_packet && packet.size() - 4 > limits_.max_packet) {
            return sftp_fail("Limit exceeded: a request of " + std::to_string(packet.size() - 4) +
                             " bytes is over the server's packet limit of " +
                             std::to_string(limits_.max_packet));
        }
        id = next_id();
        sftp_put_id(packet, id);
        p->deadline = SftpClock::now() + timeout_;
        pending_.emplace(id, p);
        out_.push_back(std::move(packet));
    }
    transport_->wake();
    return Call{id, std::move(p)};
}

SftpResult<SftpReply> SftpClient::await(Call& call, SftpClock::time_point cap) {
    std::unique_lock lk(mu_);
    auto& p = *call.pending;
    cv_.wait_until(lk, std::min(cap, p.deadline), [&] { return p.result.has_value(); });
    if (!p.result) {
        if (pending_.erase(call.id)) abandoned_.insert(call.id);
        // A reply this late may never come: it no longer holds other reads back.
        forget_read(call.id);
        return sftp_fail("Timeout");
    }
    return std::move(*p.result);
}

void SftpClient::abandon(Call& call) {
    std::lock_guard lk(mu_);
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
    if (r->type != SftpType::Status || r->status != sftp_status::OK) return unexpected_reply(*r);
    return {};
}

SftpResult<SftpAttrs> SftpClient::await_attrs(Call& call) {
    auto r = await(call);
    if (!r) return tl::unexpected<SftpError>(r.error());
    if (r->type != SftpType::Attrs) return unexpected_reply(*r);
    return r->attrs;
}

SftpResult<SftpHandle> SftpClient::await_handle(Call& call) {
    auto r = await(call);
    if (!r) return tl::unexpected<SftpError>(r.error());
    if (r->type != SftpType::Handle) return unexpected_reply(*r);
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
    if (r->type == SftpType::Data) return std::optional<std::string>(std::move(r->bytes));
    if (r->type == SftpType::Status && r->status == sftp_status::END_OF_FILE) return std::nullopt;
    return unexpected_reply(*r);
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
    if (auto call = submit(sftp_path_request(SftpType::Close, h))) abandon(*call);
}

SftpResult<void> SftpClient::remove(std::string_view path) {
    return status_request(sftp_path_request(SftpType::Remove, path));
}

void SftpClient::set_leftovers(std::shared_ptr<SftpLeftovers> leftovers) {
    leftovers_ = std::move(leftovers);
}

void SftpClient::note_temporary(const std::string& path) {
    if (leftovers_) leftovers_->add(path);
}

void SftpClient::forget_temporary(const std::string& path) {
    if (leftovers_) leftovers_->forget(path);
}

bool SftpClient::remove_unawaited(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        auto call = submit(sftp_path_request(SftpType::Remove, p));
        if (!call) return false;
        abandon(*call);
    }
    return true;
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
                              .str(kPosixRename)
                              .str(from)
                              .str(to)
                              .finish());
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
    if (r->type != SftpType::Name || r->names.size() != 1) return unexpected_reply(*r);
    return std::move(r->names[0].name);
}

SftpResult<std::optional<std::vector<SftpName>>> SftpClient::readdir_reply(Call& call) {
    auto r = await(call);
    if (!r) return tl::unexpected<SftpError>(r.error());
    if (r->type == SftpType::Name) return std::optional<std::vector<SftpName>>(std::move(r->names));
    if (r->type == SftpType::Status && r->status == sftp_status::END_OF_FILE) return std::nullopt;
    return unexpected_reply(*r);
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
        for (auto& call : calls) abandon(call);
        release(*h);
        return tl::unexpected<SftpError>(std::move(*failed));
    }
    // The requests still out answer end of file; the close goes after them.
    for (auto& call : calls) (void)await(call);
    if (auto c = close(*h); !c) return tl::unexpected<SftpError>(c.error());
    return all;
}

// --- Pipelined reads and writes -------------------------------------------------------------

SftpFileReader::SftpFileReader(SftpClient& c, const SftpHandle& h, std::uint64_t offset,
                               std::size_t in_flight, std::optional<std::uint64_t> expected_end)
    : c_(c),
      h_(h),
      start_(offset),
      next_offset_(offset),
      in_flight_(requests_in_flight(in_flight, c.read_block())),
      expected_end_(expected_end) {
    if (expected_end_ && *expected_end_ < offset) expected_end_.reset();
}

SftpFileReader::~SftpFileReader() {
    for (auto& b : blocks_) c_.abandon(b.call);
}

SftpResult<void> SftpFileReader::fill(std::uint64_t limit) {
    std::size_t block = c_.read_block();
    while (!eof_ && blocks_.size() < in_flight_ && next_offset_ - start_ < limit) {
        // Past the expected end one request is enough to see the end of the file.
        if (expected_end_ && next_offset_ > *expected_end_) break;
        auto len = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(block, limit - (next_offset_ - start_)));
        if (expected_end_ && next_offset_ < *expected_end_)
            len = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(len, *expected_end_ - next_offset_));
        auto call = c_.submit(c_.read_packet(h_, next_offset_, len));
        if (!call) return tl::unexpected<SftpError>(call.error());
        blocks_.push_back(Block{next_offset_, len, std::move(*call)});
        next_offset_ += len;
    }
    return {};
}

SftpResult<std::optional<std::string>> SftpFileReader::next(std::uint64_t limit) {
    for (;;) {
        if (eof_) return std::nullopt;
        if (auto f = fill(limit); !f && blocks_.empty())
            return tl::unexpected<SftpError>(f.error());
        if (blocks_.empty()) return std::nullopt;  // `limit` reached
        Block b = std::move(blocks_.front());
        blocks_.pop_front();
        auto r = c_.await(b.call);
        if (!r) return tl::unexpected<SftpError>(r.error());
        if (r->type == SftpType::Status && r->status == sftp_status::END_OF_FILE) {
            eof_ = true;
            return std::nullopt;
        }
        if (r->type != SftpType::Data) return unexpected_reply(*r);
        std::size_t got = r->bytes.size();
        if (got > b.len) return sftp_fail("Bad message: more data than asked for");
        if (got == 0) {
            eof_ = true;
            return std::nullopt;
        }
        // The file is longer than expected: read on as without the hint.
        if (expected_end_ && b.offset >= *expected_end_) expected_end_.reset();
        if (got < b.len) {
            // A short read mid-file: the rest of this block is asked again before anything later.
            auto call = c_.submit(
                c_.read_packet(h_, b.offset + got, b.len - static_cast<std::uint32_t>(got)));
            if (!call) return tl::unexpected<SftpError>(call.error());
            blocks_.push_front(
                Block{b.offset + got, b.len - static_cast<std::uint32_t>(got), std::move(*call)});
        }
        return std::optional<std::string>(std::move(r->bytes));
    }
}

SftpFileWriter::SftpFileWriter(SftpClient& c, const SftpHandle& h, std::uint64_t offset,
                               std::size_t in_flight)
    : c_(c), h_(h), offset_(offset), in_flight_(requests_in_flight(in_flight, c.write_block())) {}

SftpFileWriter::~SftpFileWriter() {
    for (auto& call : calls_) c_.abandon(call);
}

SftpResult<void> SftpFileWriter::await_oldest() {
    auto call = std::move(calls_.front());
    calls_.pop_front();
    auto r = c_.await(call);
    if (!r) return tl::unexpected<SftpError>(r.error());
    if (r->type != SftpType::Status || r->status != sftp_status::OK) return unexpected_reply(*r);
    return {};
}

SftpResult<void> SftpFileWriter::write(std::string_view data) {
    std::size_t block = c_.write_block();
    while (!data.empty()) {
        if (calls_.size() >= in_flight_) {
            if (auto r = await_oldest(); !r) return r;
        }
        std::string_view chunk = data.substr(0, block);
        auto call = c_.submit(c_.write_packet(h_, offset_, chunk));
        if (!call) return tl::unexpected<SftpError>(call.error());
        calls_.push_back(std::move(*call));
        offset_ += chunk.size();
        data.remove_prefix(chunk.size());
    }
    return {};
}

SftpResult<void> SftpFileWriter::finish() {
    while (!calls_.empty()) {
        if (auto r = await_oldest(); !r) return r;
    }
    return {};
}

SftpResult<std::uint64_t> read_stream(SftpClient& c, std::string_view path,
                                      const std::function<bool(std::string_view)>& sink,
                                      const CancelFlag* cancel) {
    auto h = c.open(path, sftp_open::READ);
    if (!h) return tl::unexpected<SftpError>(h.error());
    std::uint64_t total = 0;
    SftpResult<std::uint64_t> result = total;
    {
        SftpFileReader reader(c, *h);
        for (;;) {
            if (cancel && cancel->cancelled()) {
                result = sftp_fail("Cancelled");
                break;
            }
            auto block = reader.next();
            if (!block) {
                result = tl::unexpected<SftpError>(block.error());
                break;
            }
            if (!*block) {
                result = total;
                break;
            }
            total += (*block)->size();
            if (!sink(**block)) {
                result = total;
                break;
            }
        }
    }
    c.release(*h);
    return result;
}

SftpResult<std::uint64_t> write_stream(SftpClient& c, const SftpHandle& h,
                                       const std::function<SftpResult<std::string_view>()>& source,
                                       const CancelFlag* cancel) {
    SftpFileWriter writer(c, h);
    for (;;) {
        if (cancel && cancel->cancelled()) return sftp_fail("Cancelled");
        auto block = source();
        if (!block) return tl::unexpected<SftpError>(block.error());
        if (block->empty()) break;
        if (auto r = writer.write(*block); !r) return tl::unexpected<SftpError>(r.error());
    }
    if (auto r = writer.finish(); !r) return tl::unexpected<SftpError>(r.error());
    return writer.offset();
}

// --- Saving through a temporary file --------------------------------------------------------

namespace {

tl::unexpected<SftpSaveError> save_fail(SftpSaveStep step, SftpError e) {
    return tl::unexpected<SftpSaveError>(SftpSaveError{step, std::move(e)});
}

// The temporary file's name stays within the usual 255-byte limit of a name, cut at a
// character boundary, so a long target name can still be saved this way.
constexpr std::size_t kMaxTempBaseBytes = 200;

std::string temporary_name_beside(std::string_view target) {
    std::size_t slash = target.rfind('/');
    std::string_view dir =
        slash == std::string_view::npos ? std::string_view() : target.substr(0, slash + 1);
    std::string_view base = slash == std::string_view::npos ? target : target.substr(slash + 1);
    if (base.size() > kMaxTempBaseBytes) {
        std::size_t cut = kMaxTempBaseBytes;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base = base.substr(0, cut);
    }
    return std::string(dir) + "." + std::string(base) + "." +
           Uuid::random_v4().to_text().substr(0, 8) + ".tmp";
}

// The link count that the server's long name gives, as the second field of an `ls -l` line
// ("-rw-r--r--    2 user group ..."); none when the folder cannot be listed or the server
// writes its long names otherwise.
std::optional<std::uint64_t> listed_link_count(SftpClient& c, std::string_view target) {
    std::size_t slash = target.rfind('/');
    std::string dir = slash == std::string_view::npos ? "."
                      : slash == 0                    ? "/"
                                                      : std::string(target.substr(0, slash));
    std::string_view base = slash == std::string_view::npos ? target : target.substr(slash + 1);
    auto h = c.opendir(dir);
    if (!h) return std::nullopt;
    std::optional<std::string> longname;
    while (!longname) {
        auto batch = c.readdir(*h);
        if (!batch || !*batch) break;
        for (auto& n : **batch) {
            if (n.name == base) longname = std::move(n.longname);
        }
    }
    c.release(*h);
    if (!longname) return std::nullopt;
    auto field = [&](std::size_t& at) {
        at = longname->find_first_not_of(' ', at);
        if (at == std::string::npos) return std::string_view();
        std::size_t end = std::min(longname->find(' ', at), longname->size());
        std::string_view f = std::string_view(*longname).substr(at, end - at);
        at = end;
        return f;
    };
    std::size_t at = 0;
    std::string_view mode = field(at);
    std::string_view links = field(at);
    if (mode.size() < 10 || links.empty() || links.size() > 18 ||
        links.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::stoull(std::string(links));
}

SftpResult<void> replace_target(SftpClient& c, const std::string& tmp, std::string_view target,
                                bool target_existed) {
    if (c.has_extension(kPosixRename)) return c.posix_rename(tmp, target);
    auto r = c.rename(tmp, target);
    if (r || !r.error().status || !target_existed) return r;
    // A version 3 rename refuses an existing target.
    if (auto rm = c.remove(target); !rm) return rm;
    return c.rename(tmp, target);
}

}  // namespace

SftpReplacingWriter::SftpReplacingWriter(SftpClient& c, std::string target, std::string tmp,
                                         SftpHandle h, bool target_existed)
    : c_(c),
      target_(std::move(target)),
      tmp_(std::move(tmp)),
      h_(std::move(h)),
      target_existed_(target_existed),
      writer_(std::make_unique<SftpFileWriter>(c, h_)) {}

SftpReplacingWriter::~SftpReplacingWriter() {
    writer_.reset();
    if (open_) c_.release(h_);
    if (tmp_.empty()) return;
    // Kept in mind when the server could not be told: the next session removes it.
    auto removed = c_.remove(tmp_);
    if (removed || removed.error().is_status(sftp_status::NO_SUCH_FILE)) c_.forget_temporary(tmp_);
}

tl::expected<std::unique_ptr<SftpReplacingWriter>, SftpSaveError> SftpReplacingWriter::begin(
    SftpClient& c, std::string_view target) {
    // Opening a FIFO or a device blocks the server's SFTP process, and the session with it.
    if (auto st = c.stat(target); st && st->permissions && !st->is_regular())
        return save_fail(SftpSaveStep::Create, SftpError{"Not a regular file", std::nullopt});
    auto in_place = [&]() -> tl::expected<std::unique_ptr<SftpReplacingWriter>, SftpSaveError> {
        auto h = c.open(target, sftp_open::WRITE | sftp_open::CREATE | sftp_open::TRUNCATE);
        if (!h) return save_fail(SftpSaveStep::Create, h.error());
        return std::unique_ptr<SftpReplacingWriter>(
            new SftpReplacingWriter(c, std::string(target), {}, *h, false));
    };
    // Only a refusal for want of permission lets the in-place write answer as the server
    // would; any other failure must not lead to truncating the target.
    auto refused = [&](const SftpError& e)
        -> tl::expected<std::unique_ptr<SftpReplacingWriter>, SftpSaveError> {
        if (e.is_status(sftp_status::PERMISSION_DENIED)) return in_place();
        return save_fail(SftpSaveStep::Create, e);
    };
    std::optional<std::uint32_t> mode;
    std::optional<SftpAttrs> old;
    if (auto st = c.lstat(target)) {
        if (!st->is_regular()) return in_place();
        // A file we may not write stays refused, as an in-place save would be.
        auto probe = c.open(target, sftp_open::WRITE);
        if (!probe) return refused(probe.error());
        c.release(*probe);
        // A rename would part the file from its other hard links.
        if (listed_link_count(c, target).value_or(1) > 1) return in_place();
        mode = *st->permissions & 07777;
        old = *st;
    } else if (!st.error().is_status(sftp_status::NO_SUCH_FILE)) {
        return refused(st.error());
    }
    if (target.empty() || target.back() == '/') return in_place();

    std::string tmp = temporary_name_beside(target);
    SftpAttrs attrs;
    attrs.permissions = mode;
    // Noted before the open: a connection lost after the server made the file leaves it.
    c.note_temporary(tmp);
    auto h = c.open(tmp, sftp_open::WRITE | sftp_open::CREATE | sftp_open::EXCLUSIVE, attrs);
    if (!h) {
        if (h.error().status) c.forget_temporary(tmp);
        // A folder that refuses the temporary file for want of permission gets the in-place
        // write, which the server answers as it would have without us. A full folder, a
        // missing one or a lost connection end the save with the target untouched.
        return refused(h.error());
    }
    std::unique_ptr<SftpReplacingWriter> w(
        new SftpReplacingWriter(c, std::string(target), tmp, *h, old.has_value()));
    if (old) {
        // A file of another owner or group would change hands by the rename: write in place.
        auto mine = c.fstat(*h);
        if (!mine || mine->uid != old->uid || mine->gid != old->gid) {
            w.reset();
            if (!mine && !mine.error().status) return save_fail(SftpSaveStep::Create, mine.error());
            return in_place();
        }
    }
    if (mode) {
        // The open's mode went through the server's umask; the target's bits are wanted.
        auto r = c.fsetstat(*h, attrs);
        if (!r && !r.error().status) return save_fail(SftpSaveStep::Write, r.error());
    }
    return w;
}

tl::expected<void, SftpSaveError> SftpReplacingWriter::commit() {
    auto flushed = writer_->finish();
    writer_.reset();
    if (!flushed) return save_fail(SftpSaveStep::Flush, flushed.error());
    open_ = false;
    if (auto r = c_.close(h_); !r) return save_fail(SftpSaveStep::Flush, r.error());
    if (tmp_.empty()) return {};
    if (auto r = replace_target(c_, tmp_, target_, target_existed_); !r)
        return save_fail(SftpSaveStep::Replace, r.error());
    c_.forget_temporary(tmp_);
    tmp_.clear();
    return {};
}
tl::expected<void, SftpSaveError> write_file_replacing(
    SftpClient& c, std::string_view target,
    const std::function<SftpResult<void>(SftpFileWriter&)>& fill) {
    auto w = SftpReplacingWriter::begin(c, target);
    if (!w) return tl::unexpected<SftpSaveError>(w.error());
    if (auto r = fill((*w)->writer()); !r) return save_fail(SftpSaveStep::Write, r.error());
    return (*w)->commit();
}

}  // namespace kd
