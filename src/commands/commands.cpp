#include "commands/app.hpp"
#include "commands/tables.hpp"

namespace kd {

void register_commands(Dispatcher& d) {
    // Each subsystem adds its table here as its commands are built.
    d.add(vault_commands());
    d.add(session_commands());
    d.add(tree_commands());
    d.add(export_commands());
    d.add(ssh_commands());
    d.add(ai_commands());
    d.add(import_commands());
    d.add(remote_commands());
    d.add(sftp_commands());
}

}  // namespace kd
