/*
 * Keeps the web view on the app's own pages. Top-level and frame navigations to any other URI are
 * refused. New-window requests send allowed links to the desktop handler instead of opening a
 * window. Permission requests are denied, and responses WebKit cannot display are ignored. Context
 * menus are cut down to editing, spelling and input items. connect_navigation_policy wires the
 * four handlers onto s.view; none of them reads the Shell it is given.
 */
#include "navigation_policy.hpp"

#include <webkit2/webkit2.h>

#include <string>

#include "gobject_ptr.hpp"
#include "plugins.hpp"
#include "shell_policy.hpp"
#include "shell_state.hpp"

namespace kd {

namespace {

// Links leave the app only through the desktop's handler; one it cannot open is dropped.
void open_if_allowed(const std::string& uri) {
    if (shell::is_external_link_allowed(uri)) (void)open_external(uri);
}

std::string action_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const gchar* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    // An action without a request, or a request without a URI, yields an empty string rather than
    // a null pointer.
    return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // Returning TRUE means the decision was taken here; FALSE leaves it to WebKit's default
    // handling.
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            std::string uri =
                action_uri(webkit_navigation_policy_decision_get_navigation_action(nav));
            // Besides app-origin URIs, only the two about: documents used by empty and srcdoc
            // frames may load; every other URI is ignored.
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
            // The decision is ignored whether or not the link was opened externally, so the page
            // never gets the new view.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // A response WebKit cannot display would otherwise turn into a download; displayable
            // ones fall to the default handling through FALSE.
            if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
                webkit_policy_decision_ignore(decision);  // no downloads from the page
                return TRUE;
            }
            return FALSE;
        }
    }
    // Any other decision type is left to WebKit.
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    // window.open(url, "_blank")
    std::string uri = action_uri(action);
    open_if_allowed(uri);
    // Returning nullptr tells WebKit no view was created, so nothing opens inside the app.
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
    GListPtr items(g_list_copy(webkit_context_menu_get_items(menu)));
    // The loop walks a copy of the item list because removing items changes the menu's own list;
    // GListPtr frees only the copied nodes.
    for (GList* i = items.get(); i; i = i->next) {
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
            // Separators have no stock action; they stay here and are trimmed at the edges below,
            // while any other item without an action is removed.
            case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
                if (!webkit_context_menu_item_is_separator(item))
                    webkit_context_menu_remove(menu, item);
                break;
            default:
                webkit_context_menu_remove(menu, item);
        }
    }
    // Drop separators left at the edges.
    for (;;) {
        // Each pass removes one edge separator. An emptied menu returns TRUE, so no menu is shown.
        // Once both ends hold real items, FALSE lets WebKit show the trimmed menu.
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

}  // namespace

void connect_navigation_policy(Shell& s) {
    // Each handler receives &s as user data, so s must outlive these connections.
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
    g_signal_connect(s.view, "create", G_CALLBACK(on_create), &s);
    g_signal_connect(s.view, "permission-request", G_CALLBACK(on_permission_request), &s);
    g_signal_connect(s.view, "context-menu", G_CALLBACK(on_context_menu), &s);
}

}  // namespace kd
