#pragma once

#include "ai/ai_client.hpp"
#include "core/result.hpp"

namespace kd {

class AiManager;
class StoreHandle;

// Checks the configuration, stores a given key in the vault (or loads the stored one when the
// key is absent or empty), then installs the new client and the key-less configuration. A
// failure changes neither slot of the manager. The plain key is wiped on every path.
Result<void> apply_ai_config(StoreHandle& store, AiManager& ai, AiConfig config);

}  // namespace kd
