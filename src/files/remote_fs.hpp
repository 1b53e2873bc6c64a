#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kd {

// The few remote requests a download needs, so the engine runs over the SFTP client or an
// in-memory tree in tests. Errors are the SFTP client's error texts; handles are closed
// when their objects go away (a failed close is of no interest to a reader).

struct RemoteAttrs {
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint64_t> size;
};

struct RemoteDirEntry {
    std::string name;
    // What the listing says of the entry (both fields empty when it says nothing).
    RemoteAttrs attrs;
};

class RemoteDirReader {
  public:
    virtual ~RemoteDirReader() = default;
    // The next batch of entries in the server's order ("." and ".." included if the server
    // sends them); nullopt at the end of the listing.
    virtual Result<std::optional<std::vector<RemoteDirEntry>>> next_entries() = 0;
};

class RemoteFileReader {
  public:
    virtual ~RemoteFileReader() = default;
    // Up to `n` bytes into `buf`; 0 at the end of the file.
    virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
    // The next bytes as they come, whole blocks where the reader has them; empty at the end.
    virtual Result<std::string> read_block();
};

// One file's LSTAT and OPEN, started before its turn so that the requests of several small
// files are in flight together. The LSTAT is asked before the OPEN.
class RemoteFileFetch {
  public:
    virtual ~RemoteFileFetch() = default;
    // Sends what can go without waiting (the reads, once the open has answered).
    virtual void advance() {}
    virtual Result<RemoteAttrs> attrs() = 0;
    // Only after attrs() said regular file.
    virtual Result<std::unique_ptr<RemoteFileReader>> open() = 0;
};

class RemoteFs {
  public:
    virtual ~RemoteFs() = default;
    // LSTAT: links are not followed.
    virtual Result<RemoteAttrs> lstat(const std::string& path) = 0;
    virtual Result<std::unique_ptr<RemoteDirReader>> open_dir(const std::string& path) = 0;
    // OPEN with the read flag only.
    virtual Result<std::unique_ptr<RemoteFileReader>> open_read(const std::string& path) = 0;
    // A file expected to be `size` bytes. By default nothing goes ahead: attrs() is an LSTAT
    // and open() an OPEN, each when asked.
    virtual std::unique_ptr<RemoteFileFetch> fetch(const std::string& path, std::uint64_t size);
};

}  // namespace kd
