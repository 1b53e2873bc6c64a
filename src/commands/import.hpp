#pragma once

#include <span>

#include "lib/dispatch.hpp"

namespace kd {

// import_preview, import_execute.
std::span<const CommandDef> import_commands();

}  // namespace kd
