#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kd {

// What a second process on a data folder another one holds is told.
inline constexpr std::string_view kAlreadyRunningText =
    "Keldarion is already running for this user";

// One process per data folder: two writing one folder would each overwrite what the other
// saved. Held while the object lives; move-only.
class FolderLock {
  public:
    // An exclusive flock on "keldarion.lock" in `dir` (which exists), and beside it
    // "keldarion.pid", holding the process id, its start time and the machine's name. The pid
    // file is written whole under a name of its own and then linked to its name, so it never
    // shows without its text; it is what a process sees where the file system cannot lock
    // (flock answers ENOLCK or EOPNOTSUPP: an NFS home without its lock service, or another
    // machine on one whose lock service differs), and a live one is honoured whichever way the
    // lock was taken: one whose process here still runs (a zombie does not) holds, one of
    // another machine holds, one whose process here has ended is taken over. Without hard links
    // the file shows before its text: a young one without it is a start under way, and holds.
    // Where the flock is held and the pid file cannot be written (a folder that takes no new
    // file), the flock alone holds. The error is what the user is told.
    static Result<FolderLock> take(const std::filesystem::path& dir);

    // Lets go of every folder this process holds, for an exit that runs no destructors.
    static void release_all() noexcept;

    FolderLock();
    FolderLock(FolderLock&& o) noexcept;
    FolderLock& operator=(FolderLock&& o) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    explicit operator bool() const noexcept;
    // Lets go of the folder, as the process's end would.
    void reset() noexcept;

    struct Held;

  private:
    std::unique_ptr<Held> held_;
};

}  // namespace kd
