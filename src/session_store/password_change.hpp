#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kd {

class StoreHandle;

// A new master password: "Current password is incorrect." for a wrong old one. Every stored
// credential is re-keyed; `hint` nullopt keeps the present hint.
Result<void> change_master_password(StoreHandle& h, std::string_view old_password,
                                    std::string_view new_password,
                                    const std::optional<std::string>& hint);
// Forgets the master password, the remembered key and every stored credential.
Result<void> force_reset_master_password(StoreHandle& h);
// nullopt without a master password or a hint.
Result<std::optional<std::string>> get_password_hint(StoreHandle& h);
// Needs the vault unlocked.
Result<void> set_password_hint(StoreHandle& h, const std::optional<std::string>& hint);

}  // namespace kd
