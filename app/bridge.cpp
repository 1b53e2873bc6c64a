#include "bridge.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/base64.hpp"
#include "dispatch/dispatch.hpp"
#include "plugins.hpp"
#include "shell_policy.hpp"
#include "shell_state.hpp"

// ----- the body of an output stream: a pollable input stream, so WebKit reads it on the main
// loop as bytes come, without a thread of its own

struct KdOutputInput {
    GInputStream parent;
    kd::Bridge* bridge;
    std::shared_ptr<kd::OutputStream>* stream;
    // How WebKit reads the body: the count and size of its reads bound the stream's rate.
    std::size_t reads;
    std::size_t bytes;
    std::size_t largest;
};
struct KdOutputInputClass {
    GInputStreamClass parent_class;
};

static void kd_output_input_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(KdOutputInput, kd_output_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              kd_output_input_pollable_init))

namespace {

KdOutputInput* output_input(gpointer p) { return reinterpret_cast<KdOutputInput*>(p); }

// KELDARION_TRACE_OUTPUT=1 logs each stream's life on stderr (window tests check teardown).
bool tracing_output() {
    static const bool on = g_strcmp0(g_getenv("KELDARION_TRACE_OUTPUT"), "1") == 0;
    return on;
}

bool output_ready(const kd::OutputStream& s) { return s.readable() || s.ended(); }

gssize output_read(GPollableInputStream* pollable, void* buffer, gsize count, GError** error) {
    auto* input = output_input(pollable);
    auto& stream = **input->stream;
    std::size_t n = stream.read(static_cast<char*>(buffer), count);
    if (n > 0) {
        ++input->reads;
        input->bytes += n;
        input->largest = std::max(input->largest, n);
    }
    if (n > 0 || stream.ended()) return static_cast<gssize>(n);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "No output yet");
    return -1;
}

// Ready while bytes are readable; writers wake the main loop, which asks again.
struct ReadySource {
    GSource source;
    std::shared_ptr<kd::OutputStream>* stream;
};

GSourceFuncs kReadyFuncs = {
    [](GSource* s, gint* timeout) -> gboolean {
        *timeout = -1;
        return output_ready(**reinterpret_cast<ReadySource*>(s)->stream);
    },
    [](GSource* s) -> gboolean {
        return output_ready(**reinterpret_cast<ReadySource*>(s)->stream);
    },
    [](GSource*, GSourceFunc callback, gpointer data) -> gboolean {
        return callback ? callback(data) : G_SOURCE_CONTINUE;
    },
    [](GSource* s) { delete reinterpret_cast<ReadySource*>(s)->stream; },
    nullptr,
    nullptr,
};

}  // namespace

static void kd_output_input_pollable_init(GPollableInputStreamInterface* iface) {
    iface->can_poll = [](GPollableInputStream*) -> gboolean { return TRUE; };
    iface->is_readable = [](GPollableInputStream* p) -> gboolean {
        return output_ready(**output_input(p)->stream);
    };
    iface->create_source = [](GPollableInputStream* p, GCancellable* cancellable) -> GSource* {
        GSource* ready = g_source_new(&kReadyFuncs, sizeof(ReadySource));
        reinterpret_cast<ReadySource*>(ready)->stream =
            new std::shared_ptr<kd::OutputStream>(*output_input(p)->stream);
        GSource* source = g_pollable_source_new_full(p, ready, cancellable);
        g_source_unref(ready);
        return source;
    };
    iface->read_nonblocking = output_read;
}

static void kd_output_input_init(KdOutputInput* self) {
    self->bridge = nullptr;
    self->stream = nullptr;
    self->reads = self->bytes = self->largest = 0;
}

static void kd_output_input_class_init(KdOutputInputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {
        auto* self = output_input(object);
        if (tracing_output() && self->reads > 0) {
            g_printerr("output stream reads: %zu, %zu bytes, largest %zu\n", self->reads,
                       self->bytes, self->largest);
        }
        if (self->stream) {
            self->bridge->close_output(*self->stream);
            delete self->stream;
        }
        G_OBJECT_CLASS(kd_output_input_parent_class)->finalize(object);
    };
    G_INPUT_STREAM_CLASS(klass)->read_fn = [](GInputStream* stream, void* buffer, gsize count,
                                              GCancellable*, GError** error) -> gssize {
        return output_read(G_POLLABLE_INPUT_STREAM(stream), buffer, count, error);
    };
}

namespace kd {

namespace {

constexpr std::string_view kDataPrefix = "ssh-data-";

// The data event a tab's close or error follows, or "" for any other event.
std::string data_event_before(const std::string& name) {
    for (std::string_view end : {"ssh-close-", "ssh-error-"}) {
        if (name.starts_with(end)) return std::string(kDataPrefix) + name.substr(end.size());
    }
    return {};
}

void trace_stream(std::string_view what, std::string_view event_name) {
    if (!tracing_output()) return;
    std::string tab(event_name.substr(kDataPrefix.size()));
    g_printerr("output stream %s: %s\n", std::string(what).c_str(), tab.c_str());
}

}  // namespace

struct Bridge::Batch {
    Bridge* bridge;
    std::uint64_t generation;
    std::vector<std::pair<std::string, std::size_t>> events;  // bytes per event name
    std::vector<std::shared_ptr<OutputStream>> opens;

    void add(const Message& m) {
        if (m.opens) opens.push_back(m.opens);
        if (m.event.empty()) return;
        for (auto& [name, bytes] : events) {
            if (name == m.event) {
                bytes += m.bytes;
                return;
            }
        }
        events.emplace_back(m.event, m.bytes);
    }
};

bool Bridge::emit(const std::string& name, const std::string& payload_json) {
    std::string follows = data_event_before(name);
    if (!follows.empty()) {
        // After the last byte of the tab's stream, not merely after the last byte sent.
        std::lock_guard lk(mu_);
        auto it = streams_.find(follows);
        if (it != streams_.end() && it->second->defer({name, payload_json})) return true;
    }
    push(Message{shell::event_script(name, payload_json), name, payload_json.size(), {}});
    return true;
}

bool Bridge::emit_output(const std::string& event_name, std::string_view bytes) {
    bool wake_stream = false;
    bool wake = false;
    {
        // One lock from the look-up to the queue: a stream opened meanwhile cannot get ahead.
        std::lock_guard lk(mu_);
        auto it = streams_.find(event_name);
        if (it != streams_.end()) {
            wake_stream = it->second->write(bytes);
        } else {
            push_output_event(event_name, bytes, wake);
        }
    }
    if (wake_stream) g_main_context_wakeup(nullptr);
    if (wake) wake_drain();
    return true;
}

void Bridge::push_output_event(const std::string& event_name, std::string_view bytes, bool& wake) {
    std::string payload = "\"" + base64_encode(bytes) + "\"";
    push_locked(Message{shell::event_script(event_name, payload), event_name, bytes.size(), {}},
                wake);
}

std::size_t Bridge::pending_bytes(const std::string& event_name) const {
    std::lock_guard lk(mu_);
    auto it = pending_.find(event_name);
    std::size_t bytes = it == pending_.end() ? 0 : it->second;
    auto s = streams_.find(event_name);
    return s == streams_.end() ? bytes : bytes + s->second->unacknowledged();
}

GInputStream* Bridge::open_output(const std::string& tab_id) {
    std::string event = std::string(kDataPrefix) + tab_id;
    auto stream = std::make_shared<OutputStream>();
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        auto it = streams_.find(event);
        if (it != streams_.end()) end_stream_locked(*it->second, event, wake);
        streams_[event] = stream;
        trace_stream("opened", event);
        // Opens once the scripts posted before it have run.
        push_locked(Message{"void 0", {}, 0, stream}, wake);
    }
    if (wake) wake_drain();
    auto* input = output_input(g_object_new(kd_output_input_get_type(), nullptr));
    input->bridge = this;
    input->stream = new std::shared_ptr<OutputStream>(stream);
    return G_INPUT_STREAM(input);
}

void Bridge::acknowledge_output(const std::string& tab_id, std::size_t bytes) {
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        auto it = streams_.find(std::string(kDataPrefix) + tab_id);
        if (it == streams_.end()) return;
        for (auto& [name, payload] : it->second->acknowledge(bytes)) {
            push_locked(Message{shell::event_script(name, payload), name, payload.size(), {}},
                        wake);
        }
    }
    if (wake) wake_drain();
}

void Bridge::close_output(const std::shared_ptr<OutputStream>& stream) {
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        for (auto it = streams_.begin(); it != streams_.end(); ++it) {
            if (it->second != stream) continue;
            std::string event = it->first;
            streams_.erase(it);
            end_stream_locked(*stream, event, wake);
            break;
        }
    }
    if (wake) wake_drain();
}

void Bridge::close_all_output() {
    std::lock_guard lk(mu_);
    // What they still owe went with the page that had the tabs.
    for (auto& [event, stream] : streams_) {
        stream->end();
        trace_stream("closed", event);
    }
    streams_.clear();
    g_main_context_wakeup(nullptr);
}

void Bridge::end_stream_locked(OutputStream& stream, const std::string& event_name, bool& wake) {
    // Bytes read off the stream but not acknowledged are lost with the page that read them;
    // those never read still go, by events, and then what waited for them.
    auto left = stream.end();
    trace_stream("closed", event_name);
    if (!left.unread.empty()) push_output_event(event_name, left.unread, wake);
    for (auto& [name, payload] : left.events) {
        push_locked(Message{shell::event_script(name, payload), name, payload.size(), {}}, wake);
    }
    // A reader still waiting sees the end.
    g_main_context_wakeup(nullptr);
}

void Bridge::reply(const Json& id, const Result<std::string>& outcome) {
    push(Message{shell::reply_script(id, outcome), {}, 0, {}});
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
    if (!m.event.empty()) pending_[m.event] += m.bytes;
    queue_.push_back(std::move(m));
    if (!scheduled_ && view_) {
        scheduled_ = true;
        wake = true;
    }
}

void Bridge::wake_drain() {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
            static_cast<Bridge*>(self)->drain();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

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
    if (readable) g_main_context_wakeup(nullptr);
    std::lock_guard lk(mu_);
    if (batch.generation != generation_) return;
    for (const auto& [name, bytes] : batch.events) {
        auto it = pending_.find(name);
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
        if (!m.event.empty()) pending_[m.event] += m.bytes;
    }
}

void Bridge::drain() {
    // Large bursts (terminal output) go out as a few big scripts instead of many small ones;
    // statements of one script run in order, and scripts run in the order they are sent.
    constexpr std::size_t kBatchBytes = 1 << 20;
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
    std::string script;
    auto batch = std::make_unique<Batch>(Batch{this, generation, {}, {}});
    auto flush = [&] {
        if (script.empty()) return;
        // The completion says the page has taken the batch in: its bytes stop counting.
        webkit_web_view_evaluate_javascript(
            view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Batch> done(static_cast<Batch*>(data));
                GError* e = nullptr;
                JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &e);
                if (value) g_object_unref(value);
                if (e) g_error_free(e);
                done->bridge->delivered(*done);
            },
            batch.release());
        batch = std::make_unique<Batch>(Batch{this, generation, {}, {}});
        script.clear();
    };
    for (auto& m : messages) {
        if (!script.empty() && script.size() + m.script.size() > kBatchBytes) flush();
        script += m.script;
        script += '\n';
        batch->add(m);
    }
    flush();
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
