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

// The connection test of what would be used: the given key, or with none given (an empty field)
// the key the vault holds for `provider`, as the assistant would use it. Without a provider, or
// with no key stored for it, the test goes without a key.
Result<std::string> test_ai_config(StoreHandle& store, std::string_view base_url,
                                   std::optional<std::string> api_key, std::string_view model,
                                   std::optional<std::string_view> provider);

}  // namespace kd
