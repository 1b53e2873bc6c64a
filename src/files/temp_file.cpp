#include "files/temp_file.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/private_files.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {
// How much written data may wait before its write-back is started.
constexpr std::uint64_t WRITEBACK_STEP = 8u << 20;
// How much written data may wait before it is made durable while writing goes on: the
// device's own cache may hold it back until asked, and the final fsync would wait for all.
constexpr std::uint64_t DATASYNC_STEP = 32u << 20;
// Bytes handed to a BackgroundAppender that may wait for the disk.
constexpr std::size_t APPENDER_QUEUE_BYTES = 16u << 20;
}  // namespace

std::string random_temp_name() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".tmp";
    while (name.size() < 10) {
        std::array<unsigned char, 16> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
            throw std::runtime_error("no randomness for a temporary name");
        for (unsigned char b : bytes) {
            // 248 = 4 * 62: drop the rest so every character is equally likely.
            if (b < 248 && name.size() < 10) name.push_back(alphabet[b % alphabet.size()]);
        }
    }
    return name;
}

Result<LocalTempFile> LocalTempFile::create_beside(const fs::path& target, Kind kind) {
    const fs::path folder = target.parent_path();
    if (kind == Kind::Unnamed) {
        // Any refusal (a file system without it, an old kernel) leaves the named file to try.
        UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        if (fd) return LocalTempFile(std::move(fd), {}, target);
    }
    for (int attempt = 0;; ++attempt) {
        fs::path path = folder / random_temp_name();
        UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) return LocalTempFile(std::move(fd), std::move(path), target);
        if (errno != EEXIST || attempt >= 100) return err(os_error_text(errno));
    }
}

LocalTempFile::LocalTempFile(LocalTempFile&& o) noexcept
    : fd_(std::move(o.fd_)),
      path_(std::move(o.path_)),
      target_(std::move(o.target_)),
      written_(o.written_),
      writeback_(o.writeback_),
      synced_(o.synced_),
      sync_error_(o.sync_error_) {
    o.path_.clear();
}

LocalTempFile::~LocalTempFile() { discard(); }

void LocalTempFile::discard() noexcept {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

Result<void> LocalTempFile::write_all(const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd_.get(), data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        written_ += static_cast<std::uint64_t>(w);
    }
    if (written_ - writeback_ >= WRITEBACK_STEP) {
        // Only a hint: a failure here shows again, and is reported, at the final fsync.
        (void)::sync_file_range(fd_.get(), static_cast<off64_t>(writeback_),
                                static_cast<off64_t>(written_ - writeback_), SYNC_FILE_RANGE_WRITE);
        writeback_ = written_;
    }
    if (written_ - synced_ >= DATASYNC_STEP) {
        // A failure is kept for sync(): once reported here, the final fsync would not see it.
        if (::fdatasync(fd_.get()) != 0 && sync_error_ == 0) sync_error_ = errno;
        synced_ = written_;
    }
    return {};
}

Result<void> LocalTempFile::sync() {
    if (sync_error_ != 0) return err(os_error_text(sync_error_));
    if (::fsync(fd_.get()) != 0) return err(os_error_text(errno));
    return {};
}

Result<void> LocalTempFile::link_in() {
    // A new name is linked in, never over the target: linkat does not replace, and the rename
    // that follows does so in one step.
    const std::string by_proc = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0;; ++attempt) {
        fs::path path = target_.parent_path() / random_temp_name();
        int e = ::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW)
                    ? errno
                    : 0;
        // Without /proc: by the descriptor itself, which needs a privilege many lack.
        if (e == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
            e = ::linkat(fd_.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) ? errno : 0;
        if (e == 0) {
            path_ = std::move(path);
            return {};
        }
        if (e != EEXIST || attempt >= 100) return err(os_error_text(e));
    }
}

Result<void> LocalTempFile::install() {
    if (path_.empty()) {
        if (auto r = link_in(); !r) {
            discard();
            return r;
        }
    }
    if (int e = fd_.close(); e != 0) {
        discard();
        return err(os_error_text(e));
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
        int e = errno;
        discard();
        return err(os_error_text(e));
    }
    path_.clear();
    sync_dir(target_.parent_path());
    return {};
}

BackgroundAppender::BackgroundAppender(LocalTempFile& file) : file_(file) {
    try {
        thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        // No thread to be had: push() writes each block itself.
    }
}

BackgroundAppender::~BackgroundAppender() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
}

Result<void> BackgroundAppender::push(std::string block) {
    if (block.empty()) return {};  // so that no queued bytes means nothing left to write
    if (!thread_.joinable()) {
        if (error_) return err(*error_);
        auto r = file_.write_all(block.data(), block.size());
        if (!r) error_ = r.error();
        return r;
    }
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return error_ || queued_bytes_ < APPENDER_QUEUE_BYTES; });
    if (error_) return err(*error_);
    queued_bytes_ += block.size();
    queue_.push_back(std::move(block));
    lk.unlock();
    ready_.notify_one();
    return {};
}

Result<void> BackgroundAppender::finish() {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return error_ || queued_bytes_ == 0; });
    if (error_) return err(*error_);
    return {};
}

void BackgroundAppender::work() {
    std::unique_lock lk(mu_);
    for (;;) {
        ready_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        std::string block = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        auto r = file_.write_all(block.data(), block.size());
        lk.lock();
        queued_bytes_ -= block.size();
        if (!r) error_ = r.error();
        room_.notify_all();
        if (error_) return;
    }
}

}  // namespace kd
