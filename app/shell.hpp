#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "app_context.hpp"
#include "core/events.hpp"
#include "core/json_describe.hpp"
#include "core/result.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace kd {

class Dispatcher;
class Runtime;

// Replies and events to the page. Any thread may post; the scripts run on the GTK main
// thread only, in posting order, through one queue.
class Bridge : public EventSink {
  public:
    bool emit(const std::string& name, const std::string& payload_json) override;
    void reply(const Json& id, const Result<std::string>& outcome);

    // Main thread only. Messages posted before the view exists wait for it.
    void attach(WebKitWebView* view);

  private:
    void push(std::string script);
    void drain();

    std::mutex mu_;
    std::deque<std::string> queue_;
    bool scheduled_ = false;
    WebKitWebView* view_ = nullptr;  // touched on the main thread only
};

struct ShellOptions {
    bool automation = false;
};

// Opens the window "main" and runs the event loop; the process ends inside the loop (exit 0
// when the window closes, 101 when the shell cannot start).
[[noreturn]] void run_shell(int argc, char** argv, const AppContext& ctx, Dispatcher& dispatcher,
                            Runtime& rt, Bridge& bridge, ShellOptions options);

}  // namespace kd
