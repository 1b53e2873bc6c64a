/*
 * Connects an embedded web front end to the native side. The page posts JSON requests through a
 * script message handler. `plugin:` commands (dialogs, file access limited to granted paths,
 * opening links) are handled here, and every other command goes to the dispatcher. Every answer
 * and event goes back through `Bridge`, which queues JavaScript from any thread and runs it in the
 * web view from the main loop in batches, tracking per event name how many payload bytes the page
 * has not yet taken in. `run_shell` fills one static `Shell` that all callbacks share, builds the
 * window and view, and enters the GTK loop. From there the process ends only through `_Exit`.
 */
#include "shell.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "shell_policy.hpp"

namespace kd {

// ---------------------------------------------------------------------------------------------
// Bridge

struct Bridge::Batch {
    // The bridge to notify when the page has run this batch's script.
    Bridge* bridge;
    // The value of `generation_` when `drain` built the batch; `delivered` ignores the batch once
    // `forget_in_flight` has moved the generation on.
    std::uint64_t generation;
    // One entry per distinct event name, found by linear search, which assumes only a few names
    // per batch.
    std::vector<std::pair<std::string, std::size_t>> events;  // bytes per event name

    // Sums bytes per event name. Two "out" messages of 10 and 20 bytes become one entry ("out",
    // 30). Replies have no event name and are not counted.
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

// Counts only the payload's size under `name`, not the size of the generated script, so
// `pending_bytes` reports payload bytes. The result is always true.
bool Bridge::emit(const std::string& name, const std::string& payload_json) {
    push(Message{shell::event_script(name, payload_json), name, payload_json.size()});
    return true;
}

// Gives the bytes of `event_name` that are queued or sent but not yet confirmed, or 0 when there
// are none. It takes the lock and may be called from any thread.
std::size_t Bridge::pending_bytes(const std::string& event_name) const {
    std::lock_guard lk(mu_);
    auto it = pending_.find(event_name);
    return it == pending_.end() ? 0 : it->second;
}

void Bridge::reply(const Json& id, const Result<std::string>& outcome) {
    // Replies carry no event name, so they never add to the pending counts.
    push(Message{shell::reply_script(id, outcome), {}, 0});
}

// May be called from any thread. Only the first push after a drain schedules an idle callback.
// Before `attach` sets `view_`, messages only pile up, and `attach` sends them.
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
        // The idle source runs `drain` on the main loop. It holds `this` without a destroy notify,
        // so the Bridge must outlive it. The source is added outside the lock.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer self) -> gboolean {
                static_cast<Bridge*>(self)->drain();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
}

// Drains right away, on the caller's thread, any messages queued before the view existed, unless a
// drain is already scheduled.
void Bridge::attach(WebKitWebView* view) {
    {
        std::lock_guard lk(mu_);
        view_ = view;
        if (queue_.empty() || scheduled_) return;
        scheduled_ = true;
    }
    drain();
}

// Runs from the completion of a batch's script. Each count is reduced but never below zero, and a
// name that reaches zero is erased, so `pending_bytes` then returns 0.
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

// Used when the web process dies. Raising the generation makes completions of older batches
// no-ops. The counts are rebuilt from the still-queued messages only, so batches that were sent
// but never ran stop counting.
void Bridge::forget_in_flight() {
    std::lock_guard lk(mu_);
    ++generation_;
    pending_.clear();
    for (const auto& m : queue_) {
        if (!m.event.empty()) pending_[m.event] += m.bytes;
    }
}

// Takes the whole queue under the lock and clears `scheduled_`, so a push that arrives during the
// build schedules another drain. The scripts are built outside the lock.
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
    // Each batch is heap-allocated and handed to the completion callback through `release`; the
    // callback takes ownership back and deletes it.
    auto batch = std::make_unique<Batch>(Batch{this, generation, {}});
    auto flush = [&] {
        if (script.empty()) return;
        // The completion says the page has taken the batch in: its bytes stop counting.
        webkit_web_view_evaluate_javascript(
            view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // The result and any error are discarded, so a failed evaluation still counts as
                // delivered and its bytes stop counting.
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
        // With a 1 MiB limit, messages of 600 KiB, 600 KiB and 100 KiB make two scripts: the first
        // alone, then the second and third together. A single message larger than the limit still
        // goes out alone, because the check needs a non-empty script.
        if (!script.empty() && script.size() + m.script.size() > kBatchBytes) flush();
        script += m.script;
        script += '\n';
        batch->add(m);
    }
    // Sends the last partial batch; an empty queue evaluates nothing.
    flush();
}

// ---------------------------------------------------------------------------------------------
// The shell

namespace {

// One static instance lives for the whole process; every GTK and WebKit callback gets a pointer to
// it as user data.
struct Shell {
    // The application context: assets, CSP, window config, name and version.
    const AppContext* ctx = nullptr;
    Dispatcher* dispatcher = nullptr;
    Runtime* rt = nullptr;
    Bridge* bridge = nullptr;
    bool automation = false;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The paths `plugin:fs.*` may touch; file dialog choices and native drops add to it.
    shell::PathScope scope;
    // Paths of the drag in progress, keyed by its drag context.
    GdkDragContext* drag_context = nullptr;
    std::vector<std::string> drag_paths;
};

// Deleter that lets `unique_ptr` free GLib-allocated strings.
template <class T>
struct GFree {
    void operator()(T* p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree<gchar>>;

// `_Exit` runs no destructors or atexit handlers and flushes nothing, so stderr is flushed first.
// The exit code is 101.
[[noreturn]] void fail_to_run(const std::string& why) {
    std::fprintf(stderr, "error while running the Keldarion application: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// Returns a view into `args`, valid only while `args` lives. It is empty for a non-object, a
// missing key or a non-string, so callers cannot tell an empty string from a missing one.
std::string_view text_arg(const Json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

// True only for a real JSON `true`; the string "true" or the number 1 gives false.
bool bool_arg(const Json& args, const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

Result<std::string> missing_arg(std::string_view cmd, std::string_view key) {
    return err("invalid args `" + std::string(key) + "` for command `" + std::string(cmd) +
               "`: missing or not a string");
}

// Errors are freed and dropped: nothing reports a failed launch here.
void open_external(const std::string& url) {
    // Through GIO's default handler lookup: never a shell command line.
    GError* e = nullptr;
    // GLib sets `e` only on failure, so it is freed only then.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e) && e) g_error_free(e);
}

// ----- plug-in: dialogs ------------------------------------------------------------------------

struct FileDialog {
    // Heap state for one open file dialog. The response handler owns it and frees it.
    Shell* shell;
    Json id;
    bool multiple;
    GtkFileChooserNative* native;
};

// Each filter is an object {name, extensions}. The extension "*" matches any file; any other
// extension becomes "*.ext", so ["txt","*"] gives the patterns "*.txt" and "*". Non-object entries
// are skipped, and a filter without extensions is still added.
void add_filters(GtkFileChooser* chooser, const Json& args) {
    if (!args.is_object()) return;
    auto it = args.find("filters");
    if (it == args.end() || !it->is_array()) return;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name(text_arg(f, "name"));
        if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
        auto exts = f.find("extensions");
        if (exts != f.end() && exts->is_array()) {
            for (const auto& e : *exts) {
                if (!e.is_string()) continue;
                const auto& ext = e.get_ref<const std::string&>();
                gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Takes ownership of the dialog state. Every response (accept, cancel, closing) answers the
// request once. Chosen paths join the scope before the reply, so the page can read them as soon as
// it has the answer.
void on_file_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
    std::unique_ptr<FileDialog> d(static_cast<FileDialog*>(data));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d->native);
    Json value = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        std::vector<std::string> paths;
        for (GSList* n = names; n; n = n->next) {
            paths.emplace_back(static_cast<char*>(n->data));
            d->shell->scope.allow(paths.back());
        }
        g_slist_free_full(names, g_free);
        // A multi-select answers with an array, a single choice with its first path; cancel or an
        // empty choice answers null.
        if (d->multiple) {
            value = paths;
        } else if (!paths.empty()) {
            value = paths.front();
        }
    }
    d->shell->bridge->reply(d->id, to_compact(value));
    // Releases the dialog created in `show_file_dialog`; nothing else holds it for the shell.
    g_object_unref(d->native);
}

void show_file_dialog(Shell* s, const Json& id, const Json& args, bool save) {
    // Folder choice and multi-select apply only to open dialogs; a save dialog ignores both.
    bool directory = !save && bool_arg(args, "directory");
    bool multiple = !save && bool_arg(args, "multiple");
    std::string title(text_arg(args, "title"));
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    if (title.empty()) title = save ? "Save File" : directory ? "Select Folder" : "Open File";
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(s->window), action, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, args);
    std::string def(text_arg(args, "defaultPath"));
    // With an existing directory, the dialog opens in it. With a path containing '/', it opens in
    // the parent: for "/tmp/a/notes.txt", a save opens in "/tmp/a" with the name "notes.txt",
    // while an open selects that file. A bare name is used only as a save dialog's suggested name.
    if (!def.empty()) {
        if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, def.c_str());
        } else if (def.find('/') != std::string::npos) {
            GCharPtr dir(g_path_get_dirname(def.c_str()));
            GCharPtr base(g_path_get_basename(def.c_str()));
            gtk_file_chooser_set_current_folder(chooser, dir.get());
            if (save)
                gtk_file_chooser_set_current_name(chooser, base.get());
            else
                gtk_file_chooser_set_filename(chooser, def.c_str());
        } else if (save) {
            gtk_file_chooser_set_current_name(chooser, def.c_str());
        }
    }
    // The answer comes later from the response handler; nothing is replied here.
    auto* d = new FileDialog{s, id, multiple, native};
    g_signal_connect(native, "response", G_CALLBACK(on_file_dialog_response), d);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Heap state for one open message dialog, freed by its response handler.
struct MessageDialog {
    Shell* shell;
    Json id;
    bool confirm;
};

// `kind` picks the icon, and a confirm without a kind gets the question icon. The message is
// passed as a "%s" argument, so any percent signs in it show literally.
void show_message_dialog(Shell* s, const Json& id, const Json& args, bool confirm) {
    std::string message(text_arg(args, "message"));
    std::string title(text_arg(args, "title"));
    std::string kind(text_arg(args, "kind"));
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                          : confirm         ? GTK_MESSAGE_QUESTION
                                            : GTK_MESSAGE_INFO;
    GtkWidget* dlg = gtk_message_dialog_new(
        GTK_WINDOW(s->window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title.empty() ? s->ctx->name.data() : title.c_str());
    auto* d = new MessageDialog{s, id, confirm};
    g_signal_connect(
        dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            std::unique_ptr<MessageDialog> m(static_cast<MessageDialog*>(data));
            // A confirm answers true only for OK; Cancel or closing the dialog answers false. A
            // plain message answers null.
            Json value = m->confirm ? Json(response == GTK_RESPONSE_OK) : Json(nullptr);
            m->shell->bridge->reply(m->id, to_compact(value));
            gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        d);
    gtk_widget_show(dlg);
}

// ----- plug-in: file access ----------------------------------------------------------------------

Result<std::string> read_text_file(const std::string& path) {
    // Reads the whole file into memory in binary mode.
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("Failed to read file: " + std::string(g_strerror(errno)));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return err("Failed to read file: " + std::string(g_strerror(errno)));
    std::string text = buf.str();
    // Rejects text that is not UTF-8, because the reply carries it as a JSON string.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return err("File is not valid UTF-8");
    }
    return text;
}

// Keeps the permission bits of an existing target; a new file asks for 0644, subject to the umask.
// The temporary name is the target plus a fixed suffix, in the same directory.
Result<std::string> write_text_file(const std::string& path, const std::string& contents) {
    // Written beside the target and renamed over it, so a failed write leaves the old file.
    std::string tmp = path + ".keldarion-tmp";
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return err("Failed to write file: " + std::string(g_strerror(errno)));
    std::size_t done = 0;
    // Loops over short writes and retries writes interrupted by a signal.
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string why = g_strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return err("Failed to write file: " + why);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename, so the renamed file holds it. On every failure path
    // the temporary file is removed.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        std::string why = g_strerror(errno);
        ::unlink(tmp.c_str());
        return err("Failed to write file: " + why);
    }
    // The temporary file is in the target's directory, so the rename replaces the target in one
    // step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string why = g_strerror(errno);
        ::unlink(tmp.c_str());
        return err("Failed to write file: " + why);
    }
    // Success answers JSON null.
    return json_null();
}

// ----- IPC in
// --------------------------------------------------------------------------------------

void handle_plugin(Shell* s, const shell::IpcRequest& req) {
    // Every branch answers the request exactly once, either now or later from a dialog or worker.
    const std::string& cmd = req.cmd;
    const Json& args = req.args;
    Bridge* bridge = s->bridge;
    if (cmd == "plugin:dialog.open" || cmd == "plugin:dialog.save") {
        show_file_dialog(s, req.id, args, cmd == "plugin:dialog.save");
    } else if (cmd == "plugin:dialog.message" || cmd == "plugin:dialog.confirm") {
        show_message_dialog(s, req.id, args, cmd == "plugin:dialog.confirm");
    } else if (cmd == "plugin:fs.readText" || cmd == "plugin:fs.writeText") {
        bool write = cmd == "plugin:fs.writeText";
        // A missing path is reported before missing contents, and both are reported before the
        // scope check.
        auto path_it = args.is_object() ? args.find("path") : args.end();
        if (!args.is_object() || path_it == args.end() || !path_it->is_string()) {
            bridge->reply(req.id, missing_arg(cmd, "path"));
            return;
        }
        std::string path = path_it->get<std::string>();
        std::string contents;
        if (write) {
            auto c = args.find("contents");
            if (c == args.end() || !c->is_string()) {
                bridge->reply(req.id, missing_arg(cmd, "contents"));
                return;
            }
            contents = c->get<std::string>();
        }
        // Only paths already granted through a dialog or a drop may be read or written.
        if (!s->scope.permits(path)) {
            bridge->reply(req.id, err("path not permitted"));
            return;
        }
        // File I/O runs on a runtime worker, off the GTK thread, with copies of everything it
        // needs. It replies from there, which `Bridge::push` allows.
        s->rt->spawn([bridge, id = req.id, path, contents = std::move(contents), write] {
            if (write) {
                bridge->reply(id, write_text_file(path, contents));
            } else {
                auto text = read_text_file(path);
                // A successful read is sent as a JSON string literal, so the page receives text
                // and not raw JSON.
                bridge->reply(id, text ? Result<std::string>(to_compact(Json(*text))) : text);
            }
        });
    } else if (cmd == "plugin:shell.open") {
        // An empty URL counts as missing. Unlike `open_external`, a failed launch is reported to
        // the page.
        std::string url(text_arg(args, "url"));
        if (url.empty()) {
            bridge->reply(req.id, missing_arg(cmd, "url"));
        } else if (!shell::is_external_link_allowed(url)) {
            bridge->reply(req.id, err("URL scheme not allowed"));
        } else {
            GError* e = nullptr;
            if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e)) {
                bridge->reply(req.id, json_null());
            } else {
                std::string why = e ? e->message : "unknown error";
                if (e) g_error_free(e);
                bridge->reply(req.id, err("Failed to open URL: " + why));
            }
        }
    } else {
        // Unknown `plugin:` commands are not passed on to the dispatcher.
        bridge->reply(req.id, err("Command " + cmd + " not found"));
    }
}

// The page's current URI is checked on every message, so a page navigated elsewhere can no longer
// call in.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    // Only the app's own page may call the back end.
    const gchar* page = webkit_web_view_get_uri(s->view);
    if (!page || !shell::is_app_origin(page)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // A string is taken as it is; any other value is serialized to JSON, and both go to the same
    // parser.
    GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value)
                                             : jsc_value_to_json(value, 0));
    if (!text) return;
    auto req = shell::parse_ipc_request(text.get());
    if (!req) return;  // without an id there is no one to answer
    // `rfind` at position 0 tests whether the command starts with "plugin:".
    if (req->cmd.rfind("plugin:", 0) == 0) {
        handle_plugin(s, *req);
        return;
    }
    Bridge* bridge = s->bridge;
    // The dispatcher's answer goes back through the Bridge, which accepts it from any thread.
    s->dispatcher->dispatch(
        req->cmd, std::move(req->args),
        [bridge, id = req->id](Result<std::string> r) { bridge->reply(id, r); });
}

// ----- assets
// ----------------------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    // Serves embedded assets, only for URIs of the app's origin; a missing path is treated as "/".
    auto* s = static_cast<Shell*>(data);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    const shell::EmbeddedAsset* asset = nullptr;
    if (uri && shell::is_app_origin(uri)) {
        const gchar* path = webkit_uri_scheme_request_get_path(request);
        asset = shell::find_asset(s->ctx->assets, path ? path : "/");
    }
    if (!asset) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    // The stream reads the asset's memory in place with no destroy notify, so the asset data must
    // outlive the response.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string mime(shell::mime_type_for(asset->path));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string csp(s->ctx->csp);
    // Every served asset carries the context's Content-Security-Policy.
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The local references are dropped once the request is finished.
    g_object_unref(response);
    g_object_unref(stream);
}

// ----- navigation and links
// --------------------------------------------------------------------------

std::string action_uri(WebKitNavigationAction* action) {
    // Gives "" when there is no request or URI; "" is neither the app origin nor an allowed
    // external link, so that action is ignored.
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const gchar* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            std::string uri =
                action_uri(webkit_navigation_policy_decision_get_navigation_action(nav));
            // Navigation stays inside the app origin; about:blank and about:srcdoc are let
            // through, for example for frames. Any other target is dropped, not opened outside.
            if (shell::is_app_origin(uri) || uri == "about:blank" || uri == "about:srcdoc") {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            // Links with target "_blank": the page never gets a second window.
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            std::string uri =
                action_uri(webkit_navigation_policy_decision_get_navigation_action(nav));
            // Only links passing the allow-list go to the system handler; the request itself is
            // always ignored.
            if (shell::is_external_link_allowed(uri)) open_external(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // A response the view cannot show would become a download, so it is refused. Returning
            // FALSE leaves supported types to WebKit's default handling.
            if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
                webkit_policy_decision_ignore(decision);  // no downloads from the page
                return TRUE;
            }
            return FALSE;
        }
    }
    return FALSE;
}

// Returning no view means no second window is ever created.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    // window.open(url, "_blank")
    std::string uri = action_uri(action);
    if (shell::is_external_link_allowed(uri)) open_external(uri);
    return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // The page uses no permission-gated feature.
    webkit_permission_request_deny(request);
    return TRUE;
}

// The item list is copied because removing items changes the menu's own list while it is walked.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    // Keep editing items only; anything that navigates, downloads or inspects goes.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i; i = i->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_COPY:
            case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
            case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
            case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
            case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
            case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
            case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
            case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
            case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
                break;
            // Items without a stock action are removed unless they are separators; separators stay
            // until the edges are trimmed below.
            case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
                if (!webkit_context_menu_item_is_separator(item))
                    webkit_context_menu_remove(menu, item);
                break;
            default:
                webkit_context_menu_remove(menu, item);
        }
    }
    g_list_free(items);
    // Drop separators left at the edges.
    for (;;) {
        guint n = webkit_context_menu_get_n_items(menu);
        if (n == 0) return TRUE;
        WebKitContextMenuItem* first = webkit_context_menu_first(menu);
        WebKitContextMenuItem* last = webkit_context_menu_last(menu);
        if (webkit_context_menu_item_is_separator(first)) {
            webkit_context_menu_remove(menu, first);
        } else if (webkit_context_menu_item_is_separator(last)) {
            webkit_context_menu_remove(menu, last);
        } else {
            return FALSE;
        }
    }
}

// ----- native file drop
// ------------------------------------------------------------------------------

void emit_drop(Shell* s) {
    // Each dropped path is granted before the event is sent, so the page can read it at once.
    // Clearing the state keeps a later hook call from sending the same drop again.
    if (s->drag_paths.empty()) return;
    for (const auto& p : s->drag_paths) s->scope.allow(p);
    Json payload = {{"paths", s->drag_paths}};
    s->bridge->emit("keldarion://file-drop", to_compact(payload));
    s->drag_paths.clear();
    s->drag_context = nullptr;
}

// The web view asks for the dragged data while the pointer moves over it; this handler runs
// after the view's own and keeps the local paths of the drag in progress.
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint, gpointer user) {
    // Called again and again while the pointer moves. Each call replaces the list, keeping only
    // URIs that convert to local file names, and remembers the context so the drop can be matched
    // to it.
    auto* s = static_cast<Shell*>(user);
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    s->drag_context = context;
    s->drag_paths.clear();
    for (gchar** u = uris; *u; ++u) {
        GCharPtr path(g_filename_from_uri(*u, nullptr, nullptr));
        if (path) s->drag_paths.emplace_back(path.get());
    }
    g_strfreev(uris);
}

// The view's own "drag-drop" handler ends the emission, so the drop is seen through an
// emission hook, which runs before any handler.
gboolean on_drag_drop_hook(GSignalInvocationHint*, guint n, const GValue* params, gpointer user) {
    auto* s = static_cast<Shell*>(user);
    // The hook fires for every widget's drag-drop, so it ignores any widget but the view.
    // Returning TRUE keeps the hook installed.
    if (n < 2 || g_value_get_object(&params[0]) != static_cast<gpointer>(s->view)) return TRUE;
    auto* context = static_cast<GdkDragContext*>(g_value_get_object(&params[1]));
    // Sends the drop only if the data for this same drag has already arrived.
    if (context == s->drag_context) emit_drop(s);
    return TRUE;
}

// ----- automation
// ------------------------------------------------------------------------------------

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    // Reports the app's name and version to the automation client. New web views the session asks
    // for are the existing view, so automation drives the one window.
    auto* s = static_cast<Shell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    std::string name(s->ctx->name);
    webkit_application_info_set_name(info, name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(s->ctx->version_major),
                                        static_cast<guint64>(s->ctx->version_minor),
                                        static_cast<guint64>(s->ctx->version_micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                         return static_cast<Shell*>(d)->view;
                     }),
                     s);
}

// ----- window
// ----------------------------------------------------------------------------------------

std::string data_dir(const gchar* base) {
    // Builds the base directory, then a fixed app folder, then "webview".
    GCharPtr dir(g_build_filename(base, "keldarion", "webview", nullptr));
    return dir.get();
}

// Order matters: the view needs the context, content manager and settings at creation, and
// `attach` comes last so messages queued during startup go out to a view that exists.
void build_window(Shell* s) {
    const AppContext& ctx = *s->ctx;
    const WindowConfig& wc = ctx.window;

    // Local storage lives here across runs; it is keyed by the page's fixed origin.
    std::string data = data_dir(g_get_user_data_dir());
    std::string cache = data_dir(g_get_user_cache_dir());
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // The context keeps the data manager alive, so the local reference can go.
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    std::string scheme(shell::kScheme);
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_scheme_request, s, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // Automation is allowed only when the option asks for it.
    if (s->automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), s);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The signal's detail must match the handler name registered on the next line; the page posts
    // through `window.webkit.messageHandlers` under that name.
    g_signal_connect(content, "script-message-received::keldarion", G_CALLBACK(on_script_message),
                     s);
    webkit_user_content_manager_register_script_message_handler(content, "keldarion");

    // Developer tools and file-URL access are off, and local storage is on. Letting scripts open
    // windows sends `window.open` calls to `on_create`, which turns them into external opens.
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", TRUE,
        "enable-write-console-messages-to-stdout", FALSE, "allow-file-access-from-file-urls", FALSE,
        "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures",
        FALSE, "enable-html5-local-storage", TRUE, nullptr);

    s->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                           "user-content-manager", content, "settings", settings,
                                           "is-controlled-by-automation", s->automation, nullptr));
    // The view holds its own references, so the local ones are dropped.
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web);

    // Converts 0–255 channel bytes to GDK's 0–1 range: 255 becomes 1.0 and 128 about 0.502.
    GdkRGBA bg{wc.background_rgba[0] / 255.0, wc.background_rgba[1] / 255.0,
               wc.background_rgba[2] / 255.0, wc.background_rgba[3] / 255.0};
    webkit_web_view_set_background_color(s->view, &bg);
    g_signal_connect(s->view, "decide-policy", G_CALLBACK(on_decide_policy), s);
    g_signal_connect(s->view, "create", G_CALLBACK(on_create), s);
    g_signal_connect(s->view, "permission-request", G_CALLBACK(on_permission_request), s);
    g_signal_connect(s->view, "context-menu", G_CALLBACK(on_context_menu), s);
    g_signal_connect(s->view, "drag-data-received", G_CALLBACK(on_drag_data_received), s);
    // An emission hook is attached to the GtkWidget class signal, not to the view, so it runs
    // before the view's own handler.
    g_signal_add_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), 0, on_drag_drop_hook,
                               s, nullptr);
    // A page calling `window.close` destroys the window, and the destroy handler ends the process.
    g_signal_connect(s->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                         gtk_widget_destroy(static_cast<Shell*>(d)->window);
                     }),
                     s);
    g_signal_connect(
        s->view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer d) {
            // Output it never ran must not hold the terminals back.
            static_cast<Shell*>(d)->bridge->forget_in_flight();
            // A page that keeps crashing is not reloaded forever.
            static int reloads = 0;
            // The counter is static and never reset, so after three reloads in one process a
            // crashed page stays down.
            if (++reloads <= 3) webkit_web_view_reload(view);
        }),
        s);

    std::string url(wc.url);
    // The page starts loading before the window exists; its requests reach the scheme handler once
    // the loop runs.
    webkit_web_view_load_uri(s->view, url.c_str());

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    s->window = win;
    std::string title(wc.title);
    std::string label(wc.label);
    gtk_window_set_title(GTK_WINDOW(win), title.c_str());
    gtk_window_set_role(GTK_WINDOW(win), label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), wc.width, wc.height);
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    // Only a minimum size is set; the other geometry fields are ignored.
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(win), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), wc.decorations);

    GtkCssProvider* css = gtk_css_provider_new();
    // The fixed text plus six hex digits fits easily in 96 bytes.
    char css_text[96];
    std::snprintf(css_text, sizeof css_text, "window { background-color: #%02x%02x%02x; }",
                  wc.background_rgba[0], wc.background_rgba[1], wc.background_rgba[2]);
    gtk_css_provider_load_from_data(css, css_text, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    // Wraps `ctx.icon_rgba` in place with no destroy notify: a square, 8-bit RGBA image with four
    // bytes per pixel per row.
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(ctx.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_size,
                                 ctx.icon_size, ctx.icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(win), icon);
    g_object_unref(icon);

    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(s->view));
    // Closing the window ends the process here, inside the loop: nothing is torn down.
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         // All stdio buffers are flushed first because `_Exit` does not flush
                         // them.
                         std::fflush(nullptr);
                         std::_Exit(0);
                     }),
                     nullptr);
    gtk_widget_show_all(win);
    // Any replies or events queued before this point are sent now.
    s->bridge->attach(s->view);
}

}  // namespace

void run_shell(int argc, char** argv, const AppContext& ctx, Dispatcher& dispatcher, Runtime& rt,
               Bridge& bridge, ShellOptions options) {
    // Static because the callbacks keep pointers to it for the life of the process.
    static Shell s;
    s.ctx = &ctx;
    s.dispatcher = &dispatcher;
    s.rt = &rt;
    s.bridge = &bridge;
    s.automation = options.automation;

    std::string prgname(ctx.package_name);
    std::string name(ctx.name);
    g_set_prgname(prgname.c_str());
    g_set_application_name(name.c_str());
    // GTK may strip its own options from these local copies of the arguments.
    if (!gtk_init_check(&argc, &argv)) fail_to_run("cannot open the display");
    // Checked before any window is built, so a build without its start page stops with a message.
    if (!shell::find_asset(ctx.assets, "/index.html"))
        fail_to_run("the embedded front end has no index.html");
    build_window(&s);
    // Closing the window exits from inside the loop; the lines after this run only if the loop is
    // quit some other way.
    gtk_main();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace kd
