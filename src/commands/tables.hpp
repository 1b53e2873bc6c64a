#pragma once

#include <span>

#include "dispatch/dispatch.hpp"

namespace kd {

// One table per subsystem, each defined in the file of that name.
std::span<const CommandDef> vault_commands();    // vault.cpp
std::span<const CommandDef> session_commands();  // sessions.cpp
std::span<const CommandDef> tree_commands();     // tree.cpp
std::span<const CommandDef> export_commands();   // export.cpp
std::span<const CommandDef> ssh_commands();      // ssh.cpp
std::span<const CommandDef> ai_commands();       // ai.cpp
std::span<const CommandDef> import_commands();   // import.cpp
std::span<const CommandDef> remote_commands();   // remote.cpp
std::span<const CommandDef> sftp_commands();     // sftp.cpp

// Changes to the session tree wait for the store's lock one at a time in call order, so a
// burst of them holds one thread instead of every short worker.
inline constexpr OrderKey kStoreWrites{nullptr, "store"};

// A module's outcome as the command's JSON value.
inline Result<std::string> null_or_error(const Result<void>& r) {
    if (!r) return err(r.error());
    return json_null();
}

inline Result<std::string> bool_or_error(const Result<bool>& r) {
    if (!r) return err(r.error());
    return json_bool(*r);
}

}  // namespace kd
