#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "session_store/session_store.hpp"

namespace kd {

void register_commands(Dispatcher& d) {
    // Each subsystem adds its table here as its commands are built.
    d.add(vault_commands());
}

}  // namespace kd
