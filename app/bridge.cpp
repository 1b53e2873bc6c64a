#include "bridge.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "dispatch/dispatch.hpp"
#include "plugins.hpp"
#include "shell_policy.hpp"
#include "shell_state.hpp"

namespace kd {

namespace {

// A message carries at most this much of a tab's output: the page hands it on in pieces anyway,
// and the window bounds what is in flight.
constexpr std::size_t kOutputMessageBytes = 128 * 1024;
// What the page may hold, read and not yet handed to its terminal. The terminal parses in slices
// of about 12 ms (some 600 KB) and the page reads messages only between slices, while some of
// what it may hold is still on its way: it must hold well more than a slice, or slices run dry
// early and the page yields to drawing a frame for every few messages, and those frames, not the
// parsing, then take most of its time. An interrupt drops what the page holds unseen, so holding
// more does not delay the prompt.
constexpr std::size_t kPageWindow = 10 * kOutputMessageBytes;
// Written and not acknowledged: the page's share and some more waiting here, enough to refill
// most of a slice at once while the shell is read on. Bytes waiting here when an interrupt is
// typed still go to the page before the shell's answer (it drops them), so this share stays
// small.
constexpr std::size_t kStreamWindow = kPageWindow + 4 * kOutputMessageBytes;
// The page extension's message that carries a batch of replies and events.
constexpr const char* kMessagesName = "messages";

// KELDARION_TRACE_OUTPUT=1 logs each stream's life on stderr (window tests check teardown).
void trace_stream(std::string_view what, const std::string& tab_id) {
    static const bool on = g_strcmp0(g_getenv("KELDARION_TRACE_OUTPUT"), "1") == 0;
    if (!on) return;
    g_printerr("output stream %s: %s\n", std::string(what).c_str(), tab_id.c_str());
}

}  // namespace

struct Bridge::Batch {
    Bridge* bridge;
    std::uint64_t generation;
    std::vector<std::pair<std::string, std::size_t>> output;  // bytes per tab
    std::vector<std::shared_ptr<OutputStream>> opens;

    void add(const Message& m) {
        if (m.opens) opens.push_back(m.opens);
        if (m.output_of.empty()) return;
        for (auto& [tab, bytes] : output) {
            if (tab == m.output_of) {
                bytes += m.bytes;
                return;
            }
        }
        output.emplace_back(m.output_of, m.bytes);
    }
};

bool Bridge::emit(const std::string& name, const std::string& payload_json) {
    push(Message{shell::event_message(name, payload_json), {}, 0, {}});
    return true;
}

void Bridge::emit_end(const std::string& tab_id, const std::optional<std::string>& error) {
    auto event = end_event(tab_id, error);
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        auto it = streams_.find(tab_id);
        if (it != streams_.end() && it->second->defer(event)) return;
        push_event_locked(event, wake);
    }
    if (wake) wake_drain();
}

bool Bridge::emit_output(const std::string& tab_id, std::string_view bytes) {
    bool wake_stream = false;
    bool wake = false;
    {
        // One lock from the look-up to the queue: a stream opened meanwhile cannot get ahead.
        std::lock_guard lk(mu_);
        auto it = streams_.find(tab_id);
        if (it != streams_.end()) {
            wake_stream = it->second->write(bytes);
        } else {
            push_output_event(tab_id, bytes, wake);
        }
    }
    if (wake_stream) wake_send_output();
    if (wake) wake_drain();
    return true;
}

std::size_t Bridge::output_window(const std::string& tab_id) const {
    std::lock_guard lk(mu_);
    return streams_.contains(tab_id) ? kStreamWindow : OUTPUT_BACKLOG_LIMIT;
}

void Bridge::mark_interrupt(const std::string& tab_id) {
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        auto it = streams_.find(tab_id);
        if (it != streams_.end()) wake = it->second->mark();
    }
    if (wake) wake_send_output();
}

void Bridge::push_output_event(const std::string& tab_id, std::string_view bytes, bool& wake) {
    auto [name, payload] = output_event(tab_id, bytes);
    push_locked(Message{shell::event_message(name, payload), tab_id, bytes.size(), {}}, wake);
}

void Bridge::push_event_locked(const OutputStream::Event& event, bool& wake) {
    push_locked(Message{shell::event_message(event.first, event.second), {}, 0, {}}, wake);
}

std::size_t Bridge::pending_bytes(const std::string& tab_id) const {
    std::lock_guard lk(mu_);
    auto it = pending_.find(tab_id);
    std::size_t bytes = it == pending_.end() ? 0 : it->second;
    auto s = streams_.find(tab_id);
    return s == streams_.end() ? bytes : bytes + s->second->unacknowledged();
}

void Bridge::open_output(const std::string& tab_id) {
    auto stream = std::make_shared<OutputStream>();
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        auto it = streams_.find(tab_id);
        if (it != streams_.end()) end_stream_locked(*it->second, tab_id, wake);
        streams_[tab_id] = stream;
        trace_stream("opened", tab_id);
        // Opens once the messages posted before it have reached the page.
        push_locked(Message{{}, {}, 0, stream}, wake);
    }
    if (wake) wake_drain();
}

void Bridge::acknowledge_output(const std::string& tab_id, std::size_t bytes) {
    bool wake = false;
    bool send = false;
    {
        std::lock_guard lk(mu_);
        auto it = streams_.find(tab_id);
        if (it == streams_.end()) return;
        for (const auto& event : it->second->acknowledge(bytes)) push_event_locked(event, wake);
        send = it->second->sendable(kOutputMessageBytes, kPageWindow);
    }
    if (wake) wake_drain();
    if (send) wake_send_output();
}

void Bridge::close_output(const std::string& tab_id) {
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        auto it = streams_.find(tab_id);
        if (it == streams_.end()) return;
        auto stream = it->second;
        streams_.erase(it);
        end_stream_locked(*stream, tab_id, wake);
    }
    if (wake) wake_drain();
}

void Bridge::wake_send_output() {
    {
        std::lock_guard lk(mu_);
        if (sending_ || !view_) return;
        sending_ = true;
    }
    on_main_loop<&Bridge::send_output>();
}

void Bridge::send_output() {
    std::vector<std::pair<std::string, GBytesPtr>> out;
    WebKitWebView* view;
    {
        std::lock_guard lk(mu_);
        sending_ = false;
        view = view_;
        for (auto& [tab, stream] : streams_) {
            for (;;) {
                // A mark goes as a message without bytes, in its place among them.
                if (stream->take_mark()) {
                    out.emplace_back(tab, GBytesPtr(g_bytes_new(nullptr, 0)));
                    continue;
                }
                std::string bytes = stream->read(kOutputMessageBytes, kPageWindow);
                if (bytes.empty()) break;
                out.emplace_back(tab, bytes_owning(std::move(bytes)));
            }
        }
    }
    // Only the app's own page gets a tab's output.
    const gchar* page = view ? webkit_web_view_get_uri(view) : nullptr;
    bool ours = page && shell::is_app_origin(page);
    for (auto& [tab, bytes] : out) {
        if (ours) {
            GVariant* params = g_variant_new(
                "(s@ay)", tab.c_str(),
                g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes.get(), TRUE));
            webkit_web_view_send_message_to_page(view, webkit_user_message_new("output", params),
                                                 nullptr, nullptr, nullptr);
        }
    }
}

void Bridge::close_all_output() {
    std::lock_guard lk(mu_);
    // What they still owe went with the page that had the tabs.
    for (auto& [tab, stream] : streams_) {
        stream->end();
        trace_stream("closed", tab);
    }
    streams_.clear();
}

void Bridge::end_stream_locked(OutputStream& stream, const std::string& tab_id, bool& wake) {
    // Bytes read off the stream but not acknowledged are lost with the page that read them;
    // those never read still go, by events, and then what waited for them.
    auto left = stream.end();
    trace_stream("closed", tab_id);
    if (!left.unread.empty()) push_output_event(tab_id, left.unread, wake);
    for (const auto& event : left.events) push_event_locked(event, wake);
}

void Bridge::reply(const Json& id, const Result<std::string>& outcome) {
    push(Message{shell::reply_message(id, outcome), {}, 0, {}});
}

void Bridge::push(Message m) {
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        push_locked(std::move(m), wake);
    }
    if (wake) wake_drain();
}

void Bridge::push_locked(Message m, bool& wake) {
    if (!m.output_of.empty()) pending_[m.output_of] += m.bytes;
    queue_.push_back(std::move(m));
    if (!scheduled_ && view_) {
        scheduled_ = true;
        wake = true;
    }
}

template <void (Bridge::*Run)()>
void Bridge::on_main_loop() {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
            (static_cast<Bridge*>(self)->*Run)();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void Bridge::wake_drain() { on_main_loop<&Bridge::drain>(); }

void Bridge::attach(WebKitWebView* view) {
    {
        std::lock_guard lk(mu_);
        view_ = view;
        if (queue_.empty() || scheduled_) return;
        scheduled_ = true;
    }
    drain();
}

void Bridge::delivered(const Batch& batch) {
    bool readable = false;
    for (const auto& stream : batch.opens) readable = stream->open() || readable;
    if (readable) wake_send_output();
    std::lock_guard lk(mu_);
    if (batch.generation != generation_) return;
    for (const auto& [tab, bytes] : batch.output) {
        auto it = pending_.find(tab);
        if (it == pending_.end()) continue;
        it->second -= std::min(it->second, bytes);
        if (it->second == 0) pending_.erase(it);
    }
}

void Bridge::forget_in_flight() {
    std::lock_guard lk(mu_);
    ++generation_;
    pending_.clear();
    for (const auto& m : queue_) {
        if (!m.output_of.empty()) pending_[m.output_of] += m.bytes;
    }
}

void Bridge::drain() {
    std::deque<Message> messages;
    WebKitWebView* view;
    std::uint64_t generation;
    {
        std::lock_guard lk(mu_);
        messages.swap(queue_);
        scheduled_ = false;
        view = view_;
        generation = generation_;
    }
    if (messages.empty()) return;
    // One message per drain, whatever piled up meanwhile: the page reads it as one JSON array
    // and hands its entries on in order.
    auto batch = std::make_unique<Batch>(Batch{this, generation, {}, {}});
    // Only the app's own page gets them; any other still answers, so what waits on this batch
    // goes on in its turn.
    const gchar* page = webkit_web_view_get_uri(view);
    const bool ours = page && shell::is_app_origin(page);
    std::string text;
    if (ours) {
        std::size_t size = 2;
        for (const auto& m : messages) size += m.json.size() + 1;
        text.reserve(size);
    }
    text += '[';
    for (const auto& m : messages) {
        batch->add(m);
        if (!ours || m.json.empty()) continue;
        if (text.size() > 1) text += ',';
        text += m.json;
    }
    text += ']';
    GBytesPtr bytes = bytes_owning(std::move(text));
    GVariant* params = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes.get(), TRUE);
    // The extension answers once the page has taken the batch in (or could not): its bytes stop
    // counting, and the streams it opens may start.
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(kMessagesName, params), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Batch> done(static_cast<Batch*>(data));
            GError* raw = nullptr;
            GObjectPtr<WebKitUserMessage> answer(
                webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &raw));
            GErrorPtr e(raw);
            done->bridge->delivered(*done);
        },
        batch.release());
}

void receive_page_message(Shell& s, WebKitJavascriptResult* result) {
    // Only the app's own page may call the back end.
    const gchar* page = webkit_web_view_get_uri(s.view);
    if (!page || !shell::is_app_origin(page)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value)
                                             : jsc_value_to_json(value, 0));
    if (!text) return;
    auto req = shell::parse_ipc_request(text.get());
    if (!req) return;  // without an id there is no one to answer
    if (req->cmd.starts_with(kPluginPrefix)) {
        run_plugin(s, *req);
        return;
    }
    Bridge* bridge = s.bridge;
    s.dispatcher->dispatch(req->cmd, std::move(req->args),
                           [bridge, id = req->id](Result<std::string> r) { bridge->reply(id, r); });
}

}  // namespace kd
