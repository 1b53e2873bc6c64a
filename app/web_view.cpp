#include "web_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "bridge.hpp"
#include "drops.hpp"
#include "gobject_ptr.hpp"
#include "navigation_policy.hpp"
#include "scheme_handler.hpp"
#include "shell_policy.hpp"
#include "shell_state.hpp"

namespace kd {

namespace {

// ----- terminal output as bytes

// KELDARION_OUTPUT_STREAM=0 keeps every tab's output on the event path (benchmarks compare).
bool output_stream_allowed() {
    static const bool refused = g_strcmp0(g_getenv("KELDARION_OUTPUT_STREAM"), "0") == 0;
    return !refused;
}

// The page's extension, which takes replies, events and output bytes to the page, is built next
// to the program. It is told whether output may come as bytes.
void load_page_extension(WebKitWebContext* web) {
    GCharPtr exe(g_file_read_link("/proc/self/exe", nullptr));
    if (!exe) return;
    GCharPtr dir(g_path_get_dirname(exe.get()));
    GCharPtr extensions(g_build_filename(dir.get(), "page-extension", nullptr));
    if (g_file_test(extensions.get(), G_FILE_TEST_IS_DIR)) {
        webkit_web_context_set_web_extensions_directory(web, extensions.get());
        GVariantPtr allowed(g_variant_ref_sink(g_variant_new_boolean(output_stream_allowed())));
        webkit_web_context_set_web_extensions_initialization_user_data(web, allowed.get());
    }
}

// ----- automation

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    std::unique_ptr<WebKitApplicationInfo, CDeleter<&webkit_application_info_unref>> info(
        webkit_application_info_new());
    std::string name(s->ctx->name);
    webkit_application_info_set_name(info.get(), name.c_str());
    webkit_application_info_set_version(info.get(), static_cast<guint64>(s->ctx->version_major),
                                        static_cast<guint64>(s->ctx->version_minor),
                                        static_cast<guint64>(s->ctx->version_micro));
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                         return static_cast<Shell*>(d)->view;
                     }),
                     s);
}

// ----- phases of create_web_view

std::string data_dir(const gchar* base) {
    GCharPtr dir(g_build_filename(base, "keldarion", "webview", nullptr));
    return dir.get();
}

// The page's context: its data folders, the page extension, the app's scheme and, in
// automation mode, remote control.
GObjectPtr<WebKitWebContext> new_web_context(Shell& s) {
    // Local storage lives here across runs; it is keyed by the page's fixed origin.
    std::string data = data_dir(g_get_user_data_dir());
    std::string cache = data_dir(g_get_user_cache_dir());
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    GObjectPtr<WebKitWebContext> web(
        webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_web_context_set_cache_model(web.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    load_page_extension(web.get());
    register_app_scheme(web.get(), s);
    if (s.automation) {
        webkit_web_context_set_automation_allowed(web.get(), TRUE);
        g_signal_connect(web.get(), "automation-started", G_CALLBACK(on_automation_started), &s);
    }
    return web;
}

// The page's two message handlers: the bridge's requests, and the terminal output stream's
// opens, acknowledgements and closes.
GObjectPtr<WebKitUserContentManager> new_content_manager(Shell& s) {
    GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    WebKitUserContentManager* content = manager.get();
    g_signal_connect(
        content, "script-message-received::keldarion",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
            receive_page_message(*static_cast<Shell*>(d), r);
        }),
        &s);
    webkit_user_content_manager_register_script_message_handler(content, "keldarion");
    g_signal_connect(
        content, "script-message-received::keldarionOutput",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
            auto* s = static_cast<Shell*>(d);
            const gchar* page = webkit_web_view_get_uri(s->view);
            if (!page || !shell::is_app_origin(page)) return;
            JSCValue* value = webkit_javascript_result_get_js_value(r);
            if (!jsc_value_is_string(value)) return;
            GCharPtr text(jsc_value_to_string(value));
            auto m = shell::parse_output_message(text.get());
            if (!m) return;
            using Kind = shell::OutputMessage::Kind;
            if (m->kind == Kind::Ack) {
                s->bridge->acknowledge_output(m->tab_id, m->bytes);
            } else if (m->kind == Kind::Close) {
                s->bridge->close_output(m->tab_id);
            } else if (output_stream_allowed()) {
                s->bridge->open_output(m->tab_id);
            }
        }),
        &s);
    webkit_user_content_manager_register_script_message_handler(content, "keldarionOutput");
    return manager;
}

GObjectPtr<WebKitSettings> new_settings() {
    return GObjectPtr<WebKitSettings>(webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", TRUE,
        "enable-write-console-messages-to-stdout", FALSE, "allow-file-access-from-file-urls", FALSE,
        "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures",
        FALSE, "enable-html5-local-storage", TRUE, nullptr));
}

// The page's life: closing it closes the window, a new page ends the old one's output, and a
// crashed page is reloaded a few times.
void connect_page_lifecycle(Shell& s) {
    g_signal_connect(s.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                         gtk_widget_destroy(static_cast<Shell*>(d)->window);
                     }),
                     &s);
    g_signal_connect(s.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
                         auto* s = static_cast<Shell*>(d);
                         if (event == WEBKIT_LOAD_COMMITTED) s->page_committed = true;
                         if (event != WEBKIT_LOAD_STARTED) return;
                         // What the old page had at stake went with it.
                         s->close_stakes = {};
                         // The old page's output streams end with it, whether or not WebKit
                         // cancels their reads, and so do its tabs' connections: left running,
                         // they would flood the new page with output nobody reads.
                         s->bridge->close_all_output();
                         if (s->page_committed && s->page_replaced) s->page_replaced();
                     }),
                     &s);
    g_signal_connect(
        s.view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer d) {
            // Output it never took in must not hold the terminals back.
            static_cast<Shell*>(d)->bridge->forget_in_flight();
            // Its unsaved work is gone: a close need not ask about it.
            static_cast<Shell*>(d)->close_stakes = {};
            // A page that keeps crashing is not reloaded forever.
            static int reloads = 0;
            if (++reloads <= 3) webkit_web_view_reload(view);
        }),
        &s);
}

}  // namespace

void create_web_view(Shell& s) {
    const WindowConfig& wc = s.ctx->window;
    {
        auto web = new_web_context(s);
        auto content = new_content_manager(s);
        auto settings = new_settings();
        s.view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", web.get(), "user-content-manager", content.get(),
            "settings", settings.get(), "is-controlled-by-automation", s.automation, nullptr));
    }
    GdkRGBA bg{wc.background_rgba[0] / 255.0, wc.background_rgba[1] / 255.0,
               wc.background_rgba[2] / 255.0, wc.background_rgba[3] / 255.0};
    webkit_web_view_set_background_color(s.view, &bg);
    connect_navigation_policy(s);
    connect_file_drops(s);
    connect_page_lifecycle(s);

    std::string url(wc.url);
    webkit_web_view_load_uri(s.view, url.c_str());
}

}  // namespace kd
