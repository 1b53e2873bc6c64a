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

struct Bridge::Batch {
    Bridge* bridge;
    std::uint64_t generation;
    std::vector<std::pair<std::string, std::size_t>> events;  // bytes per event name

    void add(const Message& m) {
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
    push(Message{shell::event_script(name, payload_json), name, payload_json.size()});
    return true;
}

std::size_t Bridge::pending_bytes(const std::string& event_name) const {
    std::lock_guard lk(mu_);
    auto it = pending_.find(event_name);
    return it == pending_.end() ? 0 : it->second;
}

void Bridge::reply(const Json& id, const Result<std::string>& outcome) {
    push(Message{shell::reply_script(id, outcome), {}, 0});
}

void Bridge::push(Message m) {
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        if (!m.event.empty()) pending_[m.event] += m.bytes;
        queue_.push_back(std::move(m));
        if (!scheduled_ && view_) {
            scheduled_ = true;
            wake = true;
        }
    }
    if (wake) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer self) -> gboolean {
                static_cast<Bridge*>(self)->drain();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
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
    auto batch = std::make_unique<Batch>(Batch{this, generation, {}});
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
        batch = std::make_unique<Batch>(Batch{this, generation, {}});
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
