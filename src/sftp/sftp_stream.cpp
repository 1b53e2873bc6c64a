/*
 * Streams a file's bytes over SFTP with several requests in flight at once. The reader keeps a
 * queue of pending reads in file order, refilled by fill() and drained by next(); it can spread
 * requests over extra channels and falls back to the first channel when an extra one fails. The
 * writer keeps a window of unacknowledged writes and waits for the oldest whenever the window is
 * full. read_stream and write_stream drive these loops with a callback and a cancel check between
 * blocks.
 */
#include "sftp/sftp_stream.hpp"

#include <algorithm>

namespace kd {

namespace {

// An explicit count wins; otherwise the byte budget is divided by the block size, at least 1. With
// a 32768-byte block and a 100000-byte budget that gives 3.
std::size_t requests_in_flight(std::size_t asked, std::size_t block, std::size_t bytes) {
    if (asked > 0) return asked;
    return std::max<std::size_t>(1, bytes / block);
}

}  // namespace

SftpFileReader::SftpFileReader(SftpClient& c, const SftpHandle& h, std::uint64_t offset,
                               std::size_t in_flight, std::optional<std::uint64_t> expected_end)
    : c_(c),
      start_(offset),
      next_offset_(offset),
      in_flight_(requests_in_flight(in_flight, c.read_block(), SFTP_READ_BYTES_IN_FLIGHT)),
      expected_end_(expected_end) {
    // A hint below the start would make fill() stop before its first request, so the file would
    // read as empty; the hint is dropped instead.
    if (expected_end_ && *expected_end_ < offset) expected_end_.reset();
    lanes_.push_back(Lane{&c, h});
}

SftpFileReader::~SftpFileReader() {
    // Each request still pending is abandoned on the client of the lane it went out on.
    for (auto& b : blocks_) lanes_[b.lane].c->abandon(b.call);
}

void SftpFileReader::add_lane(SftpClient& c, const SftpHandle& h) { lanes_.push_back(Lane{&c, h}); }

void SftpFileReader::keep_first_lane_only(std::uint64_t resume_at) {
    // Blocks already pending on the first lane are dropped too. The caller passes the oldest
    // undelivered offset, so everything from there is asked for again in order.
    for (auto& b : blocks_) lanes_[b.lane].c->abandon(b.call);
    blocks_.clear();
    lanes_.resize(1);
    lane_ = 0;
    lane_blocks_ = 0;
    next_offset_ = resume_at;
}

std::size_t SftpFileReader::lane_for_next() {
    // Runs of SFTP_LANE_STRIPE_BLOCKS requests per lane. With two lanes, requests 1–4 go to lane
    // 0, 5–8 to lane 1 and 9–12 to lane 0 again.
    if (lanes_.size() > 1 && lane_blocks_ >= SFTP_LANE_STRIPE_BLOCKS) {
        lane_ = (lane_ + 1) % lanes_.size();
        lane_blocks_ = 0;
    }
    ++lane_blocks_;
    return lane_;
}

SftpResult<void> SftpFileReader::fill(std::uint64_t limit) {
    std::size_t block = c_.read_block();
    while (!eof_ && blocks_.size() < in_flight_ && next_offset_ - start_ < limit) {
        // Past the expected end one request is enough to see the end of the file.
        if (expected_end_ && next_offset_ > *expected_end_) break;
        auto len = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(block, limit - (next_offset_ - start_)));
        // The length is cut only below the hint, so the request that starts exactly at the hint
        // asks a full block past it. With a hint of 10000 and 32768-byte blocks, that is 0+10000,
        // then 10000+32768, then the loop stops.
        if (expected_end_ && next_offset_ < *expected_end_)
            len = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(len, *expected_end_ - next_offset_));
        std::size_t lane = lane_for_next();
        SftpClient& c = *lanes_[lane].c;
        auto call = c.submit(c.read_packet(lanes_[lane].h, next_offset_, len));
        // A failed send on an extra lane is retried over the first from the oldest undelivered
        // offset. A failure on the first lane is an error.
        if (!call && lane != 0) {
            keep_first_lane_only(blocks_.empty() ? next_offset_ : blocks_.front().offset);
            continue;
        }
        if (!call) return tl::unexpected<SftpError>(call.error());
        blocks_.push_back(Block{next_offset_, len, std::move(*call), lane});
        next_offset_ += len;
    }
    return {};
}

SftpResult<std::optional<std::string>> SftpFileReader::next(std::uint64_t limit) {
    for (;;) {
        if (eof_) return std::nullopt;
        // A fill() error is reported only when nothing is queued; otherwise the queued blocks are
        // delivered first and fill() is tried again on a later call.
        if (auto f = fill(limit); !f && blocks_.empty())
            return tl::unexpected<SftpError>(f.error());
        if (blocks_.empty()) return std::nullopt;  // `limit` reached
        Block b = std::move(blocks_.front());
        blocks_.pop_front();
        SftpClient& c = *lanes_[b.lane].c;
        auto r = c.await(b.call, SftpClock::time_point::max(), stop_);
        // Cancellation is checked first so that a cancelled wait on an extra lane does not trigger
        // a fallback.
        if (!r && stop_ && stop_->cancelled()) return tl::unexpected<SftpError>(r.error());
        // An error without an SFTP status is taken as the extra channel failing; the block is
        // asked for again over the first lane.
        if (!r && b.lane != 0 && !r.error().status) {
            // The extra channel is gone, not the connection: the rest goes over the first.
            keep_first_lane_only(b.offset);
            continue;
        }
        if (!r) return tl::unexpected<SftpError>(r.error());
        if (r->type == SftpType::Status && r->status == sftp_status::END_OF_FILE) {
            eof_ = true;
            return std::nullopt;
        }
        if (r->type != SftpType::Data) return sftp_unexpected_reply(*r);
        std::size_t got = r->bytes.size();
        if (got > b.len) return sftp_fail("Bad message: more data than asked for");
        if (got == 0) {
            eof_ = true;
            return std::nullopt;
        }
        // The file is longer than expected: read on as without the hint.
        if (expected_end_ && b.offset >= *expected_end_) expected_end_.reset();
        // For a 32768-byte block at 0 that returns 20000 bytes, 12768 bytes at 20000 are queued in
        // front. The 20000 bytes are still returned now.
        if (got < b.len) {
            // A short read mid-file: the rest of this block is asked again before anything later.
            auto call = c.submit(c.read_packet(lanes_[b.lane].h, b.offset + got,
                                               b.len - static_cast<std::uint32_t>(got)));
            if (!call && b.lane != 0) {
                keep_first_lane_only(b.offset + got);
            } else if (!call) {
                return tl::unexpected<SftpError>(call.error());
            } else {
                blocks_.push_front(Block{b.offset + got, b.len - static_cast<std::uint32_t>(got),
                                         std::move(*call), b.lane});
            }
        }
        return std::optional<std::string>(std::move(r->bytes));
    }
}

SftpFileWriter::SftpFileWriter(SftpClient& c, const SftpHandle& h, std::uint64_t offset,
                               std::size_t in_flight)
    : c_(c),
      h_(h),
      offset_(offset),
      in_flight_(requests_in_flight(in_flight, c.write_block(), SFTP_BYTES_IN_FLIGHT)) {}

SftpFileWriter::~SftpFileWriter() {
    for (auto& call : calls_) c_.abandon(call);
}

SftpResult<void> SftpFileWriter::await_oldest() {
    auto call = std::move(calls_.front());
    calls_.pop_front();
    auto r = c_.await(call, SftpClock::time_point::max(), stop_);
    if (!r) return tl::unexpected<SftpError>(r.error());
    if (r->type != SftpType::Status || r->status != sftp_status::OK)
        return sftp_unexpected_reply(*r);
    return {};
}

SftpResult<void> SftpFileWriter::write(std::string_view data) {
    std::size_t block = c_.write_block();
    while (!data.empty()) {
        // Waiting only when the window is full keeps at most in_flight_ writes unacknowledged.
        if (calls_.size() >= in_flight_) {
            if (auto r = await_oldest(); !r) return r;
        }
        std::string_view chunk = data.substr(0, block);
        auto call = c_.submit(c_.write_packet(h_, offset_, chunk));
        if (!call) return tl::unexpected<SftpError>(call.error());
        calls_.push_back(std::move(*call));
        // The offset advances when a request is handed over, not when it is acknowledged.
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
            // When the sink stops, the count includes the block it was just given.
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
    // The writer starts at offset 0 here, so its final offset equals the number of bytes written.
    return writer.offset();
}

}  // namespace kd
