#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/events.hpp"

namespace kd {

// Output of a tab waiting for the page beyond which the shell channel is no longer read: the
// server's flow-control window then fills and it stops sending, so an interrupt typed under a
// flood reaches a screen that is at most this far behind.
inline constexpr std::size_t OUTPUT_BACKLOG_LIMIT = 384 * 1024;

// Where each tab's terminal output goes: the shell's bytes in order, interrupts among them, then
// the shell's end. The window layer and the test driver implement it; the shell task asks it
// how far the page is behind before it reads on.
class OutputSink {
  public:
    virtual ~OutputSink() = default;
    // Raw terminal output of the tab. Returns false when it could not be delivered (the page is
    // gone); the shell task then ends its work on it.
    virtual bool emit_output(const std::string& tab_id, std::string_view bytes) = 0;
    // The tab's shell ended, with the message of a failure or none; after every byte emitted.
    virtual void emit_end(const std::string& tab_id, const std::optional<std::string>& error) = 0;
    // Payload bytes of the tab's output emitted but not yet taken in by the page. The shell
    // task holds back while this is large. Thread-safe.
    virtual std::size_t pending_bytes(const std::string& tab_id) const {
        (void)tab_id;
        return 0;
    }
    // How many of those pending bytes the shell task lets pile up before it holds back.
    virtual std::size_t output_window(const std::string& tab_id) const {
        (void)tab_id;
        return OUTPUT_BACKLOG_LIMIT;
    }
    // An interrupt key of the tab went to the shell here: output emitted before this was on its
    // way already, and what follows is the shell's answer. A sink whose page drops output after
    // such a key tells it where that ends; any other ignores it.
    virtual void mark_interrupt(const std::string& tab_id) { (void)tab_id; }
};

// The events that carry a tab's output to a page without a byte stream, as name and payload:
// the bytes in base64, and the end as "ssh-error-{tab}" with the message or "ssh-close-{tab}".
std::pair<std::string, std::string> output_event(const std::string& tab_id, std::string_view bytes);
std::pair<std::string, std::string> end_event(const std::string& tab_id,
                                              const std::optional<std::string>& error);

// Terminal output as those events on an event sink, with no back-pressure.
class EventOutputSink : public OutputSink {
  public:
    explicit EventOutputSink(EventSink& events) : events_(events) {}
    bool emit_output(const std::string& tab_id, std::string_view bytes) override;
    void emit_end(const std::string& tab_id, const std::optional<std::string>& error) override;

  private:
    EventSink& events_;
};

}  // namespace kd
