#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/events.hpp"
#include "core/json_describe.hpp"
#include "core/result.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitJavascriptResult WebKitJavascriptResult;

namespace kd {

struct Shell;

// Replies and events to the page. Any thread may post; the scripts run on the GTK main
// thread only, in posting order, through one queue.
class Bridge : public EventSink {
  public:
    bool emit(const std::string& name, const std::string& payload_json) override;
    // Counted from the post until the page has run the script that carries the event.
    std::size_t pending_bytes(const std::string& event_name) const override;
    void reply(const Json& id, const Result<std::string>& outcome);

    // Main thread only. Messages posted before the view exists wait for it.
    void attach(WebKitWebView* view);
    // Main thread only: the page's process is gone, so are the scripts it was given.
    void forget_in_flight();

  private:
    struct Message {
        std::string script;
        std::string event;  // empty for replies
        std::size_t bytes = 0;
    };
    struct Batch;

    void push(Message m);
    void drain();
    void delivered(const Batch& batch);

    mutable std::mutex mu_;
    std::deque<Message> queue_;
    std::unordered_map<std::string, std::size_t> pending_;  // by event name
    std::uint64_t generation_ = 0;  // scripts of an older page are not counted back
    bool scheduled_ = false;
    WebKitWebView* view_ = nullptr;  // touched on the main thread only
};

// One message of the page: a "plugin:" command goes to the shell's plug-ins, anything else to
// the dispatcher. Messages from any other origin are dropped.
void receive_page_message(Shell& s, WebKitJavascriptResult* result);

}  // namespace kd
