/*
 * Builds the one table the dispatcher searches by appending each subsystem's command definitions
 * in this order; since lookup returns the first exact name match, a name defined twice resolves to
 * the subsystem added earlier.
 */
#include "commands/sftp.hpp"
#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "session_store/native_export.hpp"
#include "session_store/password_change.hpp"
#include "session_store/remembered_key.hpp"
#include "session_store/session_store.hpp"
#include "session_store/sessions.hpp"
#include "session_store/tree_commands.hpp"
#include "ssh/ssh_manager.hpp"

namespace kd {

void register_commands(Dispatcher& d) {
    // Each subsystem adds its table here as its commands are built.
    d.add(vault_commands());
    d.add(session_commands());
    d.add(tree_commands());
    d.add(password_commands());
    d.add(remembered_key_commands());
    d.add(native_export_commands());
    d.add(ssh_commands());
    d.add(sftp_commands());
}

}  // namespace kd
