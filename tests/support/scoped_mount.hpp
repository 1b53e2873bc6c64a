#pragma once

// File systems and file flags a fault test sets up, undone on every path. Mounting needs root
// (CI runs as root); elsewhere `error()` says why and the test skips (in CI it fails).

#include <filesystem>
#include <string>

#include "support/fixture_gate.hpp"

namespace kdtest {

class ScopedMount {
  public:
    // A tmpfs of `size` ("1m") on `at`; `more` adds options (",nr_inodes=8").
    static ScopedMount tmpfs(const std::filesystem::path& at, const std::string& size,
                             const std::string& more = "");
    // `at` bound onto itself and made read-only.
    static ScopedMount read_only(const std::filesystem::path& at);
    // A fresh ext4 file system of 8 MB in the image file `image`, loop-mounted on `at` (a file
    // system that can make a file immutable, as a tmpfs may not).
    static ScopedMount ext4(const std::filesystem::path& at, const std::filesystem::path& image);
    ScopedMount(ScopedMount&& o) noexcept;
    ScopedMount& operator=(ScopedMount&&) = delete;
    ~ScopedMount() { unmount(); }

    const std::string& error() const { return error_; }
    void unmount();

  private:
    explicit ScopedMount(std::filesystem::path at) : at_(std::move(at)), mounted_(true) {}
    void fail(const char* what, bool still_mounted);

    std::filesystem::path at_;
    bool mounted_ = false;
    std::string error_;
};

// A file made immutable (chattr +i: no rename over it, no removal, no write) while the object
// lives. `error()` says why it could not be.
class ImmutableFile {
  public:
    explicit ImmutableFile(std::filesystem::path path);
    ~ImmutableFile() { release(); }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    const std::string& error() const { return error_; }
    void release();

  private:
    std::filesystem::path path_;
    bool set_ = false;
    std::string error_;
};

}  // namespace kdtest

#define KD_REQUIRE_MOUNT(m)                                                       \
    if (!(m).error().empty()) {                                                   \
        KD_CANNOT_SET_UP("cannot mount (needs root, as in CI): " << (m).error()); \
    }
