#pragma once

// SFTP version 3 packets (draft-ietf-secsh-filexfer-02, as OpenSSH speaks it): building
// requests, cutting the byte stream into packets and reading replies. No I/O.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd {

enum class SftpType : std::uint8_t {
    Init = 1,
    Version = 2,
    Open = 3,
    Close = 4,
    Read = 5,
    Write = 6,
    Lstat = 7,
    Fstat = 8,
    Setstat = 9,
    Fsetstat = 10,
    Opendir = 11,
    Readdir = 12,
    Remove = 13,
    Mkdir = 14,
    Rmdir = 15,
    Realpath = 16,
    Stat = 17,
    Rename = 18,
    Readlink = 19,
    Symlink = 20,
    Status = 101,
    Handle = 102,
    Data = 103,
    Name = 104,
    Attrs = 105,
    Extended = 200,
    ExtendedReply = 201,
};

// Status codes of version 3.
namespace sftp_status {
inline constexpr std::uint32_t OK = 0;
inline constexpr std::uint32_t END_OF_FILE = 1;
inline constexpr std::uint32_t NO_SUCH_FILE = 2;
inline constexpr std::uint32_t PERMISSION_DENIED = 3;
inline constexpr std::uint32_t FAILURE = 4;
}  // namespace sftp_status

// Open flags (`pflags`).
namespace sftp_open {
inline constexpr std::uint32_t READ = 0x01;
inline constexpr std::uint32_t WRITE = 0x02;
inline constexpr std::uint32_t APPEND = 0x04;
inline constexpr std::uint32_t CREATE = 0x08;
inline constexpr std::uint32_t TRUNCATE = 0x10;
inline constexpr std::uint32_t EXCLUSIVE = 0x20;
}  // namespace sftp_open

inline constexpr std::uint32_t SFTP_MODE_TYPE_MASK = 0170000;
inline constexpr std::uint32_t SFTP_MODE_DIR = 0040000;
inline constexpr std::uint32_t SFTP_MODE_LINK = 0120000;
inline constexpr std::uint32_t SFTP_MODE_REGULAR = 0100000;

// The status name of a code ("No such file"); "Unknown status {}" past the version 3 list.
std::string sftp_status_name(std::uint32_t code);

struct SftpAttrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid, gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime, mtime;  // always sent together

    bool is_dir() const {
        return permissions && (*permissions & SFTP_MODE_TYPE_MASK) == SFTP_MODE_DIR;
    }
    bool is_link() const {
        return permissions && (*permissions & SFTP_MODE_TYPE_MASK) == SFTP_MODE_LINK;
    }
    bool is_regular() const {
        return permissions && (*permissions & SFTP_MODE_TYPE_MASK) == SFTP_MODE_REGULAR;
    }
};

struct SftpName {
    std::string name;
    std::string longname;
    SftpAttrs attrs;
};

// One reply of the server; which fields mean something depends on `type`.
struct SftpReply {
    SftpType type = SftpType::Status;
    std::uint32_t id = 0;
    std::uint32_t status = 0;     // Status
    std::string message;          // Status: the server's message
    std::string bytes;            // Handle, Data, ExtendedReply
    std::vector<SftpName> names;  // Name
    SftpAttrs attrs;              // Attrs
};

struct SftpVersion {
    std::uint32_t version = 0;
    std::vector<std::pair<std::string, std::string>> extensions;
};

// Builds one packet: the length prefix is filled in by `finish`.
class SftpPacketWriter {
  public:
    explicit SftpPacketWriter(SftpType type, std::size_t reserve = 64);
    SftpPacketWriter& u8(std::uint8_t v);
    SftpPacketWriter& u32(std::uint32_t v);
    SftpPacketWriter& u64(std::uint64_t v);
    SftpPacketWriter& str(std::string_view s);
    SftpPacketWriter& attrs(const SftpAttrs& a);
    std::string finish();

  private:
    std::string buf_;
};

// Offset of the request id in a request packet (after length and type): the client fills it
// in when it sends.
inline constexpr std::size_t SFTP_ID_OFFSET = 5;
void sftp_put_id(std::string& packet, std::uint32_t id);

// A request whose body is one path (stat, opendir, remove, ...), id left to the sender.
std::string sftp_path_request(SftpType type, std::string_view path);

// Cuts a byte stream into packets. A length above `max_packet` breaks the stream for good.
class SftpFramer {
  public:
    explicit SftpFramer(std::size_t max_packet) : max_packet_(max_packet) {}
    void feed(const char* data, std::size_t n);
    // Room for `n` more bytes, to be filled in place and then handed over with `commit`: the
    // carrier reads straight into it instead of through a buffer of its own.
    char* space(std::size_t n);
    void commit(std::size_t n) { end_ += n; }
    // The next whole packet (type byte onwards), valid until the next `feed` or `space`; none
    // when it has not all arrived. An error once the stream cannot be framed.
    Result<std::optional<std::string_view>> next();
    // What has arrived and is not framed yet.
    std::string_view unframed() const { return {buf_.get() + pos_, end_ - pos_}; }

  private:
    std::size_t max_packet_;
    // Uninitialised storage: only what arrives is ever written. [pos_, end_) is unframed.
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// The extensions we use.
inline constexpr const char* SFTP_EXT_LIMITS = "limits@openssh.com";
inline constexpr const char* SFTP_EXT_POSIX_RENAME = "posix-rename@openssh.com";
inline constexpr const char* SFTP_EXT_STATVFS = "statvfs@openssh.com";

// Sizes the server announced through limits@openssh.com (0: not announced).
struct SftpServerLimits {
    std::uint64_t max_packet = 0;
    std::uint64_t max_read = 0;
    std::uint64_t max_write = 0;
    std::uint64_t max_open_handles = 0;
};

// What statvfs@openssh.com tells of the file system that holds a path.
// The read-only bit of statvfs@openssh.com's flags (SSH_FXE_STATVFS_ST_RDONLY).
inline constexpr std::uint64_t SFTP_STATVFS_READ_ONLY = 0x1;

struct SftpFsStats {
    std::uint64_t block_size = 0;     // f_bsize
    std::uint64_t fragment_size = 0;  // f_frsize: the unit of the block counts
    std::uint64_t blocks = 0, blocks_free = 0, blocks_available = 0;
    std::uint64_t files = 0, files_free = 0, files_available = 0;
    bool read_only = false;  // mounted read-only

    // Bytes a user without the superuser's reserve may still take.
    std::uint64_t bytes_available() const {
        std::uint64_t unit = fragment_size ? fragment_size : block_size;
        return unit && blocks_available > UINT64_MAX / unit ? UINT64_MAX : blocks_available * unit;
    }
};

// A READ request as it leaves: its id and the length it asks for.
struct SftpReadAsk {
    std::uint32_t id = 0;
    std::uint32_t len = 0;
};

// The READ in a whole request packet (length prefix onwards); none for any other request.
std::optional<SftpReadAsk> sftp_read_request(std::string_view packet);

// Whether a packet from the server (type byte onwards) is its VERSION.
bool sftp_is_version(std::string_view packet);
// The request id of a reply packet (type byte onwards).
Result<std::uint32_t> sftp_reply_id(std::string_view packet);

// Reads a reply packet (type byte onwards). Errors describe the breach of the protocol.
Result<SftpReply> sftp_decode_reply(std::string_view packet);
Result<SftpVersion> sftp_decode_version(std::string_view packet);
// The data of the limits@openssh.com reply.
Result<SftpServerLimits> sftp_decode_limits(std::string_view bytes);
// The data of the statvfs@openssh.com reply.
Result<SftpFsStats> sftp_decode_fs_stats(std::string_view bytes);

}  // namespace kd
