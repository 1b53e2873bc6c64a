#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kd {

// ".tmp" followed by six random characters from A-Z, a-z and 0-9.
std::string random_temp_name();

// A new file beside a target, private to its writer until it is installed over the target
// by a rename. Created with O_CREAT|O_EXCL|O_NOFOLLOW under the user's umask. Unless
// installed, it is closed and removed when the object goes away, on every path.
class LocalTempFile {
  public:
    // Errors are the system's text.
    static Result<LocalTempFile> create_beside(const std::filesystem::path& target);

    LocalTempFile(LocalTempFile&& o) noexcept;
    LocalTempFile& operator=(LocalTempFile&&) = delete;
    LocalTempFile(const LocalTempFile&) = delete;
    ~LocalTempFile();

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

    // Appends; every few MiB the kernel is asked to start writing the data back, so that the
    // final sync has little left to do.
    Result<void> write_all(const char* data, std::size_t n);
    // Flushes the data to the device.
    Result<void> sync();
    // Renames the file over the target and flushes the folder, so the new name survives a
    // crash. On failure the temporary file is removed.
    Result<void> install();

  private:
    LocalTempFile(UniqueFd fd, std::filesystem::path path, std::filesystem::path target)
        : fd_(std::move(fd)), path_(std::move(path)), target_(std::move(target)) {}
    void discard() noexcept;

    UniqueFd fd_;
    std::filesystem::path path_;
    std::filesystem::path target_;
    std::uint64_t written_ = 0;    // bytes appended so far
    std::uint64_t writeback_ = 0;  // bytes the kernel was asked to write back
};

}  // namespace kd
