#include "scheme_handler.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "dispatch/dispatch.hpp"
#include "gobject_ptr.hpp"
#include "shell_policy.hpp"
#include "shell_state.hpp"
#include "startup_timing.hpp"

namespace kd {

namespace {

// How long the start page waits for the vault's answer before it goes without it (the page then
// asks for itself): the answer is a file-system look-up, but it queues behind whatever holds the
// store, such as an unlock's key derivation.
constexpr guint kStartAnswerWaitMs = 100;

void finish_with(WebKitURISchemeRequest* request, Shell& s, std::string_view path,
                 GObjectPtr<GInputStream> stream, gint64 size) {
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    std::string mime(shell::mime_type_for(path));
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string csp(s.ctx->csp);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_asset(WebKitURISchemeRequest* request, Shell& s,
                       const shell::EmbeddedAsset& asset) {
    // The embedded files live as long as the program: the stream reads them in place.
    GBytesPtr bytes(g_bytes_new_static(asset.data, asset.size));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    finish_with(request, s, asset.path, std::move(stream), static_cast<gint64>(asset.size));
}

// ----- the start page, with the vault's answer

struct StartPage {
    GObjectPtr<WebKitURISchemeRequest> request;
    Shell* shell;
    const shell::EmbeddedAsset* asset;
    bool finished = false;
    guint timeout = 0;
};

// On the main thread: the first of the answer and the time limit serves the page.
void serve_start_page(StartPage& p, std::optional<bool> exists) {
    if (p.finished) return;
    p.finished = true;
    if (p.timeout != 0) g_source_remove(p.timeout);
    p.timeout = 0;
    if (!exists) {
        finish_with_asset(p.request.get(), *p.shell, *p.asset);
        return;
    }
    GBytesPtr bytes = bytes_owning(shell::page_with_master_password(
        std::string_view(reinterpret_cast<const char*>(p.asset->data), p.asset->size), *exists));
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    finish_with(p.request.get(), *p.shell, p.asset->path, std::move(stream), size);
}

// The answer for the first page is asked for while the web view is being made, so it is in by
// the time the page's web process asks for the page. Later pages (a reload) ask afresh. Main
// thread only.
struct FirstAnswer {
    bool asked = false;
    bool used = false;
    std::optional<bool> exists;
    std::shared_ptr<StartPage> waiting;
};
FirstAnswer first_answer;

// Asks the back end; `then` gets the answer on the main thread.
template <class Then>
void ask_master_password_exists(Shell& s, Then then) {
    struct Answer {
        Then then;
        bool exists;
    };
    // The reply may come on any thread.
    s.dispatcher->dispatch("check_master_password_exists", Json::object(),
                           [then](Result<std::string> r) {
                               g_main_context_invoke_full(
                                   nullptr, G_PRIORITY_DEFAULT,
                                   [](gpointer data) -> gboolean {
                                       auto* a = static_cast<Answer*>(data);
                                       a->then(a->exists);
                                       return G_SOURCE_REMOVE;
                                   },
                                   new Answer{then, r && *r == "true"},
                                   [](gpointer data) { delete static_cast<Answer*>(data); });
                           });
}

void serve_start_page_when_answered(WebKitURISchemeRequest* request, Shell& s,
                                    const shell::EmbeddedAsset& asset) {
    auto page = std::make_shared<StartPage>(
        StartPage{GObjectPtr<WebKitURISchemeRequest>(
                      static_cast<WebKitURISchemeRequest*>(g_object_ref(request))),
                  &s, &asset});
    if (first_answer.asked && !first_answer.used) {
        first_answer.used = true;
        if (first_answer.exists) {
            serve_start_page(*page, first_answer.exists);
            return;
        }
        first_answer.waiting = page;
    } else {
        ask_master_password_exists(s, [page](bool exists) { serve_start_page(*page, exists); });
    }
    page->timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kStartAnswerWaitMs,
        [](gpointer data) -> gboolean {
            auto& p = *static_cast<std::shared_ptr<StartPage>*>(data);
            p->timeout = 0;  // this source ends with this call
            serve_start_page(*p, std::nullopt);
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<StartPage>(page),
        [](gpointer data) { delete static_cast<std::shared_ptr<StartPage>*>(data); });
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    startup_mark("first request");
    auto* s = static_cast<Shell*>(data);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    const shell::EmbeddedAsset* asset = nullptr;
    if (uri && shell::is_app_origin(uri)) {
        const gchar* path = webkit_uri_scheme_request_get_path(request);
        asset = shell::find_asset(s->ctx->assets, path ? path : "/");
    }
    if (!asset) {
        GErrorPtr e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
        webkit_uri_scheme_request_finish_error(request, e.get());
        return;
    }
    if (asset->path == "/index.html") {
        serve_start_page_when_answered(request, *s, *asset);
        return;
    }
    finish_with_asset(request, *s, *asset);
}

}  // namespace

void register_app_scheme(WebKitWebContext* web, Shell& s) {
    std::string scheme(shell::kScheme);
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_scheme_request, &s, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    first_answer.asked = true;
    ask_master_password_exists(s, [](bool exists) {
        first_answer.exists = exists;
        if (auto page = std::move(first_answer.waiting)) serve_start_page(*page, exists);
    });
}

}  // namespace kd
