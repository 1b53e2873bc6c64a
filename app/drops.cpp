#include "drops.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

#include "bridge.hpp"
#include "gobject_ptr.hpp"
#include "shell_state.hpp"

namespace kd {

namespace {

// `x`, `y`: where the files were let go, in the view's coordinates: the page takes a drop only
// on its file list, and into the folder row under that point.
void emit_drop(Shell* s, gint x, gint y) {
    if (s->drag_paths.empty()) return;
    // Which of them are folders: the page cannot look, and a folder is not uploaded as a file.
    std::vector<std::string> folders;
    for (const auto& p : s->drag_paths) {
        s->scope.allow(p);
        if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) folders.push_back(p);
    }
    Json payload = {{"paths", s->drag_paths}, {"folders", folders}, {"x", x}, {"y", y}};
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
    GStrvPtr uris(gtk_selection_data_get_uris(data));
    if (!uris) return;
    s->drag_context = context;
    for (gchar** u = uris.get(); *u; ++u) {
        GCharPtr path(g_filename_from_uri(*u, nullptr, nullptr));
        if (path) s->drag_paths.emplace_back(path.get());
    }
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
    if (n < 4 || g_value_get_object(&params[0]) != static_cast<gpointer>(s->view)) return TRUE;
    auto* context = static_cast<GdkDragContext*>(g_value_get_object(&params[1]));
    if (context == s->drag_context)
        emit_drop(s, g_value_get_int(&params[2]), g_value_get_int(&params[3]));
    return TRUE;
}

}  // namespace

void connect_file_drops(Shell& s) {
    g_signal_connect(s.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &s);
    g_signal_connect(s.view, "drag-motion", G_CALLBACK(on_drag_motion), &s);
    g_signal_connect(s.view, "drag-leave", G_CALLBACK(on_drag_leave), &s);
    g_signal_add_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), 0, on_drag_drop_hook,
                               &s, nullptr);
}

}  // namespace kd
