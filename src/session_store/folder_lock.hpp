#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kd {

// What a second process on a data folder another one holds is told.
inline constexpr std::string_view kAlreadyRunningText =
    "Keldarion is already running for this user";

// One process per data folder: two writing one folder would each overwrite what the other
// saved. Held while the object lives; move-only.
class FolderLock {
  public:
    // An exclusive flock on "keldarion.lock" in `dir` (which exists). Where the file system
    // cannot lock (ENOLCK, EOPNOTSUPP: an NFS home without its lock service), a lock file of
    // its own, "keldarion.pid", created exclusively and holding the process id and the
    // machine's name; one whose process here is gone is stale and taken over, one of another
    // machine holds. The error is what the user is told.
    static Result<FolderLock> take(const std::filesystem::path& dir);

    FolderLock() = default;
    FolderLock(FolderLock&& o) noexcept;
    FolderLock& operator=(FolderLock&& o) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() { reset(); }

    explicit operator bool() const noexcept { return fd_ || !owner_file_.empty(); }
    // Lets go of the folder, as the process's end would.
    void reset();

  private:
    UniqueFd fd_;                       // the flock
    std::filesystem::path owner_file_;  // the lock file of its own, removed when let go
    std::string owner_text_;            // what it was written with
};

}  // namespace kd
