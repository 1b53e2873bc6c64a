#pragma once

namespace kd {

// With KELDARION_STARTUP_TIMING=1, writes "keldarion-timing PHASE EPOCH_MS" to standard error
// the first time each phase is reached; the start-up benchmark reads these lines.
void startup_mark(const char* phase);

}  // namespace kd
