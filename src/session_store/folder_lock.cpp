#include "session_store/folder_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "core/private_files.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "keldarion.lock";
constexpr const char* kOwnerName = "keldarion.pid";

// When the process started, in clock ticks since boot (field 22 of /proc/PID/stat): a process
// id used again by another process is told apart by it. None where /proc cannot say.
std::optional<unsigned long long> start_time(pid_t pid) {
    auto text = read_file_text("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    // The name in parentheses may hold blanks and parentheses itself.
    auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t at = close + 1;  // the blank before field 3
    for (int field = 3; field < 22; ++field) {
        at = text->find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    unsigned long long ticks = 0;
    auto [end, ec] = std::from_chars(text->data() + at + 1, text->data() + text->size(), ticks);
    if (ec != std::errc()) return std::nullopt;
    return ticks;
}

// A process id means something only on the machine that gave it: a home folder on NFS is
// shared by every machine that mounts it.
std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// "{pid}[ {start time}]\n{host}\n".
std::string owner_text(pid_t pid) {
    std::string text = std::to_string(pid);
    if (auto t = start_time(pid)) text += " " + std::to_string(*t);
    text += "\n";
    if (auto host = host_name(); !host.empty()) text += host + "\n";
    return text;
}

// Who holds the folder by a lock file's text: nobody (none), a process here that still runs
// (its id is alive and, where both are known, started when the file says; "") or one on
// another machine, which cannot be looked at from here (its name). A file without a whole
// process id names nobody; one without a machine is taken for this one's.
std::optional<std::string> holder(const std::string& text) {
    pid_t pid = 0;
    const auto line_end = text.find('\n');
    const char* end = text.data() + std::min(line_end, text.size());
    auto [next, ec] = std::from_chars(text.data(), end, pid);
    if (ec != std::errc() || pid <= 0) return std::nullopt;
    if (line_end != std::string::npos) {
        const auto host_end = text.find('\n', line_end + 1);
        std::string host = text.substr(line_end + 1, host_end - line_end - 1);
        if (!host.empty() && host != host_name()) return host;
    }
    if (::kill(pid, 0) != 0 && errno != EPERM) return std::nullopt;
    unsigned long long recorded = 0;
    if (next < end && *next == ' ' && std::from_chars(next + 1, end, recorded).ec == std::errc()) {
        if (auto now = start_time(pid); now && *now != recorded) return std::nullopt;
    }
    return std::string();
}

}  // namespace

FolderLock::FolderLock(FolderLock&& o) noexcept
    : fd_(std::move(o.fd_)),
      owner_file_(std::move(o.owner_file_)),
      owner_text_(std::move(o.owner_text_)) {
    o.owner_file_.clear();
}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::move(o.fd_);
        owner_file_ = std::move(o.owner_file_);
        owner_text_ = std::move(o.owner_text_);
        o.owner_file_.clear();
    }
    return *this;
}

void FolderLock::reset() {
    fd_.reset();
    if (owner_file_.empty()) return;
    // Only while it is still ours: what was written, as the machine's name may change since.
    auto text = read_file_text(owner_file_);
    if (text && *text == owner_text_) ::unlink(owner_file_.c_str());
    owner_file_.clear();
}

namespace {

// The lock file of its own. One whose process is gone is moved aside under a name of this
// process, and put back when what was moved is not the file judged stale (another process
// took the folder in between).
Result<fs::path> take_owner_file(const fs::path& dir, const std::string& mine) {
    const fs::path path = dir / kOwnerName;
    auto refuse = [&](int e) {
        return err("Could not lock " + path.string() + ": " + os_error_text(e));
    };
    for (int tries = 0; tries < 8; ++tries) {
        UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            ssize_t n = ::write(fd.get(), mine.data(), mine.size());
            int e = n == static_cast<ssize_t>(mine.size()) ? 0 : (n < 0 ? errno : EIO);
            if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
            if (e == 0) e = fd.close();
            if (e != 0) {
                ::unlink(path.c_str());
                return refuse(e);
            }
            return path;
        }
        if (errno != EEXIST) return refuse(errno);
        auto held = read_file_text(path);
        if (!held) continue;  // gone meanwhile
        if (auto who = holder(*held))
            return err(std::string(kAlreadyRunningText) + (who->empty() ? "" : " on " + *who));
        const fs::path aside =
            dir / (std::string(kOwnerName) + "." + std::to_string(::getpid()) + ".stale");
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            if (errno == ENOENT) continue;
            return refuse(errno);
        }
        auto moved = read_file_text(aside);
        if (moved && *moved != *held) (void)::link(aside.c_str(), path.c_str());
        ::unlink(aside.c_str());
    }
    return err(std::string(kAlreadyRunningText));
}

}  // namespace

Result<FolderLock> FolderLock::take(const fs::path& dir) {
    const fs::path lock_path = dir / kLockName;
    FolderLock lock;
    lock.fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.fd_) {
        // A folder, a link or another user's file in its place: without the lock two
        // processes would overwrite each other's saves.
        const int e = errno;
        return err("Could not open the lock file " + lock_path.string() + ": " +
                   (e == ELOOP ? std::string("it is a symbolic link") : os_error_text(e)));
    }
    int rc;
    do {
        rc = ::flock(lock.fd_.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return lock;
    const int e = errno;
    if (e == EWOULDBLOCK) return err(std::string(kAlreadyRunningText));
    if (e != ENOLCK && e != EOPNOTSUPP)
        return err("Could not lock " + lock_path.string() + ": " + os_error_text(e));
    lock.fd_.reset();
    std::string mine = owner_text(::getpid());
    auto owner = take_owner_file(dir, mine);
    if (!owner) return err(owner.error());
    lock.owner_file_ = std::move(*owner);
    lock.owner_text_ = std::move(mine);
    return lock;
}

}  // namespace kd
