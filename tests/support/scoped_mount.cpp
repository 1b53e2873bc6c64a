/*
 * Mounts tmpfs, read-only bind and loop ext4 file systems, and sets the immutable flag on a file,
 * each object undoing its change in its destructor. Factories start with mounted_ set and clear it
 * on failure, keeping the reason in error_ instead of throwing, so the test checks error()
 * afterwards. A moved-from mount no longer unmounts.
 */
#include "support/scoped_mount.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/sshd_fixture.hpp"

namespace kdtest {

namespace fs = std::filesystem;

ScopedMount ScopedMount::tmpfs(const fs::path& at, const std::string& size,
                               const std::string& more) {
    ScopedMount m(at);
    // With size "1m" and more ",nr_inodes=8" the options are "size=1m,mode=0755,nr_inodes=8", so
    // `more` must begin with its own comma.
    std::string opts = "size=" + size + ",mode=0755" + more;
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) != 0) m.fail("tmpfs", false);
    return m;
}

ScopedMount ScopedMount::read_only(const fs::path& at) {
    ScopedMount m(at);
    // A bind mount does not take MS_RDONLY in the same call, so the bind is made first and a
    // second call remounts it read-only.
    if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        m.fail("bind mount", false);
    } else if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
               0) {
        m.fail("read-only remount", true);  // the bind itself is undone later
    }
    return m;
}

ScopedMount ScopedMount::ext4(const fs::path& at, const fs::path& image) {
    ScopedMount m(at);
    int status = 0;
    const std::string made = run_capture(
        "{ truncate -s 8M '" + image.string() + "' && mkfs.ext4 -q -F '" + image.string() +
            "' && mount -o loop '" + image.string() + "' '" + at.string() + "'; } 2>&1",
        &status);
    // A failure at any step of the shell chain gives a nonzero status, and the combined output of
    // the chain becomes the error text.
    if (status != 0) {
        m.mounted_ = false;
        m.error_ = "ext4 image on " + at.string() + ": " + made;
        return m;
    }
    // An empty folder, as a fresh data folder is.
    std::error_code ec;
    fs::remove(at / "lost+found", ec);
    return m;
}

ScopedMount::ScopedMount(ScopedMount&& o) noexcept
    : at_(std::move(o.at_)), mounted_(o.mounted_), error_(std::move(o.error_)) {
    o.mounted_ = false;
}

void ScopedMount::unmount() {
    // A busy mount that refuses a plain unmount is detached lazily, so it leaves the tree once
    // nothing uses it.
    if (mounted_ && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
}

void ScopedMount::fail(const char* what, bool still_mounted) {
    // errno is saved first because building the message may change it.
    int e = errno;
    mounted_ = still_mounted;
    error_ = std::string(what) + " of " + at_.string() + " not permitted: " + std::strerror(e);
}

namespace {

// Sets or clears the immutable flag; 0 or the errno.
int set_immutable(const fs::path& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    int flags = 0;
    int e = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        e = errno;
    } else {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) e = errno;
    }
    ::close(fd);
    return e;
}

}  // namespace

ImmutableFile::ImmutableFile(fs::path path) : path_(std::move(path)) {
    if (int e = set_immutable(path_, true); e != 0)
        error_ = "chattr +i " + path_.string() + ": " + std::strerror(e);
    else
        set_ = true;
}

void ImmutableFile::release() {
    if (set_) set_immutable(path_, false);
    set_ = false;
}

}  // namespace kdtest
