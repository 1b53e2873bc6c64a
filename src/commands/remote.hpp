#pragma once

#include <span>

#include "lib/dispatch.hpp"

namespace kd {

// process_list, process_kill, monitor_collect, crontab_list, crontab_save.
std::span<const CommandDef> remote_commands();

}  // namespace kd
