/*
 * Writes a ZIP archive in one pass over a descriptor. begin_file writes a local header with zero
 * CRC and sizes, write deflates data after it while counting the CRC and both sizes, and end_file
 * finishes the deflate stream and writes those values in a data descriptor; add_directory writes a
 * header alone. Every byte is buffered in out_ by put and written out once it reaches 256 KiB,
 * while offset_ tracks each header's file position. finish writes the central directory from the
 * kept entries and the end records, so it comes last, once, with no file entry open.
 */
#include "files/zip_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/private_files.hpp"
#include "crypto/crypto.hpp"

namespace kd {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;

// Bit 3 puts the CRC and sizes after the data; bit 11 marks the name as UTF-8.
constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kVersionPlain = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kDosDate1980 = 0x0021;  // 1980-01-01
constexpr std::uint16_t kDosTimeMidnight = 0;

// A 32-bit field holding this value means "see the ZIP64 record"; so does 0xFFFF for counts.
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kMax16 = 0xFFFF;

// out_ is written once it holds 256 KiB, and deflate output arrives up to 64 KiB at a time, so
// out_ reserves room for both.
constexpr std::size_t kOutFlushBytes = 1 << 18;
constexpr std::size_t kDeflateChunk = 1 << 16;

// The value 0xFFFFFFFF is itself the marker, so 4,294,967,295 needs ZIP64 while 4,294,967,294 does
// not.
bool needs64(std::uint64_t v) { return v >= kMax32; }

}  // namespace

ZipWriter::ZipWriter(int fd) : fd_(fd), z_(std::make_unique<z_stream>()), zbuf_(kDeflateChunk) {
    // Offsets in the archive count from the start of the file.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    // lseek gives -1 on a descriptor that cannot seek, such as a pipe; offsets then start at 0.
    offset_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    out_.reserve(kOutFlushBytes + kDeflateChunk);
    *z_ = z_stream{};
    // Raw deflate (no zlib header): ZIP carries its own CRC and sizes.
    if (deflateInit2(z_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    z_ready_ = true;
}

ZipWriter::~ZipWriter() {
    if (z_ready_) deflateEnd(z_.get());
}

// Nothing reaches the descriptor here; callers flush out_ themselves once it reaches
// kOutFlushBytes.
void ZipWriter::put(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    out_.insert(out_.end(), p, p + n);
    offset_ += n;
}

// ZIP fields are little-endian: 0x1234 becomes the bytes 0x34, 0x12, and put32 and put64 likewise
// put the low half first.
void ZipWriter::put16(std::uint16_t v) {
    unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    put(b, 2);
}

void ZipWriter::put32(std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v));
    put16(static_cast<std::uint16_t>(v >> 16));
}

void ZipWriter::put64(std::uint64_t v) {
    put32(static_cast<std::uint32_t>(v));
    put32(static_cast<std::uint32_t>(v >> 32));
}

// Loops because write may take only part of the buffer; EINTR retries, and any other error returns
// with out_ still holding the unwritten bytes.
Result<void> ZipWriter::flush_out() {
    std::size_t done = 0;
    while (done < out_.size()) {
        ssize_t n = ::write(fd_, out_.data() + done, out_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    out_.clear();
    return {};
}

Result<void> ZipWriter::begin_entry(std::string_view name, bool directory, bool zip64_local) {
    // Calls out of order are a program error and throw, unlike failures of the data or the disk,
    // which are returned.
    if (in_file_ || finished_) throw std::logic_error("ZIP entry started out of order");
    if (name.size() > kMax16) return err("ZIP entry name too long");
    Entry e;
    e.name = std::string(name);
    e.directory = directory;
    // A directory has no data: it is stored, with no descriptor, and its CRC and sizes stay zero.
    e.method = directory ? kStored : kDeflated;
    e.flags = directory ? 0 : kFlagDescriptor;
    // The UTF-8 flag is set only when utf8_error finds nothing in the name.
    if (!utf8_error(e.name)) e.flags |= kFlagUtf8;
    // Taken before the header is put, so it is the header's own file position, kept for the
    // central directory.
    e.header_offset = offset_;

    put32(kLocalSig);
    put16(zip64_local ? kVersionZip64 : kVersionPlain);
    put16(e.flags);
    put16(e.method);
    put16(kDosTimeMidnight);
    put16(kDosDate1980);
    put32(0);  // CRC and sizes follow the data in the descriptor
    // With a ZIP64 header both 32-bit sizes hold the marker, pointing readers to the extra field.
    put32(zip64_local ? static_cast<std::uint32_t>(kMax32) : 0);
    put32(zip64_local ? static_cast<std::uint32_t>(kMax32) : 0);
    put16(static_cast<std::uint16_t>(e.name.size()));
    // 20 is 4 bytes of tag and length plus two 8-byte sizes, both left 0.
    put16(zip64_local ? 20 : 0);
    put(e.name.data(), e.name.size());
    if (zip64_local) {
        put16(0x0001);
        put16(16);
        put64(0);
        put64(0);
    }
    entries_.push_back(std::move(e));
    if (out_.size() >= kOutFlushBytes) return flush_out();
    return {};
}

// A directory entry gets a trailing "/" and needs no end_file.
Result<void> ZipWriter::add_directory(std::string_view name) {
    return begin_entry(std::string(name) + "/", true, false);
}

Result<void> ZipWriter::begin_file(std::string_view name, std::uint64_t size_hint) {
    // Deflate can grow incompressible data a little; leave room for that.
    const bool zip64 = needs64(size_hint + size_hint / 1000 + 1024);
    if (auto r = begin_entry(name, false, zip64); !r) return r;
    in_file_ = true;
    zip64_local_ = zip64;
    // Each entry starts a fresh raw deflate stream on the one reused z_stream.
    deflateReset(z_.get());
    return {};
}

// Runs deflate on whatever input z_ holds, passing the output through zbuf_ into out_ and adding
// it to the current entry's compressed size.
Result<void> ZipWriter::deflate_pending(int flush) {
    Entry& e = entries_.back();
    for (;;) {
        z_->next_out = zbuf_.data();
        z_->avail_out = static_cast<uInt>(zbuf_.size());
        int rc = deflate(z_.get(), flush);
        if (rc == Z_STREAM_ERROR) return err("ZIP compression failed");
        const std::size_t produced = zbuf_.size() - z_->avail_out;
        put(zbuf_.data(), produced);
        e.compressed += produced;
        if (out_.size() >= kOutFlushBytes) {
            if (auto r = flush_out(); !r) return r;
        }
        // With Z_NO_FLUSH it stops once all input is taken and the last call left room in zbuf_,
        // so nothing more is pending; with Z_FINISH it stops only at Z_STREAM_END.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_->avail_in == 0 && z_->avail_out != 0))
            return {};
    }
}

Result<void> ZipWriter::write(const char* data, std::size_t n) {
    if (!in_file_) throw std::logic_error("ZIP data written outside a file entry");
    Entry& e = entries_.back();
    // zlib counts in 32-bit units: feed large blocks in parts.
    while (n > 0) {
        // Example: 3 GiB arrive as three 1 GiB parts, and the CRC is chained through each part
        // from its starting value 0.
        const std::size_t part = std::min<std::size_t>(n, 1u << 30);
        e.crc = static_cast<std::uint32_t>(
            crc32(e.crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(part)));
        e.uncompressed += part;
        z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_->avail_in = static_cast<uInt>(part);
        if (auto r = deflate_pending(Z_NO_FLUSH); !r) return r;
        data += part;
        n -= part;
    }
    return {};
}

Result<void> ZipWriter::end_file() {
    if (!in_file_) throw std::logic_error("ZIP file entry ended twice");
    // With no new input, Z_FINISH only drains what deflate still holds.
    z_->next_in = nullptr;
    z_->avail_in = 0;
    if (auto r = deflate_pending(Z_FINISH); !r) return r;
    in_file_ = false;
    const Entry& e = entries_.back();
    // Without a ZIP64 header the descriptor has only 32-bit sizes, so an entry that outgrew its
    // hint becomes an error rather than a wrong archive.
    if (!zip64_local_ && (needs64(e.compressed) || needs64(e.uncompressed)))
        return err("ZIP entry too large: " + e.name);
    put32(kDescriptorSig);
    put32(e.crc);
    // The descriptor's sizes are 8 bytes each exactly when the local header carried ZIP64.
    if (zip64_local_) {
        put64(e.compressed);
        put64(e.uncompressed);
    } else {
        put32(static_cast<std::uint32_t>(e.compressed));
        put32(static_cast<std::uint32_t>(e.uncompressed));
    }
    return {};
}

// Only values that reach the marker go into the ZIP64 extra field, 8 bytes each, in the order
// uncompressed, compressed, offset.
void ZipWriter::put_central(const Entry& e) {
    const bool big_u = needs64(e.uncompressed);
    const bool big_c = needs64(e.compressed);
    const bool big_o = needs64(e.header_offset);
    // Example: only an offset of 5 GiB gives extra 8 and an extra-field length of 12 with its tag
    // and length.
    const std::uint16_t extra = static_cast<std::uint16_t>((big_u + big_c + big_o) * 8);
    const bool zip64 = extra > 0;
    put32(kCentralSig);
    put16(kMadeByUnix | (zip64 ? kVersionZip64 : kVersionPlain));
    put16(zip64 ? kVersionZip64 : kVersionPlain);
    put16(e.flags);
    put16(e.method);
    put16(kDosTimeMidnight);
    put16(kDosDate1980);
    put32(e.crc);
    put32(big_c ? static_cast<std::uint32_t>(kMax32) : static_cast<std::uint32_t>(e.compressed));
    put32(big_u ? static_cast<std::uint32_t>(kMax32) : static_cast<std::uint32_t>(e.uncompressed));
    put16(static_cast<std::uint16_t>(e.name.size()));
    put16(zip64 ? static_cast<std::uint16_t>(extra + 4) : 0);
    put16(0);  // comment
    put16(0);  // disk
    put16(0);  // internal attributes
    // Unix mode in the high half (so unzip restores sane permissions), MS-DOS bits below.
    put32(e.directory ? (040755u << 16) | 0x10 : (0100644u << 16));
    put32(big_o ? static_cast<std::uint32_t>(kMax32) : static_cast<std::uint32_t>(e.header_offset));
    put(e.name.data(), e.name.size());
    if (zip64) {
        put16(0x0001);
        put16(extra);
        if (big_u) put64(e.uncompressed);
        if (big_c) put64(e.compressed);
        if (big_o) put64(e.header_offset);
    }
}

// Writes the central directory at the current offset, then the ZIP64 end record and locator when
// needed, then the classic end record.
Result<void> ZipWriter::finish() {
    if (in_file_ || finished_) throw std::logic_error("ZIP archive finished out of order");
    // Set first, so a finish that fails cannot be followed by a second finish.
    finished_ = true;
    const std::uint64_t cd_offset = offset_;
    for (const Entry& e : entries_) {
        put_central(e);
        if (out_.size() >= kOutFlushBytes) {
            if (auto r = flush_out(); !r) return r;
        }
    }
    const std::uint64_t cd_size = offset_ - cd_offset;
    const std::uint64_t count = entries_.size();
    // A count of 65,535 or more needs ZIP64, since 0xFFFF is the count marker.
    const bool zip64 = count >= kMax16 || needs64(cd_size) || needs64(cd_offset);
    if (zip64) {
        const std::uint64_t end64_offset = offset_;
        put32(kZip64EndSig);
        put64(44);  // size of the rest of this record
        put16(kMadeByUnix | kVersionZip64);
        put16(kVersionZip64);
        put32(0);
        put32(0);
        put64(count);
        put64(count);
        put64(cd_size);
        put64(cd_offset);
        // The locator gives disk 0, the ZIP64 end record's offset and 1 disk in total.
        put32(kZip64LocatorSig);
        put32(0);
        put64(end64_offset);
        put32(1);
    }
    put32(kEndSig);
    put16(0);
    put16(0);
    // Clamped values become the markers that send readers to the ZIP64 record.
    put16(static_cast<std::uint16_t>(std::min(count, kMax16)));
    put16(static_cast<std::uint16_t>(std::min(count, kMax16)));
    put32(static_cast<std::uint32_t>(std::min(cd_size, kMax32)));
    put32(static_cast<std::uint32_t>(std::min(cd_offset, kMax32)));
    put16(0);
    return flush_out();
}

}  // namespace kd
