#include "session_store/folder_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/private_files.hpp"
#include "core/unique_fd.hpp"

namespace kd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "keldarion.lock";
constexpr const char* kOwnerName = "keldarion.pid";

// What /proc/PID/stat says of a process: its state (field 3) and when it started, in clock
// ticks since boot (field 22), by which a process id used again by another process is told
// apart. None where /proc cannot say.
struct ProcStat {
    char state = '?';
    unsigned long long start = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
    auto text = read_file_text("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    // The name in parentheses may hold blanks and parentheses itself.
    auto close = text->rfind(')');
    if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
    ProcStat out;
    out.state = (*text)[close + 2];
    std::size_t at = close + 1;  // the blank before field 3
    for (int field = 3; field < 22; ++field) {
        at = text->find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    auto [end, ec] = std::from_chars(text->data() + at + 1, text->data() + text->size(), out.start);
    if (ec != std::errc()) return std::nullopt;
    return out;
}

std::optional<unsigned long long> start_time(pid_t pid) {
    if (auto st = proc_stat(pid)) return st->start;
    return std::nullopt;
}

// Whether the process `pid` of this machine runs: its id is taken, and it is no zombie (ended,
// not yet waited for by its parent; its descriptors and locks are gone) nor dying.
bool process_runs(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    auto st = proc_stat(pid);
    return !st || (st->state != 'Z' && st->state != 'X');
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

// The lines of a pid file, a line end of CR LF (an editor of another system) read as LF.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

// How long a pid file without its whole text counts as a start still writing it, where the
// file system has neither flock nor hard links and the file shows before its text.
constexpr int kWritingSeconds = 10;

// Who holds the folder by a pid file's text, written `age_seconds` ago: nobody (none), a
// process here that still runs (its id is alive and started when the file says), one here
// whose file gives no start time (the file must be named: its id may be another program's now),
// or one on another machine, which cannot be looked at from here. A file without its final
// line end is a start still writing it while young; later only its whole lines count. One
// without a machine is taken for this one's.
struct Holder {
    enum class Kind { Here, HereUnsure, Elsewhere } kind = Kind::Here;
    std::string host;
};

std::optional<Holder> holder(std::string text, long long age_seconds) {
    if (!text.ends_with('\n')) {
        if (age_seconds < kWritingSeconds) return Holder{};
        // Cut by a start that was killed writing it: only its whole lines count.
        const auto last = text.rfind('\n');
        text.resize(last == std::string::npos ? 0 : last + 1);
    }
    const auto lines = lines_of(text);
    if (lines.empty()) return std::nullopt;
    const std::string& first = lines[0];
    const char* end = first.data() + first.size();
    pid_t pid = 0;
    auto [next, ec] = std::from_chars(first.data(), end, pid);
    if (ec != std::errc() || pid <= 0) return std::nullopt;
    if (lines.size() > 1 && !lines[1].empty() && lines[1] != host_name())
        return Holder{Holder::Kind::Elsewhere, lines[1]};
    if (!process_runs(pid)) return std::nullopt;
    unsigned long long recorded = 0;
    if (next < end && *next == ' ' && std::from_chars(next + 1, end, recorded).ec == std::errc()) {
        if (auto now = start_time(pid); now && *now != recorded) return std::nullopt;
        return Holder{};
    }
    return Holder{Holder::Kind::HereUnsure, {}};
}

// The text of the file at `path` itself, never through a link: ENOENT when it is gone, ELOOP
// for a link, EISDIR for a folder or anything else that is no regular file.
struct PidFileText {
    std::string text;
    long long age_seconds = 0;  // since it was last written
};

tl::expected<PidFileText, int> read_no_link(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return tl::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return tl::unexpected(EISDIR);
    // A pid file is a few dozen bytes: more is no pid file of ours, and is not read whole.
    auto text = read_whole(fd.get(), 4096);
    if (!text) return tl::unexpected(text.error());
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return PidFileText{std::move(*text), static_cast<long long>(now.tv_sec - st.st_mtim.tv_sec)};
}

// Why the pid file could not be taken: `held` when a live holder has it (or what lies under
// its name must be looked at by the user), else a failure to write it.
struct OwnerRefusal {
    std::string text;
    bool held = false;
};

// Writes `mine` to a file of this process's own beside the pid file, flushed and closed: the
// pid file is then made by a link to it, so no process ever reads it without its text.
tl::expected<void, int> write_new_file(const fs::path& path, const std::string& mine) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return tl::unexpected(errno);
    int e = write_whole(fd.get(), mine);
    if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
    if (e == 0) e = fd.close();
    if (e != 0) {
        ::unlink(path.c_str());
        return tl::unexpected(e);
    }
    return {};
}

tl::expected<void, int> write_own_file(const fs::path& path, const std::string& mine) {
    // A file of an earlier process with this id that was killed while writing it.
    ::unlink(path.c_str());
    return write_new_file(path, mine);
}

// What starts that were killed before they finished left beside the pid file: their own
// files ("keldarion.pid.{pid}.writing", "keldarion.pid.{pid}.stale") whose process here is gone.
void remove_leftovers(const fs::path& dir) {
    const std::string prefix = std::string(kOwnerName) + ".";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string rest = name.substr(prefix.size());
        const auto dot = rest.find('.');
        if (dot == std::string::npos) continue;
        const std::string kind = rest.substr(dot + 1);
        if (kind != "writing" && kind != "stale") continue;
        pid_t pid = 0;
        auto [p, e] = std::from_chars(rest.data(), rest.data() + dot, pid);
        if (e != std::errc() || p != rest.data() + dot || pid <= 0) continue;
        if (process_runs(pid)) continue;  // a start under way
        ::unlink(it->path().c_str());
    }
}

// The pid file, made by a link from a file written whole. One whose process is gone is moved
// aside under a name of this process, and put back when what was moved is not the file
// judged stale (another process took the folder in between).
tl::expected<fs::path, OwnerRefusal> take_owner_file(const fs::path& dir, const std::string& mine) {
    const fs::path path = dir / kOwnerName;
    const std::string own = std::string(kOwnerName) + "." + std::to_string(::getpid());
    const fs::path written = dir / (own + ".writing");
    auto cannot = [&](int e, bool held = false) {
        return tl::unexpected(
            OwnerRefusal{"Could not lock " + path.string() + ": " +
                             (e == ELOOP ? std::string("it is a symbolic link") : os_error_text(e)),
                         held});
    };
    if (auto w = write_own_file(written, mine); !w) return cannot(w.error());
    struct Gone {
        const fs::path& p;
        ~Gone() { ::unlink(p.c_str()); }
    } gone{written};
    for (int tries = 0; tries < 8; ++tries) {
        if (::link(written.c_str(), path.c_str()) == 0) {
            remove_leftovers(dir);
            return path;
        }
        int e = errno;
        if (takes_no_hard_links(e)) {
            // A file system without hard links: the name is made exclusively and written in
            // place, as the only way left (a start may then see it without its text a moment).
            auto w = write_new_file(path, mine);
            if (w) {
                remove_leftovers(dir);
                return path;
            }
            e = w.error();
        }
        if (e == ENOENT) {
            // Ours was taken for a leftover by a start on another machine: written again.
            if (auto w = write_own_file(written, mine); !w) return cannot(w.error());
            continue;
        }
        if (e != EEXIST) return cannot(e);
        auto held = read_no_link(path);
        if (!held) {
            if (held.error() == ENOENT) continue;  // gone meanwhile
            // Something else under the name (a link, a folder): the user must look at it.
            return cannot(held.error(), true);
        }
        if (auto who = holder(held->text, held->age_seconds)) {
            std::string said(kAlreadyRunningText);
            if (who->kind == Holder::Kind::Elsewhere)
                said += " on " + who->host + " (if it no longer runs there, remove " +
                        path.string() + ")";
            else if (who->kind == Holder::Kind::HereUnsure)
                said += " (if it no longer runs, remove " + path.string() + ")";
            return tl::unexpected(OwnerRefusal{std::move(said), true});
        }
        const fs::path aside = dir / (own + ".stale");
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            if (errno == ENOENT) continue;
            return cannot(errno);
        }
        auto moved = read_no_link(aside);
        if (!moved || moved->text != held->text) {
            // A new holder's file: put back, by a rename where there are no links, and only
            // onto a name still free.
            struct stat st;
            if (::link(aside.c_str(), path.c_str()) != 0 && takes_no_hard_links(errno) &&
                ::lstat(path.c_str(), &st) != 0)
                (void)::rename(aside.c_str(), path.c_str());
        }
        ::unlink(aside.c_str());
    }
    // Taken over and taken again by others eight times in a row.
    return tl::unexpected(OwnerRefusal{std::string(kAlreadyRunningText), true});
}

// Every lock of this process, for release_all(). Never destroyed: an exit may come from any
// thread while statics go.
struct Registry {
    std::mutex mu;
    std::set<FolderLock::Held*> held;
};

Registry& registry() {
    static auto* r = [] {
        // An exit() from anywhere lets go too (an _exit does not: its callers let go first).
        std::atexit(+[] { FolderLock::release_all(); });
        return new Registry;
    }();
    return *r;
}

}  // namespace

struct FolderLock::Held {
    UniqueFd fd;             // the flock; none where the file system cannot lock
    fs::path owner_file;     // the pid file, removed when let go; empty when none was written
    std::string owner_text;  // what it was written with

    // The pid file first, so that no process that gets the flock next finds it.
    void release() noexcept {
        if (!owner_file.empty()) {
            // Only while it is still ours: what was written, as the machine's name may change
            // since.
            auto text = read_no_link(owner_file);
            if (text && text->text == owner_text) ::unlink(owner_file.c_str());
            owner_file.clear();
        }
        fd.reset();
    }
};

FolderLock::FolderLock() = default;

FolderLock::FolderLock(FolderLock&& o) noexcept : held_(std::move(o.held_)) {}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
    if (this != &o) {
        reset();
        held_ = std::move(o.held_);
    }
    return *this;
}

FolderLock::~FolderLock() { reset(); }

FolderLock::operator bool() const noexcept { return held_ != nullptr; }

void FolderLock::reset() noexcept {
    if (!held_) return;
    auto& r = registry();
    {
        std::lock_guard lk(r.mu);
        r.held.erase(held_.get());
        held_->release();
    }
    held_.reset();
}

void FolderLock::release_all() noexcept {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    for (Held* h : r.held) h->release();
    r.held.clear();
}

Result<FolderLock> FolderLock::take(const fs::path& dir) {
    const fs::path lock_path = dir / kLockName;
    auto held = std::make_unique<Held>();
    held->fd.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!held->fd) {
        // A folder, a link or another user's file in its place: without the lock two
        // processes would overwrite each other's saves.
        const int e = errno;
        return err("Could not open the lock file " + lock_path.string() + ": " +
                   (e == ELOOP ? std::string("it is a symbolic link") : os_error_text(e)));
    }
    int rc;
    do {
        rc = ::flock(held->fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) return err(std::string(kAlreadyRunningText));
        if (e != ENOLCK && e != EOPNOTSUPP)
            return err("Could not lock " + lock_path.string() + ": " + os_error_text(e));
        held->fd.reset();
    }
    // Also under the flock: a process that could not lock sees only the pid file.
    std::string mine = owner_text(::getpid());
    auto owner = take_owner_file(dir, mine);
    if (owner) {
        held->owner_file = std::move(*owner);
        held->owner_text = std::move(mine);
    } else if (owner.error().held || !held->fd) {
        return err(std::move(owner.error().text));
    }
    FolderLock lock;
    {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        r.held.insert(held.get());
    }
    lock.held_ = std::move(held);
    return lock;
}

}  // namespace kd
