#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd {

// A streaming ZIP writer over a file descriptor: entries are written as they come (file
// data deflated block by block, sizes in a data descriptor after it), so the caller can
// report progress and stop between blocks, and only the central directory is kept in
// memory. Every entry is dated 1980-01-01 00:00:00. ZIP64 records are written where an
// archive needs them: over 65,534 entries, or a size or offset at 4 GiB.
//
// Errors are the system's text of a failed write, or the writer's own text. After an error
// the archive is unusable; the caller discards the file.
class ZipWriter {
  public:
    // Writes from the descriptor's current position (the start of the file for a download);
    // offsets count from the start of the file. The descriptor stays the caller's.
    explicit ZipWriter(int fd);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // A directory entry "{name}/".
    Result<void> add_directory(std::string_view name);
    // Starts a deflated file entry. `size_hint` is the expected size; an entry that can reach
    // 4 GiB gets its ZIP64 header from the start.
    Result<void> begin_file(std::string_view name, std::uint64_t size_hint);
    Result<void> write(const char* data, std::size_t n);
    Result<void> end_file();
    // Writes the central directory and flushes everything to the descriptor.
    Result<void> finish();

  private:
    struct Entry {
        std::string name;
        std::uint16_t flags = 0;
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t uncompressed = 0;
        std::uint64_t header_offset = 0;
        bool directory = false;
    };

    Result<void> begin_entry(std::string_view name, bool directory, bool zip64_local);
    Result<void> deflate_pending(int flush);
    Result<void> flush_out();
    void put(const void* data, std::size_t n);
    void put16(std::uint16_t v);
    void put32(std::uint32_t v);
    void put64(std::uint64_t v);
    void put_central(const Entry& e);

    int fd_;
    std::unique_ptr<z_stream> z_;
    bool z_ready_ = false;
    std::vector<Entry> entries_;
    bool in_file_ = false;
    bool zip64_local_ = false;
    bool finished_ = false;
    std::uint64_t offset_ = 0;  // file position of the next byte produced
    std::vector<unsigned char> out_;
    std::vector<unsigned char> zbuf_;
};

}  // namespace kd
