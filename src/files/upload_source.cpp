/*
 * Opens a validated local path once and checks, through that same descriptor, that it is a regular
 * file within the download size limit. Reads then stop at the size recorded at open, and a file
 * that ends sooner gives an error.
 */
#include "files/upload_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/private_files.hpp"
#include "files/download.hpp"
#include "files/sftp_ops.hpp"
#include "files/transfer_progress.hpp"

namespace kd {

namespace {

constexpr const char* kCannotRead = "cannot read local file";

}  // namespace

// file_name_ is taken from path_, not from the moved-from parameter; path_ is declared before
// file_name_, so it is already set.
UploadSource::UploadSource(UniqueFd fd, std::filesystem::path path, std::uint64_t size)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      file_name_(display_file_name(path_.native(), "/\\")),
      size_(size) {}

Result<UploadSource> UploadSource::open(std::string_view local_path,
                                        const LocalPathPolicy& policy) {
    auto resolved = validate_local_path(local_path, true, policy);
    if (!resolved) return err(resolved.error());
    UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return err(kCannotRead);
    UploadSource source(std::move(fd), std::move(*resolved), 0);
    struct stat st {};
    // Checked on the opened descriptor, not on the path, so the type and size belong to the file
    // actually being read.
    if (::fstat(source.fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return err(kCannotRead);
    source.size_ = static_cast<std::uint64_t>(st.st_size);
    if (source.size_ > MAX_DOWNLOAD_BYTES)
        return err(file_too_large_text(source.size_, MAX_DOWNLOAD_BYTES));
    return source;
}

Result<std::size_t> UploadSource::read(char* buf, std::size_t n) {
    // Clamped to what is left of the recorded size: with size 10 MiB, 8 MiB read and n of 8 MiB,
    // only 2 MiB are asked for, and bytes appended later are never read.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - read_));
    if (n == 0) return std::size_t{0};
    for (;;) {
        ssize_t got = ::read(fd_.get(), buf, n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return err(os_error_text(errno));
        // Cut short (a log rotated by truncation): the rest would be missing at the other end.
        if (got == 0)
            return err("Local file size changed during upload (expected " + std::to_string(size_) +
                       ", read " + std::to_string(read_) + ")");
        read_ += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

}  // namespace kd
