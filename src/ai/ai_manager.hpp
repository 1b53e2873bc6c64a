#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "ai/ai_client.hpp"

namespace kd {

// The assistant's shared state. Each member has its own mutex, held only for short work;
// where two are held at once, `config` or `client` is taken before `streaming`.
class AiManager {
  public:
    // Empty until the first successful configuration; afterwards only replaced.
    std::shared_ptr<const AiClient> client() const {
        std::lock_guard lk(client_mu_);
        return client_;
    }
    void set_client(std::shared_ptr<const AiClient> c) {
        std::lock_guard lk(client_mu_);
        client_ = std::move(c);
    }
    // The accepted configuration, always without its key.
    std::optional<AiConfig> config() const {
        std::lock_guard lk(config_mu_);
        return config_;
    }
    void set_config(AiConfig c) {
        c.api_key.reset();
        std::lock_guard lk(config_mu_);
        config_ = std::move(c);
    }

  private:
    mutable std::mutex client_mu_;
    std::shared_ptr<const AiClient> client_;
    mutable std::mutex config_mu_;
    std::optional<AiConfig> config_;
};

}  // namespace kd
