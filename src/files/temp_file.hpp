#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kd {

// ".tmp" followed by six random characters from A-Z, a-z and 0-9.
std::string random_temp_name();

// A new file beside a target, private to its writer until it is installed over the target.
// Where the file system allows, the file has no name until then (O_TMPFILE), so a killed
// program leaves nothing behind; elsewhere it is a hidden name made with
// O_CREAT|O_EXCL|O_NOFOLLOW. Either is made under the user's umask. Unless installed, it is
// closed and removed when the object goes away, on every path.
class LocalTempFile {
  public:
    enum class Kind { Unnamed, Named };

    // Errors are the system's text. `Named` skips the unnamed file (for tests of the fallback).
    static Result<LocalTempFile> create_beside(const std::filesystem::path& target,
                                               Kind kind = Kind::Unnamed);

    LocalTempFile(LocalTempFile&& o) noexcept;
    LocalTempFile& operator=(LocalTempFile&&) = delete;
    LocalTempFile(const LocalTempFile&) = delete;
    ~LocalTempFile();

    int fd() const { return fd_.get(); }
    // The hidden name; empty for an unnamed file.
    const std::filesystem::path& path() const { return path_; }

    // Appends; every few MiB the kernel is asked to start writing the data back, and every
    // few more to make it durable, so that the final sync has little left to do.
    Result<void> write_all(const char* data, std::size_t n);
    // Flushes the data to the device.
    Result<void> sync();
    // Renames the file over the target (an unnamed one is first linked in under a hidden name)
    // and flushes the folder, so the new name survives a crash. On failure the temporary file
    // is removed.
    Result<void> install();

  private:
    LocalTempFile(UniqueFd fd, std::filesystem::path path, std::filesystem::path target)
        : fd_(std::move(fd)), path_(std::move(path)), target_(std::move(target)) {}
    void discard() noexcept;
    // Gives an unnamed file a hidden name beside the target.
    Result<void> link_in();

    UniqueFd fd_;
    std::filesystem::path path_;
    std::filesystem::path target_;
    std::uint64_t written_ = 0;    // bytes appended so far
    std::uint64_t writeback_ = 0;  // bytes the kernel was asked to write back
    std::uint64_t synced_ = 0;     // bytes made durable along the way
    int sync_error_ = 0;           // errno of a failed sync along the way
};

// Appends blocks to a LocalTempFile on a thread of its own, so that the one handing them over
// goes on receiving while the disk takes them. At most a few MiB wait; push() blocks beyond
// that. Without a thread to be had the blocks are written by push() itself. The thread is
// stopped and joined, pending blocks dropped, when the object goes away; it must go before
// the file.
class BackgroundAppender {
  public:
    explicit BackgroundAppender(LocalTempFile& file);
    BackgroundAppender(const BackgroundAppender&) = delete;
    BackgroundAppender& operator=(const BackgroundAppender&) = delete;
    ~BackgroundAppender();

    // Queues `block`; fails with the first write error (the system's text) once there is one.
    Result<void> push(std::string block);
    // Waits until every block is written; the first write error if any.
    Result<void> finish();

  private:
    void work();

    LocalTempFile& file_;
    std::mutex mu_;
    std::condition_variable ready_;  // a block waits, or stop
    std::condition_variable room_;   // room in the queue, an error, or the queue drained
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;  // handed over and not yet written, the one being written too
    bool stop_ = false;
    std::optional<std::string> error_;
    std::thread thread_;  // last: started once everything above is set up
};

}  // namespace kd
