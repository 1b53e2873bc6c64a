/*
 * Prints each named start-up phase once to standard error, with milliseconds since the epoch, when
 * KELDARION_STARTUP_TIMING is "1". The variable is read once, and a mutex-guarded set of seen
 * phases drops repeats from any thread.
 */
#include "startup_timing.hpp"

#include <glib.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace kd {

void startup_mark(const char* phase) {
    static const bool enabled = g_strcmp0(g_getenv("KELDARION_STARTUP_TIMING"), "1") == 0;
    if (!enabled) return;
    static std::mutex lock;
    static std::set<std::string> seen;
    std::lock_guard guard(lock);
    if (!seen.insert(phase).second) return;
    std::fprintf(stderr, "keldarion-timing %s %.3f\n", phase,
                 static_cast<double>(g_get_real_time()) / 1000.0);
    std::fflush(stderr);
}

}  // namespace kd
