#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base64.hpp"

namespace kd {

// Output of a tab waiting for the page beyond which the shell channel is no longer read: the
// server's flow-control window then fills and it stops sending, so an interrupt typed under a
// flood reaches a screen that is at most this far behind.
inline constexpr std::size_t OUTPUT_BACKLOG_LIMIT = 384 * 1024;

// The one way events leave the core. The window layer and the test driver implement it.
class EventSink {
  public:
    virtual ~EventSink() = default;
    // Returns false when the event could not be delivered (the page is gone); callers
    // that stream output end their work on it.
    virtual bool emit(const std::string& name, const std::string& payload_json) = 0;
    // Payload bytes of `event_name` emitted but not yet taken in by the page. Producers that
    // can outrun the page (terminal output) hold back while this is large. Thread-safe.
    virtual std::size_t pending_bytes(const std::string& event_name) const {
        (void)event_name;
        return 0;
    }
    // How many of those pending bytes a producer lets pile up before it holds back.
    virtual std::size_t output_window(const std::string& event_name) const {
        (void)event_name;
        return OUTPUT_BACKLOG_LIMIT;
    }
    // Raw terminal output under `event_name`. A sink that can carry bytes as they are overrides
    // it; any other gets the event with the bytes in base64.
    virtual bool emit_output(const std::string& event_name, std::string_view bytes) {
        return emit(event_name, "\"" + base64_encode(bytes) + "\"");
    }
    // An interrupt key of the tab went to the shell here: output emitted before this was on its
    // way already, and what follows is the shell's answer. A sink whose page drops output after
    // such a key tells it where that ends; any other ignores it.
    virtual void mark_interrupt(const std::string& event_name) { (void)event_name; }
};

}  // namespace kd
