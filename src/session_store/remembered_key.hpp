#pragma once

#include <span>
#include <string_view>

#include "lib/dispatch.hpp"

namespace kd {

// The exact content of "session.key" when the key is in the OS credential store.
inline constexpr std::string_view kSessionKeyMarker = R"({"backend":"keychain"})";

// remember_password_cmd, try_auto_unlock.
std::span<const CommandDef> remembered_key_commands();

}  // namespace kd
