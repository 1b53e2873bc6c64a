#pragma once

// Pipelined streaming over the SFTP client: many requests in flight, blocks of 32 KiB or the
// server's `limits@openssh.com` values up to 256 KiB.
//   SftpFileReader  next() yields the file's bytes in order until end of file
//   SftpFileWriter  write() hands bytes over, finish() waits for every acknowledgement
//   read_stream / write_stream: the same with a sink or source and a CancelFlag checked
//   between blocks.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "sftp/sftp_client.hpp"

namespace kd {

// Requests that go over one channel before the next takes over, when a file is read over
// several: long enough runs that each server process reads its part of the file in order.
inline constexpr std::size_t SFTP_LANE_STRIPE_BLOCKS = 4;

// Pipelined reads of one open file, in order, from `offset`.
class SftpFileReader {
  public:
    // `in_flight` 0: as many blocks as make SFTP_READ_BYTES_IN_FLIGHT. With `expected_end` (the
    // file's expected size) a block ends there and only one more asks past it, so a file of
    // the expected size is read, its end included, in one round trip of requests.
    SftpFileReader(SftpClient& c, const SftpHandle& h, std::uint64_t offset = 0,
                   std::size_t in_flight = 0,
                   std::optional<std::uint64_t> expected_end = std::nullopt);
    ~SftpFileReader();
    // The next bytes, or none at end of file. Asks for nothing past `limit` bytes in all.
    SftpResult<std::optional<std::string>> next(std::uint64_t limit = UINT64_MAX);
    // Sends the first requests now; a failure shows in next().
    void prefetch() { (void)fill(UINT64_MAX); }
    // From now on a wait for a block ends as soon as `stop` is set, failing with "Cancelled".
    void stop_on(const CancelFlag* stop) { stop_ = stop; }
    // The same file open on another channel (`h` a handle of `c`, which outlives the reader):
    // from now on runs of SFTP_LANE_STRIPE_BLOCKS requests go out over the channels in turn.
    // The bytes still come back in order.
    void add_lane(SftpClient& c, const SftpHandle& h);

  private:
    struct Lane {
        SftpClient* c;
        SftpHandle h;
    };
    struct Block {
        std::uint64_t offset;
        std::uint32_t len;
        SftpClient::Call call;
        std::size_t lane;
    };
    SftpResult<void> fill(std::uint64_t limit);
    // Drops the added channels and asks again, over the first, from `resume_at` on.
    void keep_first_lane_only(std::uint64_t resume_at);
    std::size_t lane_for_next();

    SftpClient& c_;
    std::vector<Lane> lanes_;      // the first: `c_` and the handle the reader was made with
    std::size_t lane_ = 0;         // the lane taking requests now
    std::size_t lane_blocks_ = 0;  // requests it took in its current run
    std::uint64_t start_;
    std::uint64_t next_offset_;
    std::size_t in_flight_;
    std::optional<std::uint64_t> expected_end_;
    std::deque<Block> blocks_;
    bool eof_ = false;
    const CancelFlag* stop_ = nullptr;
};

// Pipelined writes to one open file, from `offset`.
class SftpFileWriter {
  public:
    SftpFileWriter(SftpClient& c, const SftpHandle& h, std::uint64_t offset = 0,
                   std::size_t in_flight = 0);
    ~SftpFileWriter();
    // Sends `data` in blocks; waits for the oldest acknowledgement while the window is full.
    SftpResult<void> write(std::string_view data);
    // Waits for every outstanding acknowledgement.
    SftpResult<void> finish();
    std::uint64_t offset() const { return offset_; }
    // From now on a wait for an acknowledgement ends as soon as `stop` is set, failing with
    // "Cancelled"; the requests already handed over still go.
    void stop_on(const CancelFlag* stop) { stop_ = stop; }

  private:
    SftpResult<void> await_oldest();

    SftpClient& c_;
    SftpHandle h_;
    std::uint64_t offset_;
    std::size_t in_flight_;
    std::deque<SftpClient::Call> calls_;
    const CancelFlag* stop_ = nullptr;
};

// Reads the file at `path` to its end, handing each block to `sink` (false stops). Cancelled:
// "Cancelled". Returns the number of bytes read.
SftpResult<std::uint64_t> read_stream(SftpClient& c, std::string_view path,
                                      const std::function<bool(std::string_view)>& sink,
                                      const CancelFlag* cancel = nullptr);
// Writes to an open handle what `source` gives (an empty block ends), then waits for every
// acknowledgement.
SftpResult<std::uint64_t> write_stream(SftpClient& c, const SftpHandle& h,
                                       const std::function<SftpResult<std::string_view>()>& source,
                                       const CancelFlag* cancel = nullptr);

}  // namespace kd
