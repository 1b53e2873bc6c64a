#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai/ai_client.hpp"
#include "ai/conversation.hpp"
#include "ai/http_client.hpp"
#include "ai/sse_parser.hpp"
#include "core/result.hpp"

namespace kd {

// One item of a streamed chat completion.
struct StreamItem {
    enum class Kind {
        Content,    // a chunk whose first choice carries text (possibly empty)
        NoContent,  // a chunk without text: no choice, or only a role or finish reason
        Error,      // `text` is the failure
        End,        // "[DONE]", or the server closed the stream after the answer's last piece
        Cut,        // the server closed the stream before the answer was complete
        TimedOut,   // nothing within the wait's limit
        Cancelled,
    };
    Kind kind = Kind::End;
    std::string text{};
    // The provider's own words for an Error it reported (its error object's message).
    std::string provider_words{};
    // The chunk's first choice carries a finish reason: the answer is complete.
    bool finished = false;
    bool operator==(const StreamItem&) const = default;
};

// The item one event's data stands for: "[DONE]" ends, an error object or text that is not a
// chunk fails, otherwise the first choice's delta content.
StreamItem parse_stream_chunk(std::string_view data);

// A streaming task's stop switch. cancel() wakes the task's network wait at once, and once it
// has returned the task emits nothing more.
class StreamStop {
  public:
    void cancel();
    bool cancelled() const;
    // Runs `fn` unless cancelled, holding off cancel() meanwhile; false when cancelled.
    bool unless_cancelled(const std::function<void()>& fn);
    const std::shared_ptr<HttpWaker>& waker() const { return waker_; }

  private:
    mutable std::mutex mu_;
    bool cancelled_ = false;
    std::shared_ptr<HttpWaker> waker_ = std::make_shared<HttpWaker>();
};

// A streamed chat completion read item by item.
class ChatStream {
  public:
    // Builds the request and starts the exchange; does not wait for the network.
    static Result<std::unique_ptr<ChatStream>> open(const AiClient& client,
                                                    std::span<const ChatMessage> messages,
                                                    std::shared_ptr<StreamStop> stop);
    // The next item, waiting at most `limit` for it. After End or Error, End.
    StreamItem next(std::chrono::milliseconds limit);

  private:
    ChatStream() = default;
    bool take_bytes(std::string_view bytes);

    std::shared_ptr<StreamStop> stop_;
    std::unique_ptr<HttpExchange> exchange_;
    SseParser parser_;
    // Events read but not yet handed out: parsed one by one as they are asked for, so the first
    // piece leaves while libcurl still reads the rest of a fast stream.
    std::deque<std::string> pending_;
    std::optional<StreamItem> failed_;  // the stream's own fault, after the pending events
    bool type_checked_ = false;
    bool finish_seen_ = false;
    bool over_ = false;
};

}  // namespace kd
