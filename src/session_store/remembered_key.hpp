#pragma once

#include <string_view>

#include "core/result.hpp"

namespace kd {

class StoreHandle;

// The exact content of "session.key" when the key is in the OS credential store.
inline constexpr std::string_view kSessionKeyMarker = R"({"backend":"keychain"})";

// Puts the vault key into the OS credential store and "session.key" beside the vault
// ("Store is not unlocked" while locked).
Result<void> remember_vault_key(StoreHandle& h);
// Unlocks with a remembered key; false when there is none that opens the vault.
Result<bool> try_auto_unlock(StoreHandle& h);

}  // namespace kd
