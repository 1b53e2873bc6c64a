/*
 * POSIX file helpers for the store: whole-buffer reads and writes that retry on EINTR, folders and
 * files limited to their owner, and content replacement through a temporary file renamed over the
 * target. replace_private_file and replace_user_file both finish in commit_temp_file, which
 * writes, optionally sets the mode, syncs, closes, renames and then syncs the folder. The two
 * differ in how the temporary file is named and opened, and in which mode the result keeps.
 * move_aside gives a damaged file a timestamped name without replacing any existing entry.
 */
#include "core/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>

#include "core/unique_fd.hpp"
#include "core/uuid.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

Result<void> os_err(int e) { return err(os_error_text(e)); }

Result<void> write_all(int fd, std::string_view text) {
    if (int e = write_whole(fd, text); e != 0) return os_err(e);
    return {};
}

Result<void> close_checked(UniqueFd& fd) {
    if (int e = fd.close(); e != 0) return os_err(e);
    return {};
}

}  // namespace

// Returns 0 or an errno value. Short writes resume where they stopped, and a write of zero bytes
// is reported as EIO so the loop cannot spin forever.
int write_whole(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Stops at end of file or after exactly limit bytes, whichever comes first, so a longer file comes
// back cut at limit with no error.
tl::expected<std::string, int> read_whole(int fd, std::size_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        const std::size_t want = std::min(sizeof buf, limit - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(errno);
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool entry_exists(const fs::path& path) {
    struct stat st;
    // lstat makes a dangling link count as present. Any error other than ENOENT or ENOTDIR also
    // counts as present, so callers treat an unknown state as taken.
    if (::lstat(path.c_str(), &st) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR;
}

Result<void> sync_dir(const fs::path& dir) {
    // An empty parent path means the current folder, and O_DIRECTORY refuses anything that is not
    // a folder.
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return os_err(errno);
    // EINVAL: a file system that keeps no folder to flush this way.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return os_err(errno);
    return {};
}

std::string os_error_text(int errnum) {
    return std::error_code(errnum, std::generic_category()).message();
}

Result<void> ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(ec.message());
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return os_err(errno);
    // Tightened, never loosened: the owner's own bits are the owner's choice.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
        return os_err(errno);
    return {};
}

std::optional<std::string> folder_read_only_cause(const fs::path& dir) {
    // Returns the cause as text, or nullopt when the folder can be written. The second test
    // reports EACCES for a folder without the owner's write bit even when access() passes, as it
    // can for root.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return os_error_text(errno);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) return os_error_text(EACCES);
    return std::nullopt;
}

Result<UniqueFd> open_private_file(const fs::path& path) {
    // O_NOFOLLOW refuses a link in the last path component, and O_TRUNC empties an existing file
    // before anything is written.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return err(os_error_text(errno));
    // The umask may have narrowed 0600, and an existing file keeps its old mode: force it.
    if (::fchmod(fd.get(), 0600) != 0) return err(os_error_text(errno));
    return fd;
}

Result<void> write_private_file(const fs::path& path, std::string_view text, bool sync) {
    auto fd = open_private_file(path);
    if (!fd) return err(fd.error());
    auto w = write_all(fd->get(), text);
    // The sync is skipped once the write has failed, and only the first error is returned.
    if (w && sync && ::fsync(fd->get()) != 0) w = os_err(errno);
    if (!w) return w;
    return close_checked(*fd);
}

namespace {

// For example, "a/state.json" becomes "a/state.tmp", and a name without an extension gets ".tmp"
// appended.
fs::path temp_path_for(const fs::path& path) {
    fs::path tmp = path;
    tmp.replace_extension("tmp");
    return tmp;
}

// Writes `text` into the new temporary file `fd` (closed here) and renames it over `path`,
// with file and folder synced; on failure the temporary file is removed and `path` untouched.
tl::expected<void, ReplaceFailure> commit_temp_file(UniqueFd fd, const fs::path& tmp,
                                                    const fs::path& path, std::string_view text,
                                                    std::optional<mode_t> mode, bool sync = true) {
    using Step = ReplaceFailure::Step;
    // The descriptor is closed before the unlink, and nothing reaches `path` unless the rename
    // succeeds.
    auto fail = [&](Step step, int e) {
        fd.reset();
        ::unlink(tmp.c_str());
        return tl::unexpected(ReplaceFailure{step, os_error_text(e)});
    };
    if (int e = write_whole(fd.get(), text); e != 0) return fail(Step::Write, e);
    // The mode is set before the rename, so the file appears under `path` with it already in
    // place.
    if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(Step::Write, errno);
    if (sync && ::fsync(fd.get()) != 0) return fail(Step::Write, errno);
    if (int e = fd.close(); e != 0) return fail(Step::Write, e);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Step::Rename, errno);
    // The rename was the replacement: a folder that will not flush cannot undo it.
    if (sync) (void)sync_dir(path.parent_path());
    return {};
}

Result<void> as_result(tl::expected<void, ReplaceFailure> r) {
    if (!r) return err(std::move(r.error().text));
    return {};
}

}  // namespace

tl::expected<void, ReplaceFailure> replace_private_file(const fs::path& path, const fs::path& temp,
                                                        std::string_view text, bool sync) {
    // Every failure here, opening included, is reported as the Write step; only a failed rename is
    // reported as Rename.
    auto fd = open_private_file(temp);
    if (!fd) {
        // The open may have created the file before failing to set its mode.
        ::unlink(temp.c_str());
        return tl::unexpected(ReplaceFailure{ReplaceFailure::Step::Write, fd.error()});
    }
    return commit_temp_file(std::move(*fd), temp, path, text, std::nullopt, sync);
}

Result<void> write_private_file_atomic(const fs::path& path, std::string_view text, bool sync) {
    return as_result(replace_private_file(path, temp_path_for(path), text, sync));
}

Result<void> replace_user_file(const fs::path& path, std::string_view text) {
    // A new file gets 0600. An existing one keeps its permission and set-id bits (07777), read
    // through stat, which follows links.
    mode_t mode = 0600;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return os_err(errno);
    }
    const fs::path dir = path.parent_path();
    fs::path tmp;
    UniqueFd fd;
    // A random name that nobody can have placed in advance; O_EXCL|O_NOFOLLOW refuse any
    // entry (or link) that is there all the same.
    for (int tries = 0; !fd && tries < 8; ++tries) {
        // The temporary file sits in the target's own folder, so the rename stays on one file
        // system. A name collision (EEXIST) tries a new name, up to eight in all; any other open
        // error returns at once.
        tmp = dir / ("." + path.filename().string() + "." + Uuid::random_v4().to_text() + ".tmp");
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return os_err(errno);
    }
    if (!fd) return os_err(EEXIST);
    return as_result(commit_temp_file(std::move(fd), tmp, path, text, mode));
}

Result<std::string> read_file_text(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return err(os_error_text(errno));
    auto text = read_whole(fd.get());
    if (!text) return err(os_error_text(text.error()));
    return std::move(*text);
}

Result<fs::path> move_aside(const fs::path& path) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    // The stamp is UTC time in the form YYYYMMDDTHHMMSSZ. A collision adds "-1", "-2" and so on.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    for (int n = 0;; ++n) {
        fs::path target = path.parent_path() / (path.filename().string() + ".corrupt-" + stamp +
                                                (n ? "-" + std::to_string(n) : ""));
        // A new name by a link: it fails rather than replace one that exists.
        if (::link(path.c_str(), target.c_str()) == 0) {
            ::unlink(path.c_str());
            return target;
        }
        int e = errno;
        // On a file system without hard links, the existence check comes first because rename
        // would silently replace a target that is there. A target whose state cannot be read
        // counts as taken and moves on to the next suffix.
        if (takes_no_hard_links(e)) {
            // Without links, a rename to a name nothing holds.
            if (!entry_exists(target)) {
                if (::rename(path.c_str(), target.c_str()) == 0) return target;
                e = errno;
            } else {
                e = EEXIST;
            }
        }
        // Any error other than a taken name stops at once; after the try with suffix 100 (101
        // names in all), EEXIST is returned.
        if (e != EEXIST || n >= 100) return err(os_error_text(e));
    }
}

// These are errno values that link can give on a file system that does not support hard links;
// move_aside then falls back to a rename.
bool takes_no_hard_links(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

}  // namespace kd
