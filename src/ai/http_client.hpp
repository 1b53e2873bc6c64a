#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd {

class CancelFlag;

struct HttpPost {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    std::chrono::milliseconds timeout{0};  // whole exchange; 0 for none
    const CancelFlag* cancel = nullptr;
};

struct HttpReply {
    long status = 0;
    std::string reason;        // the status line's reason phrase
    std::string content_type;  // the Content-Type header's value
    std::string body;
};

// Receives the body as it arrives; returning false ends the transfer.
using BodySink = std::function<bool(std::string_view)>;

// One POST over its own libcurl handle: peers verified, redirects not followed, http and
// https only. A transport failure gives libcurl's description with its error buffer and, for
// a refused or timed-out connection, the system's wording. A body of a 2xx answer goes to
// `sink`; any other status is collected (up to 64 KB) into the reply instead.
Result<HttpReply> http_post(const HttpPost& req, const BodySink& sink);

// As above, collecting at most `max_body` bytes; more is "Response body too large".
Result<HttpReply> http_post_collect(const HttpPost& req, std::size_t max_body);

// Wakes the wait of an HttpExchange from any thread. A wake that comes while no exchange is
// attached is not kept: the owner checks its own stop flag after attaching.
class HttpWaker {
  public:
    void wake();

  private:
    friend class HttpExchange;
    std::mutex mu_;
    void* multi_ = nullptr;  // the attached exchange's multi handle
};

// One POST driven in steps by its owner on a libcurl multi handle, so that a wait for traffic
// can be cut short by HttpWaker::wake. Same rules and texts as http_post; no whole-exchange
// timeout (the owner keeps its own limits).
class HttpExchange {
  public:
    static Result<std::unique_ptr<HttpExchange>> start(HttpPost req, BodySink sink,
                                                       std::shared_ptr<HttpWaker> waker);
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    // Waits up to `timeout` for traffic (or a wake) and moves the transfer on. Once the
    // transfer has ended: its outcome, as http_post gives it.
    std::optional<Result<HttpReply>> step(std::chrono::milliseconds timeout);
    // Status and headers, as far as they have arrived.
    const HttpReply& reply() const;

    struct State;

  private:
    explicit HttpExchange(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace kd
