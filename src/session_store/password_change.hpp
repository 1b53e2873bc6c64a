#pragma once

#include <span>

#include "lib/dispatch.hpp"

namespace kd {

// change_master_password_cmd, force_reset_master_password_cmd, get_password_hint_cmd,
// set_password_hint_cmd.
std::span<const CommandDef> password_commands();

}  // namespace kd
