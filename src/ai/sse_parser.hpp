#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd {

struct SseEvent {
    std::string type;  // the "event" field; empty means "message"
    std::string data;  // the "data" lines joined with line feeds
    std::string id;    // the last "id" seen on the stream
    bool operator==(const SseEvent&) const = default;
};

// A server-sent-events reader fed with the body as it arrives, in pieces of any size. Lines
// end with CR, LF or CRLF; comment lines are skipped; an event is dispatched at the blank line
// that ends it, and one left open when the stream ends is dropped. Pure: no I/O.
class SseParser {
  public:
    // An endless line or event must not grow without bound.
    static constexpr std::size_t kDefaultLimit = 1024 * 1024;
    explicit SseParser(std::size_t max_line = kDefaultLimit, std::size_t max_event = kDefaultLimit)
        : max_line_(max_line), max_event_(max_event) {}

    // Appends the events completed by `bytes` to `out`. After an error the parser is spent.
    Result<void> feed(std::string_view bytes, std::vector<SseEvent>& out);

  private:
    Result<void> take_line(std::vector<SseEvent>& out);

    std::size_t max_line_;
    std::size_t max_event_;
    std::string line_;
    std::string type_;
    std::string data_;
    std::string last_id_;
    bool has_data_ = false;
    bool skip_lf_ = false;  // the previous piece ended in CR: a leading LF belongs to it
    bool first_line_ = true;
    std::string error_;  // set once the parser is spent
};

}  // namespace kd
