#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_client.hpp"
#include "ai/conversation.hpp"
#include "core/result.hpp"

namespace kd {

class EventSink;
class Runtime;
class StreamStop;

inline constexpr std::size_t MAX_PROMPT_CHARS = 50'000;
inline constexpr std::size_t MAX_TERMINAL_CONTEXT_BYTES = 100'000;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 500'000;
inline constexpr std::chrono::milliseconds STREAM_IDLE_TIMEOUT = std::chrono::seconds(60);

// The assistant's shared state. Each member has its own mutex, held only for short work.
// Where two are held at once the order is `config` or `client`, then `streaming`, then
// `tasks`; nothing takes `config` or `client` while holding `streaming`.
class AiManager : public std::enable_shared_from_this<AiManager> {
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

    // Checks and records a question of `tab`, then starts its streaming task on `rt`; the
    // answer leaves through `events` as "ai-chunk-{tab}", "ai-done-{tab}", "ai-error-{tab}".
    // A question whose tab was stopped or cleared meanwhile starts nothing and succeeds.
    Result<void> chat(Runtime& rt, EventSink& events, const std::string& tab,
                      std::string_view prompt, const std::optional<std::string>& context);
    // Stops the tab's answer; "ai-done-{tab}" with "" when one was running or about to start.
    void abort_stream(EventSink& events, const std::string& tab);
    // Stops the tab's answer silently and forgets its conversation.
    void clear(const std::string& tab);

    std::optional<Conversation> conversation(const std::string& tab) const;
    bool streaming(const std::string& tab) const;

    // The longest wait for the next piece with text; shortened by tests.
    void set_stream_idle_limit(std::chrono::milliseconds limit) { idle_limit_ = limit; }

  private:
    struct TaskHandle {
        std::uint64_t id;  // the chat that started the task; also marks `streaming`
        std::shared_ptr<StreamStop> stop;
    };

    void stream_task(EventSink& events, const std::string& tab, std::uint64_t id,
                     const std::shared_ptr<StreamStop>& stop,
                     const std::vector<ChatMessage>& messages);
    // Removes the mark and the entry of `tab` only where they still belong to chat `id`.
    void end_task(const std::string& tab, std::uint64_t id);
    // Removes the mark and the entry of `tab` whoever set them; true when either was there.
    bool drop_task(const std::string& tab);

    mutable std::mutex conversations_mu_;
    std::map<std::string, Conversation> conversations_;
    mutable std::mutex client_mu_;
    std::shared_ptr<const AiClient> client_;
    mutable std::mutex config_mu_;
    std::optional<AiConfig> config_;
    mutable std::mutex streaming_mu_;
    std::map<std::string, std::uint64_t> streaming_;  // tab -> the chat that marked it
    mutable std::mutex tasks_mu_;
    std::map<std::string, TaskHandle> tasks_;

    std::atomic<std::uint64_t> next_id_{1};
    std::atomic<std::chrono::milliseconds> idle_limit_{STREAM_IDLE_TIMEOUT};
};

}  // namespace kd
