#pragma once

#include <string>

namespace kd {

// The one way events leave the core. The window layer and the test driver implement it; the
// names are those of core/event_names.hpp.
class EventSink {
  public:
    virtual ~EventSink() = default;
    // Returns false when the event could not be delivered (the page is gone); callers
    // that stream events end their work on it.
    virtual bool emit(const std::string& name, const std::string& payload_json) = 0;
};

}  // namespace kd
