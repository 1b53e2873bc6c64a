/*
 * Wraps close(2): EINTR counts as closed, any other failure returns errno.
 */
#include "core/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace kd {

int close_fd(int fd) noexcept {
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

}  // namespace kd
