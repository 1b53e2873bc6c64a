#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge.hpp"
#include "display_loss.hpp"
#include "gobject_ptr.hpp"
#include "session_store/folder_lock.hpp"
#include "shell.hpp"
#include "shell_policy.hpp"
#include "shell_state.hpp"
#include "startup_timing.hpp"
#include "web_view.hpp"

namespace kd {

namespace {

// Every end of the program: the data folder is let go first (no destructor runs to do it, and
// a lock left behind would refuse the next start on another machine), then nothing more is
// torn down, as threads may still run.
[[noreturn]] void leave(int status) {
    FolderLock::release_all();
    std::fflush(nullptr);
    std::_Exit(status);
}

[[noreturn]] void fail_to_run(const std::string& why) {
    refuse_to_start("error while running the Keldarion application: " + why, 101);
}

// Asked on the window's close (its title bar, Alt+F4, the window manager) while the page said
// that work would be lost. The page is not asked: one that hangs cannot hold the window open.
gboolean ask_before_closing(GtkWidget*, GdkEvent*, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    if (s->close_stakes.empty()) return FALSE;
    if (s->close_question) {
        gtk_window_present(GTK_WINDOW(s->close_question));
        return TRUE;
    }
    GtkWidget* dlg = gtk_message_dialog_new(
        GTK_WINDOW(s->window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", "Quit Keldarion?");
    gtk_window_set_title(GTK_WINDOW(dlg), "Quit Keldarion?");
    const std::string detail = shell::close_question_detail(s->close_stakes);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", detail.c_str());
    GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dlg), "Cancel", GTK_RESPONSE_CANCEL);
    GtkWidget* quit = gtk_dialog_add_button(GTK_DIALOG(dlg), "Quit anyway", GTK_RESPONSE_ACCEPT);
    gtk_style_context_add_class(gtk_widget_get_style_context(quit), "destructive-action");
    // Enter and the keyboard start on the way out that loses nothing.
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL);
    gtk_widget_grab_focus(cancel);
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer d) {
                         auto* shell = static_cast<Shell*>(d);
                         shell->close_question = nullptr;
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                         if (response == GTK_RESPONSE_ACCEPT) gtk_widget_destroy(shell->window);
                     }),
                     s);
    s->close_question = dlg;
    gtk_widget_show(dlg);
    return TRUE;
}

void build_window(Shell* s) {
    const AppContext& ctx = *s->ctx;
    const WindowConfig& wc = ctx.window;
    create_web_view(*s);
    startup_mark("web view created");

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
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(win), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), wc.decorations);

    GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    char css_text[96];
    std::snprintf(css_text, sizeof css_text, "window { background-color: #%02x%02x%02x; }",
                  wc.background_rgba[0], wc.background_rgba[1], wc.background_rgba[2]);
    gtk_css_provider_load_from_data(css.get(), css_text, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(ctx.icon_rgba.data(), GDK_COLORSPACE_RGB,
                                                        TRUE, 8, ctx.icon_size, ctx.icon_size,
                                                        ctx.icon_size * 4, nullptr, nullptr));
    gtk_window_set_icon(GTK_WINDOW(win), icon.get());

    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(s->view));
    g_signal_connect(win, "delete-event", G_CALLBACK(ask_before_closing), s);
    // Closing the window ends the process here, inside the loop.
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { leave(0); }), nullptr);
    gtk_widget_show_all(win);
    startup_mark("window shown");
    s->bridge->attach(s->view);
}

// Each connection on `path` brings the window to the front; nothing is read from it. Only the
// user can reach the socket: it lies in the private data folder.
void listen_for_raise(Shell* s, const std::string& path) {
    // A socket left by a run that ended: this process holds the folder now.
    ::unlink(path.c_str());
    GObjectPtr<GSocketAddress> addr(g_unix_socket_address_new(path.c_str()));
    GSocketService* service = g_socket_service_new();
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr.get(), G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr)) {
        g_object_unref(service);
        return;
    }
    g_signal_connect(service, "incoming",
                     G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer data) {
                         auto* shell = static_cast<Shell*>(data);
                         if (shell->window) gtk_window_present(GTK_WINDOW(shell->window));
                         return FALSE;
                     }),
                     s);
    g_socket_service_start(service);
    // The service lives as long as the process.
}

}  // namespace

void end_on_signals() {
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        g_unix_signal_add(
            sig, +[](gpointer) -> gboolean { leave(0); }, nullptr);
}

void refuse_to_start(const std::string& why, int status) {
    // Not held while the dialog waits for the user.
    FolderLock::release_all();
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    if (gtk_init_check(nullptr, nullptr)) {
        GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                GTK_BUTTONS_OK, "%s", why.c_str());
        gtk_window_set_title(GTK_WINDOW(dlg), "Keldarion");
        gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
        gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
        gtk_dialog_run(GTK_DIALOG(dlg));
        gtk_widget_destroy(dlg);
    }
    leave(status);
}

void run_shell(int argc, char** argv, const AppContext& ctx, Dispatcher& dispatcher, Runtime& rt,
               Bridge& bridge, ShellOptions options) {
    static Shell s;
    s.ctx = &ctx;
    s.dispatcher = &dispatcher;
    s.rt = &rt;
    s.bridge = &bridge;
    s.automation = options.automation;
    s.page_replaced = std::move(options.page_replaced);

    std::string prgname(ctx.package_name);
    std::string name(ctx.name);
    g_set_prgname(prgname.c_str());
    g_set_application_name(name.c_str());
    if (!gtk_init_check(&argc, &argv)) fail_to_run("cannot open the display");
    let_go_when_the_display_is_lost();
    if (!shell::find_asset(ctx.assets, "/index.html"))
        fail_to_run("the embedded front end has no index.html");
    startup_mark("display open");
    build_window(&s);
    if (!options.raise_socket.empty()) listen_for_raise(&s, options.raise_socket);
    gtk_main();
    leave(0);
}

}  // namespace kd
