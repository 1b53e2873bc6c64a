/*
 * Encodes and decodes SFTP version 3 packets as big-endian fields. SftpPacketWriter appends fields
 * after a four-byte placeholder that finish overwrites with the length. SftpFramer buffers
 * incoming bytes and hands out whole packets as views into its buffer, without copying them. The
 * decode functions walk a packet with FieldReader, whose cursor and sticky failure flag let a
 * decoder read every field in turn and check ok() once. Attribute blocks use one flag word layout
 * in both directions: each set bit means its fields follow, in the fixed order size, uid and gid,
 * permissions, times, extensions.
 */
#include "sftp/sftp_codec.hpp"

#include <algorithm>
#include <cstring>

namespace kd {

namespace {

// Bits of the attribute flag word. Reader and writer emit or consume the matching fields in the
// order these are declared, skipping any field whose bit is clear.
constexpr std::uint32_t ATTR_SIZE = 0x1;
constexpr std::uint32_t ATTR_UIDGID = 0x2;
constexpr std::uint32_t ATTR_PERMISSIONS = 0x4;
constexpr std::uint32_t ATTR_ACMODTIME = 0x8;
constexpr std::uint32_t ATTR_EXTENDED = 0x80000000;

// Writes v most significant byte first, the order every SFTP integer uses; 0x00000105 becomes 00
// 00 01 05.
void put_u32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

std::uint32_t get_u32(const char* p) {
    // Widening through unsigned char keeps a byte such as 0xFF from sign-extending into the high
    // bits of the result.
    auto b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}

// Reads fields off a packet; the first short read poisons it, so callers check once at the end.
class FieldReader {
  public:
    explicit FieldReader(std::string_view s) : s_(s) {}

    std::uint8_t u8() {
        if (!take(1)) return 0;
        return static_cast<std::uint8_t>(s_[pos_ - 1]);
    }
    std::uint32_t u32() {
        if (!take(4)) return 0;
        return get_u32(s_.data() + pos_ - 4);
    }
    std::uint64_t u64() {
        // The high half is read first, matching the writer's u64. If the first read fails, the
        // second also yields 0 and the failure flag stays set.
        std::uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    std::string_view str() {
        // A failed length read leaves n at 0, but take still fails because ok_ is already false,
        // so the result is empty.
        std::uint32_t n = u32();
        if (!take(n)) return {};
        return s_.substr(pos_ - n, n);
    }
    // Extended pairs are consumed and dropped so the cursor lands after the block. A count larger
    // than the data stops at the first short read because the loop tests ok_.
    SftpAttrs attrs() {
        SftpAttrs a;
        std::uint32_t flags = u32();
        if (flags & ATTR_SIZE) a.size = u64();
        if (flags & ATTR_UIDGID) {
            a.uid = u32();
            a.gid = u32();
        }
        if (flags & ATTR_PERMISSIONS) a.permissions = u32();
        if (flags & ATTR_ACMODTIME) {
            a.atime = u32();
            a.mtime = u32();
        }
        if (flags & ATTR_EXTENDED) {
            std::uint32_t count = u32();
            for (std::uint32_t i = 0; i < count && ok_; ++i) {
                str();
                str();
            }
        }
        return a;
    }

    bool ok() const { return ok_; }
    bool at_end() const { return pos_ == s_.size(); }

  private:
    bool take(std::size_t n) {
        // pos_ never passes the view's size, so the subtraction cannot wrap. Comparing the
        // remaining bytes with n also avoids overflowing pos_ + n for a huge string length. Once
        // ok_ is false, every later take fails, even for zero bytes.
        if (!ok_ || s_.size() - pos_ < n) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Replies are the contiguous range Status to Attrs plus ExtendedReply; requests and Version fall
// outside.
bool is_reply_type(std::uint8_t t) {
    return (t >= static_cast<std::uint8_t>(SftpType::Status) &&
            t <= static_cast<std::uint8_t>(SftpType::Attrs)) ||
           t == static_cast<std::uint8_t>(SftpType::ExtendedReply);
}

}  // namespace

std::string sftp_status_name(std::uint32_t code) {
    static const char* const kNames[] = {
        "Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
        "Bad message", "No connection", "Connection lost", "Operation unsupported"};
    // Codes index the table directly: 0 to 8 have names, so code 9 gives "Unknown status 9".
    if (code < std::size(kNames)) return kNames[code];
    return "Unknown status " + std::to_string(code);
}

SftpPacketWriter::SftpPacketWriter(SftpType type, std::size_t reserve) {
    // The five extra bytes cover the length placeholder and the type byte appended just below.
    buf_.reserve(reserve + 5);
    buf_.append(4, '\0');
    buf_.push_back(static_cast<char>(type));
}

SftpPacketWriter& SftpPacketWriter::u8(std::uint8_t v) {
    buf_.push_back(static_cast<char>(v));
    return *this;
}

SftpPacketWriter& SftpPacketWriter::u32(std::uint32_t v) {
    char b[4];
    put_u32(b, v);
    buf_.append(b, 4);
    return *this;
}

SftpPacketWriter& SftpPacketWriter::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
}

SftpPacketWriter& SftpPacketWriter::str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    buf_.append(s);
    return *this;
}

SftpPacketWriter& SftpPacketWriter::attrs(const SftpAttrs& a) {
    // A pair is sent only when both halves are set; with only uid present, neither uid nor gid is
    // written. The extended bit is never set here.
    std::uint32_t flags = (a.size ? ATTR_SIZE : 0) | (a.uid && a.gid ? ATTR_UIDGID : 0) |
                          (a.permissions ? ATTR_PERMISSIONS : 0) |
                          (a.atime && a.mtime ? ATTR_ACMODTIME : 0);
    u32(flags);
    if (flags & ATTR_SIZE) u64(*a.size);
    if (flags & ATTR_UIDGID) u32(*a.uid).u32(*a.gid);
    if (flags & ATTR_PERMISSIONS) u32(*a.permissions);
    if (flags & ATTR_ACMODTIME) u32(*a.atime).u32(*a.mtime);
    return *this;
}

std::string SftpPacketWriter::finish() {
    // The length counts everything after its own four bytes: a packet holding only the type byte
    // gets length 1.
    put_u32(buf_.data(), static_cast<std::uint32_t>(buf_.size() - 4));
    return std::move(buf_);
}

void sftp_put_id(std::string& packet, std::uint32_t id) {
    // The packet must hold at least SFTP_ID_OFFSET + 4 bytes, as packets built with a zero id
    // placeholder do.
    put_u32(packet.data() + SFTP_ID_OFFSET, id);
}

std::string sftp_path_request(SftpType type, std::string_view path) {
    // The zero is the id placeholder for sftp_put_id. The reserve covers it and the string's
    // length prefix (8 bytes) plus the path.
    return SftpPacketWriter(type, path.size() + 8).u32(0).str(path).finish();
}

void SftpFramer::feed(const char* data, std::size_t n) {
    // Takes the same route as a carrier that reads in place: reserve room, fill it, then commit.
    std::memcpy(space(n), data, n);
    commit(n);
}

char* SftpFramer::space(std::size_t n) {
    if (cap_ - end_ < n) {
        // What was framed goes first, so the buffer holds at most one partial packet plus
        // the new bytes; it grows only when that does not fit.
        const std::size_t kept = end_ - pos_;
        if (cap_ - kept < n) {
            // Doubling keeps repeated small feeds amortised; with cap_ 8, kept 2 and n 20, the new
            // capacity is 22. The first call, with cap_ 0, allocates exactly n.
            std::size_t cap = std::max(cap_ * 2, kept + n);
            std::unique_ptr<char[]> bigger(new char[cap]);
            if (kept > 0) std::memcpy(bigger.get(), buf_.get() + pos_, kept);
            buf_ = std::move(bigger);
            cap_ = cap;
        } else if (kept > 0) {
            // Example: with cap_ 8, pos_ 6, end_ 8 and n 4, the two kept bytes move to the front
            // and the caller writes at offset 2.
            std::memmove(buf_.get(), buf_.get() + pos_, kept);
        }
        pos_ = 0;
        end_ = kept;
    }
    return buf_.get() + end_;
}

Result<std::optional<std::string_view>> SftpFramer::next() {
    std::size_t avail = end_ - pos_;
    // Fewer than four bytes cannot hold the length prefix yet.
    if (avail < 4) return std::nullopt;
    std::uint32_t len = get_u32(buf_.get() + pos_);
    // A zero length cannot carry even a type byte, and one above max_packet_ is refused before its
    // body is waited for. The bytes stay where they are, so every later call returns the same
    // error.
    if (len == 0 || len > max_packet_) {
        return err("Bad packet length " + std::to_string(len));
    }
    // Example: prefix 5 with three body bytes gives avail 7, and 7 - 4 = 3 < 5, so it waits.
    if (avail - 4 < len) return std::nullopt;
    std::string_view packet(buf_.get() + pos_ + 4, len);
    pos_ += 4 + len;
    // Everything framed: the next bytes start at the front again, with nothing to move.
    if (pos_ == end_) pos_ = end_ = 0;
    return packet;
}

std::optional<SftpReadAsk> sftp_read_request(std::string_view packet) {
    // Length, type, id, handle, offset, length: a READ is at least 21 bytes.
    if (packet.size() < 21 || static_cast<SftpType>(packet[4]) != SftpType::Read)
        return std::nullopt;
    // The requested length is the last field, so it is read from the end whatever the handle's
    // length. The id sits right after the length and type.
    return SftpReadAsk{get_u32(packet.data() + SFTP_ID_OFFSET),
                       get_u32(packet.data() + packet.size() - 4)};
}

bool sftp_is_version(std::string_view packet) {
    // Works on framed packets, so byte 0 is the type, not the length.
    return !packet.empty() && static_cast<SftpType>(packet[0]) == SftpType::Version;
}

Result<std::uint32_t> sftp_reply_id(std::string_view packet) {
    // A type byte plus four id bytes; anything shorter has no id.
    if (packet.size() < 5) return err("Bad message: short packet");
    return get_u32(packet.data() + 1);
}

Result<SftpReply> sftp_decode_reply(std::string_view packet) {
    FieldReader r(packet);
    std::uint8_t type = r.u8();
    if (!r.ok() || !is_reply_type(type)) return err("Unexpected packet");
    SftpReply reply;
    reply.type = static_cast<SftpType>(type);
    reply.id = r.u32();
    switch (reply.type) {
        case SftpType::Status:
            reply.status = r.u32();
            // Servers of the oldest drafts end the packet after the code.
            if (!r.at_end()) {
                reply.message = std::string(r.str());
                if (!r.at_end()) r.str();
            }
            break;
        case SftpType::Handle:
        case SftpType::Data:
            reply.bytes = std::string(r.str());
            break;
        case SftpType::Name: {
            std::uint32_t count = r.u32();
            // Each entry takes at least 12 bytes: a count beyond that is a lie, not a reason to
            // reserve gigabytes.
            if (r.ok() && count <= packet.size() / 12) reply.names.reserve(count);
            for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
                SftpName n;
                n.name = std::string(r.str());
                n.longname = std::string(r.str());
                n.attrs = r.attrs();
                reply.names.push_back(std::move(n));
            }
            break;
        }
        case SftpType::Attrs:
            reply.attrs = r.attrs();
            break;
        case SftpType::ExtendedReply: {
            // The type byte and id are skipped, and the rest is handed over raw for per-extension
            // decoding, as sftp_decode_limits and sftp_decode_fs_stats do. This case returns
            // before the truncation check because the body is not parsed here.
            std::size_t header = 5;
            if (packet.size() >= header) reply.bytes = std::string(packet.substr(header));
            return reply;
        }
        default:
            return err("Unexpected packet");
    }
    // A short field in any case above lands here, including a Name list cut partway, so those
    // replies are not returned half-filled.
    if (!r.ok()) return err("Bad message: truncated reply");
    return reply;
}

Result<SftpVersion> sftp_decode_version(std::string_view packet) {
    FieldReader r(packet);
    if (r.u8() != static_cast<std::uint8_t>(SftpType::Version)) return err("Unexpected packet");
    SftpVersion v;
    v.version = r.u32();
    // Extension names and data come in pairs up to the packet's end. A pair cut in half clears ok
    // and becomes the error below.
    while (r.ok() && !r.at_end()) {
        std::string name(r.str());
        std::string data(r.str());
        if (r.ok()) v.extensions.emplace_back(std::move(name), std::move(data));
    }
    if (!r.ok()) return err("Bad message: truncated version");
    return v;
}

Result<SftpServerLimits> sftp_decode_limits(std::string_view bytes) {
    FieldReader r(bytes);
    SftpServerLimits l;
    // Four u64 fields, 32 bytes. Trailing bytes are ignored because at_end is not checked.
    l.max_packet = r.u64();
    l.max_read = r.u64();
    l.max_write = r.u64();
    l.max_open_handles = r.u64();
    if (!r.ok()) return err("Bad message: short limits reply");
    return l;
}

Result<SftpFsStats> sftp_decode_fs_stats(std::string_view bytes) {
    FieldReader r(bytes);
    SftpFsStats st;
    // All eight counters (64 bytes) must be present; fewer gives the error below.
    st.block_size = r.u64();
    st.fragment_size = r.u64();
    st.blocks = r.u64();
    st.blocks_free = r.u64();
    st.blocks_available = r.u64();
    st.files = r.u64();
    st.files_free = r.u64();
    st.files_available = r.u64();
    if (!r.ok()) return err("Bad message: short statvfs reply");
    // The file system id, its flags and the longest name follow; only the read-only flag is
    // used, and a reply cut before it says nothing of it.
    r.u64();
    const std::uint64_t flags = r.u64();
    st.read_only = r.ok() && (flags & SFTP_STATVFS_READ_ONLY) != 0;
    return st;
}

}  // namespace kd
