#include "scheme_handler.hpp"

#include <libsoup/soup.h>

#include <string>

#include "gobject_ptr.hpp"
#include "shell_policy.hpp"
#include "shell_state.hpp"
#include "startup_timing.hpp"

namespace kd {

namespace {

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
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        asset->data, static_cast<gssize>(asset->size), nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->size)));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    std::string mime(shell::mime_type_for(asset->path));
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string csp(s->ctx->csp);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(WebKitWebContext* web, Shell& s) {
    std::string scheme(shell::kScheme);
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_scheme_request, &s, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kd
