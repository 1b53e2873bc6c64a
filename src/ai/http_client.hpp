#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
    std::string reason;  // the status line's reason phrase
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

}  // namespace kd
