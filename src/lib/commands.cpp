#include "lib/app.hpp"
#include "lib/dispatch.hpp"

namespace kd {

void register_commands(Dispatcher&) {
    // Each subsystem adds its table here as its commands are built.
}

}  // namespace kd
