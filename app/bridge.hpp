#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/events.hpp"
#include "core/json_describe.hpp"
#include "core/result.hpp"
#include "output_stream.hpp"
#include "ssh/output_sink.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitJavascriptResult WebKitJavascriptResult;

namespace kd {

struct Shell;

// Replies and events to the page. Any thread may post; they go from the GTK main thread only,
// in posting order, through one queue, as batches in messages to the page's extension. A tab's
// terminal output goes instead as raw bytes in messages of their own while the page has the
// tab's stream open (see open_output), and as base64 events otherwise.
class Bridge : public EventSink, public OutputSink {
  public:
    bool emit(const std::string& name, const std::string& payload_json) override;
    bool emit_output(const std::string& tab_id, std::string_view bytes) override;
    // After the last byte of the tab's stream, not merely after the last byte sent.
    void emit_end(const std::string& tab_id, const std::optional<std::string>& error) override;
    // On the tab's stream, if it has one; the event path has no marks.
    void mark_interrupt(const std::string& tab_id) override;
    // Raw bytes of output: on the event path counted from the post until the page has taken the
    // batch that carries them, on a stream until the page acknowledges them.
    std::size_t pending_bytes(const std::string& tab_id) const override;
    // Larger on a stream: it counts until the page hands the bytes to its terminal, so it also
    // covers the page's queue, and the page drops that queue cheaply on an interrupt.
    std::size_t output_window(const std::string& tab_id) const override;
    void reply(const Json& id, const Result<std::string>& outcome);

    // Main thread only. A new output stream of `tab_id` (which replaces an older one of the
    // tab): bytes emitted from now on go to the page as raw bytes, after every message posted
    // before it has reached the page, until the page lets go of it.
    void open_output(const std::string& tab_id);
    // The page handed `bytes` of the tab's stream to its terminal (or dropped them).
    void acknowledge_output(const std::string& tab_id, std::size_t bytes);
    // Main thread: the page let go of the tab's stream; what it still owes goes by events.
    void close_output(const std::string& tab_id);
    // Main thread: a new page is loading; every stream of the old one ends, and what they still
    // owe is dropped (the old page's tabs are gone with it).
    void close_all_output();

    // Main thread only. Messages posted before the view exists wait for it.
    void attach(WebKitWebView* view);
    // Main thread only: the page's process is gone, so are the batches it was given.
    void forget_in_flight();

  private:
    struct Message {
        std::string json;       // empty for a message that only opens a stream
        std::string output_of;  // the tab whose output this carries, else empty
        std::size_t bytes = 0;
        std::shared_ptr<OutputStream> opens;  // a stream that starts once this has reached the page
    };
    struct Batch;

    void push(Message m);
    void push_locked(Message m, bool& wake);
    // Runs `Run` once on the GTK main loop.
    template <void (Bridge::*Run)()>
    void on_main_loop();
    void wake_drain();
    void drain();
    void wake_send_output();
    void send_output();
    void delivered(const Batch& batch);
    void end_stream_locked(OutputStream& stream, const std::string& tab_id, bool& wake);
    void push_output_event(const std::string& tab_id, std::string_view bytes, bool& wake);
    void push_event_locked(const OutputStream::Event& event, bool& wake);

    mutable std::mutex mu_;
    std::deque<Message> queue_;
    std::unordered_map<std::string, std::shared_ptr<OutputStream>> streams_;  // by tab
    std::unordered_map<std::string, std::size_t>
        pending_;                   // output bytes on the event path, by tab
    std::uint64_t generation_ = 0;  // batches of an older page are not counted back
    bool scheduled_ = false;
    bool sending_ = false;           // a send of stream bytes is scheduled
    WebKitWebView* view_ = nullptr;  // touched on the main thread only
};

// One message of the page: a "plugin:" command goes to the shell's plug-ins, anything else to
// the dispatcher. Messages from any other origin are dropped.
void receive_page_message(Shell& s, WebKitJavascriptResult* result);

}  // namespace kd
