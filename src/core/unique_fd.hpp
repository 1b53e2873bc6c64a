#pragma once

#include <utility>

namespace kd {

// Closes a descriptor that has no other owner. A close interrupted by a signal has closed the
// descriptor all the same on Linux, so it is never retried. Returns 0 or the errno.
int close_fd(int fd) noexcept;

// The one owner of a file descriptor: closes it when it goes, on every path. Move-only.
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and takes `fd`.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) (void)close_fd(fd_);
        fd_ = fd;
    }
    // Closes now, for a writer that must know the data was accepted: 0 or the errno.
    int close() noexcept { return fd_ >= 0 ? close_fd(release()) : 0; }

  private:
    int fd_ = -1;
};

}  // namespace kd
