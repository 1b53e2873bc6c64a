#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "files/local_paths.hpp"

namespace kd {

// The local file an upload reads: a regular file, opened once and read through that one
// descriptor up to the size it had when it was opened (a growing file cannot pass the limit
// and a device cannot send forever).
class UploadSource {
  public:
    // Validates `local_path` for reading, opens it with O_RDONLY|O_NONBLOCK|O_CLOEXEC (a FIFO
    // must not block the open) and takes the size from that descriptor. Anything but a
    // regular file gives "cannot read local file"; over 500 MiB "File is too large ({} MB).
    // Maximum is 500 MB. Use scp or rsync for large files.".
    static Result<UploadSource> open(std::string_view local_path, const LocalPathPolicy& policy);

    UploadSource(UploadSource&& o) noexcept = default;
    UploadSource& operator=(UploadSource&&) = delete;
    UploadSource(const UploadSource&) = delete;
    ~UploadSource() = default;

    const std::filesystem::path& path() const { return path_; }
    // The text after the last "/" or "\" of the resolved path.
    const std::string& file_name() const { return file_name_; }
    std::uint64_t size() const { return size_; }

    // Up to `n` bytes; 0 once `size()` bytes were read. The error is the system's text, or
    // "Local file size changed during upload (expected {}, read {})" when the file ends
    // before `size()` bytes.
    Result<std::size_t> read(char* buf, std::size_t n);

  private:
    UploadSource(UniqueFd fd, std::filesystem::path path, std::uint64_t size);

    UniqueFd fd_;
    std::filesystem::path path_;
    std::string file_name_;
    std::uint64_t size_ = 0;
    std::uint64_t read_ = 0;
};

}  // namespace kd
