#pragma once

#include <span>

#include "lib/dispatch.hpp"

namespace kd {

// ai_set_config, ai_test_connection.
std::span<const CommandDef> ai_commands();

}  // namespace kd
