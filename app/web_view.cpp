#include "web_view.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "bridge.hpp"
#include "plugins.hpp"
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

// The page's extension, which takes output bytes to the page, is built next to the program.
void load_page_extension(WebKitWebContext* web) {
    GCharPtr exe(g_file_read_link("/proc/self/exe", nullptr));
    if (!exe) return;
    GCharPtr dir(g_path_get_dirname(exe.get()));
    GCharPtr extensions(g_build_filename(dir.get(), "page-extension", nullptr));
    if (g_file_test(extensions.get(), G_FILE_TEST_IS_DIR)) {
        webkit_web_context_set_web_extensions_directory(web, extensions.get());
    }
}

// ----- assets

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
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
    GInputStream* stream =
        g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string mime(shell::mime_type_for(asset->path));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string csp(s->ctx->csp);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// ----- navigation and links

// Links leave the app only through the desktop's handler; one it cannot open is dropped.
void open_if_allowed(const std::string& uri) {
    if (shell::is_external_link_allowed(uri)) (void)open_external(uri);
}

std::string action_uri(WebKitNavigationAction* action) {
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
            open_if_allowed(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
                webkit_policy_decision_ignore(decision);  // no downloads from the page
                return TRUE;
            }
            return FALSE;
        }
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    // window.open(url, "_blank")
    std::string uri = action_uri(action);
    open_if_allowed(uri);
    return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // The page uses no permission-gated feature.
    webkit_permission_request_deny(request);
    return TRUE;
}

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

void emit_drop(Shell* s) {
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
    auto* s = static_cast<Shell*>(user);
    s->drag_context = nullptr;
    s->drag_paths.clear();
    // A drag that began in this program (the page dragging its own links or text) has a
    // source widget; only drops from outside grant the page the dropped files.
    if (gtk_drag_get_source_widget(context) != nullptr) return;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    s->drag_context = context;
    for (gchar** u = uris; *u; ++u) {
        GCharPtr path(g_filename_from_uri(*u, nullptr, nullptr));
        if (path) s->drag_paths.emplace_back(path.get());
    }
    g_strfreev(uris);
}

// Whether a drag offers files: only those light the page's drop targets.
bool offers_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        GCharPtr name(gdk_atom_name(GDK_POINTER_TO_ATOM(t->data)));
        if (name && std::string_view(name.get()) == "text/uri-list") return true;
    }
    return false;
}

// The page hears files arrive over the window and leave it (GTK also sends the leave right
// before a drop), so drop targets can light up before the drop itself.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
    auto* s = static_cast<Shell*>(user);
    if (context != s->drag_over_context && gtk_drag_get_source_widget(context) == nullptr &&
        offers_files(context)) {
        s->drag_over_context = context;
        s->bridge->emit("keldarion://file-drag", R"({"over":true})");
    }
    return FALSE;  // the view's own handler answers the drag
}

void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer user) {
    auto* s = static_cast<Shell*>(user);
    if (context != s->drag_over_context) return;
    s->drag_over_context = nullptr;
    s->bridge->emit("keldarion://file-drag", R"({"over":false})");
}

// The view's own "drag-drop" handler ends the emission, so the drop is seen through an
// emission hook, which runs before any handler.
gboolean on_drag_drop_hook(GSignalInvocationHint*, guint n, const GValue* params, gpointer user) {
    auto* s = static_cast<Shell*>(user);
    if (n < 2 || g_value_get_object(&params[0]) != static_cast<gpointer>(s->view)) return TRUE;
    auto* context = static_cast<GdkDragContext*>(g_value_get_object(&params[1]));
    if (context == s->drag_context) emit_drop(s);
    return TRUE;
}
// ----- automation

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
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
std::string data_dir(const gchar* base) {
    GCharPtr dir(g_build_filename(base, "keldarion", "webview", nullptr));
    return dir.get();
}

}  // namespace

void create_web_view(Shell& state) {
    Shell* s = &state;
    const WindowConfig& wc = s->ctx->window;
    // Local storage lives here across runs; it is keyed by the page's fixed origin.
    std::string data = data_dir(g_get_user_data_dir());
    std::string cache = data_dir(g_get_user_cache_dir());
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (output_stream_allowed()) load_page_extension(web);
    std::string scheme(shell::kScheme);
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_scheme_request, s, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (s->automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), s);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(
        content, "script-message-received::keldarion",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
            receive_page_message(*static_cast<Shell*>(d), r);
        }),
        s);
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
        s);
    webkit_user_content_manager_register_script_message_handler(content, "keldarionOutput");

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", TRUE,
        "enable-write-console-messages-to-stdout", FALSE, "allow-file-access-from-file-urls", FALSE,
        "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures",
        FALSE, "enable-html5-local-storage", TRUE, nullptr);

    s->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                           "user-content-manager", content, "settings", settings,
                                           "is-controlled-by-automation", s->automation, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web);

    GdkRGBA bg{wc.background_rgba[0] / 255.0, wc.background_rgba[1] / 255.0,
               wc.background_rgba[2] / 255.0, wc.background_rgba[3] / 255.0};
    webkit_web_view_set_background_color(s->view, &bg);
    g_signal_connect(s->view, "decide-policy", G_CALLBACK(on_decide_policy), s);
    g_signal_connect(s->view, "create", G_CALLBACK(on_create), s);
    g_signal_connect(s->view, "permission-request", G_CALLBACK(on_permission_request), s);
    g_signal_connect(s->view, "context-menu", G_CALLBACK(on_context_menu), s);
    g_signal_connect(s->view, "drag-data-received", G_CALLBACK(on_drag_data_received), s);
    g_signal_connect(s->view, "drag-motion", G_CALLBACK(on_drag_motion), s);
    g_signal_connect(s->view, "drag-leave", G_CALLBACK(on_drag_leave), s);
    g_signal_add_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), 0, on_drag_drop_hook,
                               s, nullptr);
    g_signal_connect(s->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                         gtk_widget_destroy(static_cast<Shell*>(d)->window);
                     }),
                     s);
    g_signal_connect(s->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
                         auto* s = static_cast<Shell*>(d);
                         if (event == WEBKIT_LOAD_COMMITTED) s->page_committed = true;
                         if (event != WEBKIT_LOAD_STARTED) return;
                         // The old page's output streams end with it, whether or not WebKit
                         // cancels their reads, and so do its tabs' connections: left running,
                         // they would flood the new page with output nobody reads.
                         s->bridge->close_all_output();
                         if (s->page_committed && s->page_replaced) s->page_replaced();
                     }),
                     s);
    g_signal_connect(
        s->view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer d) {
            // Output it never ran must not hold the terminals back.
            static_cast<Shell*>(d)->bridge->forget_in_flight();
            // A page that keeps crashing is not reloaded forever.
            static int reloads = 0;
            if (++reloads <= 3) webkit_web_view_reload(view);
        }),
        s);

    std::string url(wc.url);
    webkit_web_view_load_uri(s->view, url.c_str());
}

}  // namespace kd
